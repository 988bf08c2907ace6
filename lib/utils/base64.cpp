/*
 * Converts between bytes and base64 text, three bytes to four characters of six bits each. The
 * decoding table is computed from the encoding alphabet at compile time, so the two directions
 * cannot disagree. The decoder gathers sextets in a small accumulator, emits bytes when a group of
 * four is complete and refuses whatever follows a padded group.
 */
#include "lib/utils/base64.h"

#include <string.h>

#include <array>
#include <cstdint>

namespace orvexa::utils {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet map to -1. That includes "=" and line ends, so the decoder must
// handle those before the lookup.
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

void Base64EncodeTo(const unsigned char* in, std::size_t n, char* out) {
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  std::size_t rest = n - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. For "fo" v is 0x666F00, giving sextets 25, 38 and 60,
    // so "Zm8" and one "=".
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(Base64EncodedLen(bytes.size()), '\0');
  Base64EncodeTo(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  // Decoding never yields more than this, so the string does not regrow and leave copies that the
  // wipe below would miss.
  out.reserve(text.size() / 4 * 3);
  auto illegal = [&out](std::size_t at) {
    explicit_bzero(out.data(), out.size());
    return Failf("illegal base64 data at input byte {}", at);
  };
  std::uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // "=" seen
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only complete a quantum of two or three sextets.
      if (have < 2) return illegal(i);
      ++padding;
      if (have + padding > 4) return illegal(i);
      if (have + padding == 4) {
        if (have == 2) {
          // The four bits left over must be zero, or several texts would decode to the same byte.
          // With three sextets two bits are left: "Zm9=" ends in 61, binary 111101, and is
          // refused.
          if ((acc & 0xF) != 0) return illegal(i);
          out += static_cast<char>((acc >> 4) & 0xFF);
        } else {
          if ((acc & 0x3) != 0) return illegal(i);
          out += static_cast<char>((acc >> 10) & 0xFF);
          out += static_cast<char>((acc >> 2) & 0xFF);
        }
        have = 4;  // the quantum is closed; nothing may follow
        acc = 0;
      }
      continue;
    }
    std::int8_t v = kTable[static_cast<unsigned char>(c)];
    // Also refuses data after padding: "Zg==Zg==" fails at byte 4.
    if (v < 0 || padding > 0 || have == 4) return illegal(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4 && padding == 0) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // Text that ends inside a group is reported at its length: "Zg=" at byte 3.
  if (padding > 0 && have != 4) return illegal(text.size());
  if (padding == 0 && have != 0) return illegal(text.size());
  return out;
}

}  // namespace orvexa::utils
