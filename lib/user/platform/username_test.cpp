#include "lib/user/platform/username.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvexa::user::platform
