#include "lib/user/linux/text/account_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvexa::user::linux_accounts {
namespace {

using ::testing::HasSubstr;

TEST(CheckUserName, TakesWhatTheSystemHoldsAndRefusesTheRestWithTheReason) {
  // The last name sits exactly on the 32-byte limit; the list below has its neighbour with 33
  // bytes.
  for (const char* good : {"alice", "Alice", "bob.smith", "b@x", "_x", "1abc", "x$", "zoë",
                           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" /* 32 bytes */}) {
    EXPECT_TRUE(CheckUserName(good)) << good;
  }
  const struct {
    std::string name;
    const char* why;
  } bad[] = {
      {"", "it is empty"},
      {std::string(33, 'a'), "longer than 32 bytes"},
      {"-x", "it starts with '-'"},
      {"+x", "it starts with '+'"},
      {"~x", "it starts with '~'"},
      {"a b", "white space"},
      {"a\tb", "control character"},
      {"a:b", "it holds ':'"},
      {"a,b", "it holds ','"},
      {"a/b", "it holds '/'"},
      {".", "names a folder"},
      {"..", "names a folder"},
      {"12345", "it is a number"},
      {"a\xff", "not UTF-8"},
  };
  for (const auto& c : bad) {
    auto r = CheckUserName(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Text(), HasSubstr("cannot be a user name on this system")) << c.name;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.why)) << c.name;
  }
}

TEST(FullName, FitsTheFirstGecosFieldAndKeepsTheOthers) {
  EXPECT_TRUE(CheckFullName("Zoë O'Brien-Smith (IT)"));
  EXPECT_TRUE(CheckFullName(""));
  for (const char* bad : {"a:b", "a,b", "a=b", "a\nb", "a\rb", "Jane\tDoe", "a\x1b[31mb", "a\x7f"}) {
    auto r = CheckFullName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Text(), HasSubstr("cannot be stored in the account database")) << bad;
  }
  EXPECT_FALSE(CheckFullName(std::string("a\0b", 3)));

  const struct {
    const char* gecos;
    const char* full_name;
    const char* want;
  } cases[] = {
      {"", "Alice", "Alice"},
      {"Old", "Alice", "Alice"},
      {"Old,Room 4,555-1234,,other", "Alice", "Alice,Room 4,555-1234,,other"},
      {",Room 4", "Alice", "Alice,Room 4"},
      {"Old,Room 4", "", ",Room 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithFullName(c.gecos, c.full_name), c.want) << c.gecos;
    EXPECT_EQ(FullNameOf(c.want), c.full_name) << c.want;
  }
}

TEST(ParseUidRange, ReadsLoginDefsAsTheToolsDo) {
  // The rows cover defaults for missing keys, a commented-out key, hexadecimal (0x7530 is 30000),
  // octal (0100 is 64), values that are no number, negative or absent, keys that merely contain
  // UID_MIN, and a carriage return before the line end.
  const struct {
    const char* text;
    uid_t min;
    uid_t max;
  } cases[] = {
      {"", 1000, 60000},
      {"UID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n", 1000, 60000},
      {"# UID_MIN 5\nUID_MIN 2000\n", 2000, 60000},
      {"  UID_MAX   0x7530  \n", 1000, 30000},
      {"UID_MIN 0100\n", 64, 60000},
      {"UID_MIN lots\nUID_MAX -5\nUID_MAX\n", 1000, 60000},
      {"SYS_UID_MIN 100\nUID_MINIMUM 7\n", 1000, 60000},
      {"UID_MIN 500\r\n", 500, 60000},
  };
  for (const auto& c : cases) {
    UidRange r = ParseUidRange(c.text);
    // Both bounds are checked in each row, so a line for one key that changed the other would
    // show.
    EXPECT_EQ(r.min, c.min) << c.text;
    EXPECT_EQ(r.max, c.max) << c.text;
  }
}

}  // namespace
}  // namespace orvexa::user::linux_accounts
