// Small text helpers shared by every package: white space, letter case,
// hexadecimal digits and decimal numbers. ASCII only, independent of the
// process's locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvexa {

// Whether `c` is one of " \t\n\r\v\f".
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without its leading and trailing white space (IsSpace).
std::string_view TrimSpace(std::string_view s);

// `s` with the letters A-Z lowered; every other byte as it is.
std::string ToLower(std::string_view s);

// Whether `a` and `b` are equal but for the case of the letters A-Z.
bool EqualFold(std::string_view a, std::string_view b);

// Whether `s` is well-formed UTF-8 (RFC 3629): no overlong forms, no
// surrogates, nothing above U+10FFFF, no cut sequence.
bool IsUtf8(std::string_view s);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int HexDigitValue(char c);

// The bytes as lower-case hexadecimal, two digits a byte.
std::string HexEncode(std::string_view bytes);

// A decimal integer: an optional sign, then digits and nothing else, within
// the range of a 64-bit integer. Anything else (white space included) gives
// nothing.
std::optional<std::int64_t> ParseDecimal(std::string_view s);

// The rest of the first line of `text` that starts with `field` ("Uid:" of
// /proc/PID/status gives the text after "Uid:"); nothing when no line does.
std::optional<std::string_view> FieldLine(std::string_view text, std::string_view field);

// The next of the white-space separated words of `text`, taken off it; empty
// when only white space is left.
std::string_view NextWord(std::string_view& text);

}  // namespace orvexa
