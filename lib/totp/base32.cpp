#include "lib/totp/base32.h"

namespace orvexa::totp {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The value of one character of the alphabet (either case), or -1.
int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// The "=" that complete a last group of `rest` characters (rest = count % 8),
// or -1 when no group ends with that many characters.
int PaddingFor(std::size_t rest) {
  switch (rest) {
    case 0:
      return 0;
    case 2:
      return 6;
    case 4:
      return 4;
    case 5:
      return 3;
    case 7:
      return 1;
    default:
      return -1;
  }
}

}  // namespace

std::size_t MaxDecodedSize(std::string_view text) { return text.size() * 5 / 8; }

Result<std::size_t> DecodeBase32(std::string_view text, std::span<std::uint8_t> out) {
  std::size_t chars = 0;
  std::size_t pads = 0;
  std::size_t written = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    if (c == '=') {
      ++pads;
      continue;
    }
    if (pads != 0) return Fail("bad padding");  // data after the padding
    const int v = ValueOf(c);
    if (v < 0) return Fail("a character outside the alphabet");
    ++chars;
    acc = ((acc << 5) | static_cast<std::uint32_t>(v)) & 0x1fffu;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (written >= out.size()) return Fail("no room for the decoded bytes");
      out[written++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  acc = 0;
  if (chars == 0) return pads == 0 ? Fail("no data") : Fail("bad padding");
  const int expected = PaddingFor(chars % 8);
  if (expected < 0) return Fail("bad padding");
  if (pads != 0 && pads != static_cast<std::size_t>(expected)) return Fail("bad padding");
  return written;
}

std::string EncodeBase32(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = ((acc << 8) | b) & 0xfffu;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text.push_back(kAlphabet[(acc >> bits) & 0x1fu]);
    }
  }
  if (bits > 0) text.push_back(kAlphabet[(acc << (5 - bits)) & 0x1fu]);
  return text;
}

}  // namespace orvexa::totp
