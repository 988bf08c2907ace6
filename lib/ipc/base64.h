// Standard base64 with padding, as binary values travel in the handshake.
#pragma once

#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace orvexa::ipc {

std::string Base64Encode(std::string_view bytes);
// Strict: the standard alphabet, padding required; "\r" and "\n" are
// skipped. The error names the offset of the first bad byte.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace orvexa::ipc
