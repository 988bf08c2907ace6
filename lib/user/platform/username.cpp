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

bool SameUsername(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace orvexa::user::platform
