// Shared by the translation units of this package only.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace orvexa::websocket::detail {


// True when every character is a decimal digit (also for "").
bool IsDigits(std::string_view s);
// Replaces each "%XX" by its byte; fails on a malformed escape.
Result<std::string> PercentDecode(std::string_view s);
// Validates "host", "host:port", "[v6]" or "[v6]:port".
Result<void> CheckHost(std::string_view host);

}  // namespace orvexa::websocket::detail
