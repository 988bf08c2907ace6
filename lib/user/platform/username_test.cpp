#include "lib/user/platform/username.h"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orvexa::user::platform {
namespace {

TEST(SameUsernameTest, SimpleCaseFoldingOnly) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"Alice", "ALICE", true},
      {"alice", "alice", true},
      {"alice", "alice ", false},  // nothing is trimmed
      {" alice", "alice", false},
      {"", "", true},
      {"a", "", false},
      {"straße", "STRASSE", false},  // ß folds to itself, not to "ss"
      {"ß", "ss", false},
      {"ẞ", "ß", true},                  // capital sharp s folds to ß
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},      // final sigma folds like sigma
      {"ÅSA", "åsa", true},
      {"\xc3\x85sa", "A\xcc\x8asa", false},  // Å against A + combining ring: not normalized
      {"İlker", "ilker", false},          // U+0130 has no simple folding
      {"ǅ", "ǆ", true},                   // title case digraph
      {"\xff", "\xff", true},             // ill-formed bytes equal themselves
      {"\xff", "\xfe", false},
      {"a\xc3", "A\xc3", true},
      {"a\xc3", "a\xc3\xa9", false},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
      {std::string("a\0b", 3), "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameUsername(c.a, c.b), c.same) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(SameUsername(c.b, c.a), c.same) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

// Every ASCII byte's key is its Unicode simple folding, four bytes wide.
TEST(FoldUsernameTest, AsciiFoldsAsUnicodeDoes) {
  for (int c = 0; c < 0x80; ++c) {
    const auto folded = static_cast<std::uint32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    const std::string want = {static_cast<char>(folded >> 24), static_cast<char>((folded >> 16) & 0xFF),
                              static_cast<char>((folded >> 8) & 0xFF), static_cast<char>(folded & 0xFF)};
    EXPECT_EQ(FoldUsername(std::string(1, static_cast<char>(c))), want) << c;
  }
  EXPECT_EQ(FoldUsername("K"), FoldUsername("\u212a"));  // KELVIN SIGN folds to k, as K does
}

}  // namespace
}  // namespace orvexa::user::platform
