// Base32 text (RFC 4648, section 6) of the one-time code keys.
//
// Decoding is lenient where the directories and authenticator apps differ:
// the "=" padding may be left out, letter case is ignored and so are
// spaces. Nothing else is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace orvexa::totp {

// Room enough for the bytes of `text` (it may decode to fewer).
std::size_t MaxDecodedSize(std::string_view text);

// Decodes `text` into `out` (MaxDecodedSize(text) bytes at least) and gives
// the number of bytes written. Errors, their texts naming no character of
// the text: "no data", "a character outside the alphabet", "bad padding".
// Bytes written before a failure stay in `out` for the caller to wipe.
[[nodiscard]] Result<std::size_t> DecodeBase32(std::string_view text, std::span<std::uint8_t> out);

// The unpadded upper-case text of `bytes`.
std::string EncodeBase32(std::span<const std::uint8_t> bytes);

}  // namespace orvexa::totp
