/*
 * Converts raw bytes to padded base64 text and back. Both directions work from one alphabet:
 * encoding indexes it directly, decoding uses a reverse table built from it at compile time.
 * Decoding shifts six-bit values into an accumulator, emits three bytes per four characters, and
 * closes a shorter last group only through padding.
 */
#include "lib/ipc/base64.h"

#include <array>
#include <cstdint>

namespace orvexa::ipc {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet map to -1. That includes '=' and line breaks, so Base64Decode must
// deal with those before its lookup.
constexpr std::array<std::int8_t, 256> MakeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr std::array<std::int8_t, 256> kTable = MakeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // "=" seen
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only complete a quantum of two or three sextets.
      if (have < 2) return Failf("illegal base64 data at input byte {}", i);
      ++padding;
      if (have + padding > 4) return Failf("illegal base64 data at input byte {}", i);
      if (have + padding == 4) {
        if (have == 2) {
          // Two sextets hold 12 bits but only one byte, so the low four must be zero: "QQ=="
          // decodes to "A", while "QR==" is refused.
          if ((acc & 0xF) != 0) return Failf("illegal base64 data at input byte {}", i);
          out += static_cast<char>((acc >> 4) & 0xFF);
        } else {
          if ((acc & 0x3) != 0) return Failf("illegal base64 data at input byte {}", i);
          // Three sextets hold 18 bits: two bytes, then two spare bits that were checked above.
          out += static_cast<char>((acc >> 10) & 0xFF);
          out += static_cast<char>((acc >> 2) & 0xFF);
        }
        have = 4;  // the quantum is closed; nothing may follow
        acc = 0;
      }
      continue;
    }
    std::int8_t v = kTable[static_cast<unsigned char>(c)];
    // Here have is 4 only after padding closed the last group, since a full group without padding
    // resets it to 0.
    if (v < 0 || padding > 0 || have == 4) return Failf("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4 && padding == 0) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // The text ended inside the padding, as in "QQ=". No single byte is at fault, so the offset is
  // the text's length.
  if (padding > 0 && have != 4) return Failf("illegal base64 data at input byte {}", text.size());
  if (padding == 0 && have != 0) return Failf("illegal base64 data at input byte {}", text.size());
  return out;
}

}  // namespace orvexa::ipc
