/*
 * Table-driven checks of the text helpers, aimed at the values on either side of each limit. A
 * failed row prints its input, so it can be found in its table.
 */
#include "lib/base/text.h"

#include <gtest/gtest.h>

namespace orvexa {
namespace {

// The byte 0xa0 is a space in some single-byte character sets; it must stay, as only ASCII white
// space is trimmed.
TEST(Text, TrimSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},          {"  ", ""},         {"a", "a"},
      {" \t\r\n\v\fa b\f\v\n\r\t ", "a b"},  {"\xa0x\xa0", "\xa0x\xa0"},
      {"x  ", "x"},      {"  x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << "in: '" << c.in << "'";
}

// The pairs '[' and '{', '@' and '`', and the two non-ASCII ones differ by 0x20, just as 'A' and
// 'a' do, so folding by that bit alone would wrongly match them.
TEST(Text, LetterCase) {
  EXPECT_EQ(ToLower("AbC-Z09_\xc3\x84"), "abc-z09_\xc3\x84");
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},          {"Guest", "gUEST", true}, {"guest", "guests", false},
      {"[", "{", false},       {"@", "`", false},        {"\xc3\x84", "\xc3\xa4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
}

// The refused characters include the direct neighbours of the digit ranges: '/' and ':' around
// 0-9, '@' before 'A' and '`' before 'a'.
TEST(Text, Hex) {
  struct Case {
    char c;
    int value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
               {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (const Case& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.value) << c.c;
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // text at once.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexEncode(""), "");
}

// The accepted values include U+D7FF, the last before the surrogates, and U+10FFFF, the highest
// allowed.
TEST(Text, IsUtf8) {
  for (const char* good : {"", "alice", "zo\xc3\xab", "\xe6\x97\xa5", "\xf0\x9f\x98\x80",
                           "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf", "\x7f"}) {
    EXPECT_TRUE(IsUtf8(good)) << good;
  }
  const char* bad[] = {
      "\xff",              // never a UTF-8 byte
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong
      "\xe0\x80\xaf",      // overlong
      "\xed\xa0\x80",      // a surrogate
      "\xf0\x80\x80\x80",  // overlong
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xc3",              // cut
      "\xe6\x97",          // cut
      "a\x80" "b",         // a lone continuation byte
  };
  for (const char* b : bad) EXPECT_FALSE(IsUtf8(b)) << testing::PrintToString(std::string(b));
}

// Both ends of the 64-bit range parse and the next value beyond each does not. Leading zeros do
// not mean octal: "007" is 7.
TEST(Text, ParseDecimal) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.in), c.want) << "in: '" << c.in << "'";
}

}  // namespace
}  // namespace orvexa
