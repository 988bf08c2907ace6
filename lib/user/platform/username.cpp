#include "lib/user/platform/username.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace orvexa::user::platform {

namespace {

// The next code point of `s` from `i`, case-folded. An ill-formed byte stands
// for itself as a value above the Unicode range, so it folds to nothing else.
UChar32 NextFolded(std::string_view s, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  // ASCII, nearly every name's every byte, folds as Unicode folds it: A-Z
  // to a-z, the rest to itself.
  if (bytes[i] < 0x80) {
    const UChar32 c = bytes[i++];
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  }
  const auto len = static_cast<std::int32_t>(s.size());
  auto pos = static_cast<std::int32_t>(i);
  const std::int32_t start = pos;
  UChar32 c = 0;
  U8_NEXT(bytes, pos, len, c);
  if (c < 0) {
    i = static_cast<std::size_t>(start) + 1;
    return 0x110000 + bytes[start];
  }
  i = static_cast<std::size_t>(pos);
  return u_foldCase(c, U_FOLD_CASE_DEFAULT);
}

}  // namespace

std::string FoldUsername(std::string_view name) {
  std::string key;
  key.reserve(name.size() * 4);
  std::size_t i = 0;
  while (i < name.size()) {
    auto c = static_cast<std::uint32_t>(NextFolded(name, i));
    // Four bytes a code point: equal keys mean equal folded sequences.
    for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>((c >> shift) & 0xFF));
  }
  return key;
}

bool SameUsername(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace orvexa::user::platform
