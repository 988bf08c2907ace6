// Standard base64 (RFC 4648 alphabet, with padding), as keys, signatures and
// binary values travel in headers, messages and files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace orvexa::utils {

// The length of the encoding of `n` bytes.
constexpr std::size_t Base64EncodedLen(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes the encoding of `n` bytes to `out` (Base64EncodedLen(n) bytes), so a
// secret can be encoded straight into memory the caller controls.
void Base64EncodeTo(const unsigned char* in, std::size_t n, char* out);
std::string Base64Encode(std::string_view bytes);
// Strict: the standard alphabet, padding required; "\r" and "\n" are
// skipped. The error names the offset of the first bad byte. What was
// decoded before a failure is wiped.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace orvexa::utils
