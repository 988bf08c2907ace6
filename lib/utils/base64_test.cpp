/*
 * Checks decoding against fixed texts, both accepted and refused, and checks that encoding
 * restores the original. The refused texts cover missing, surplus and misplaced padding, foreign
 * characters and nonzero leftover bits.
 */
#include "lib/utils/base64.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvexa::utils {
namespace {

TEST(Base64, StandardWithPadding) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // nullopt: error
  };
  std::vector<Case> cases = {
      {"", ""},          {"Zg==", "f"},       {"Zm8=", "fo"},     {"Zm9v", "foo"},
      {"Zm9v\r\nYmFy", "foobar"}, {"Zg", std::nullopt}, {"Zg=", std::nullopt},
      {"Z===", std::nullopt},    {"Zm9v=", std::nullopt}, {"Zg==Zg==", std::nullopt},
      {"Zm9-", std::nullopt},    {"Zm9", std::nullopt},   {"Z", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Base64Decode(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want);
      // The encoder writes no line breaks, so text containing them cannot be reproduced.
      if (c.text.find('\r') == std::string::npos) {
        EXPECT_EQ(Base64Encode(*got), c.text);
      }
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  EXPECT_EQ(Base64Decode("Zm9-").error().Text(), "illegal base64 data at input byte 3");
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  // Lengths zero to six cover each remainder modulo three. The last string passes its length
  // because it starts with a NUL byte.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // "Zm9=" has valid characters and padding but leftover bits that are not zero.
  for (const char* bad : {"Zm8", "Zm8==", "Z===", "Zm9v*", "Zm8=Zm8=", "Zm9=", "-_=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
}

}  // namespace
}  // namespace orvexa::utils
