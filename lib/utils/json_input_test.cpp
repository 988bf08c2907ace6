/*
 * Checks the two protections for outside JSON: the nesting limit and error texts that leave the
 * input out. Both tests are tables of inputs run through ParseJson, the first also through
 * CheckJsonDepth alone, followed by a few exact checks of limits and byte positions.
 */
#include "lib/utils/json_input.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvexa::utils {
namespace {

// Nested(2, "x") gives "[[x]]"; without an inner text the brackets are balanced and empty.
std::string Nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonInput, DepthLimit) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // `accepted` speaks of depth only. The mixed text opens 64 + 64 = 128 levels and is never fully
  // closed, yet the scan must pass it.
  std::vector<Case> cases = {
      {"128 arrays", Nested(128), true},
      {"129 arrays", Nested(129), false},
      {"100000 arrays", Nested(100000), false},
      {"100000 unclosed objects", std::string(100000, '{'), false},
      {"mixed 128", std::string(64, '[') + std::string(64, '{') + "}" , true},
      {"brackets in a string", "[\"" + std::string(1000, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"escaped backslash closes the string",
       "[\"\\\\\"" + std::string(200, '[') + "\"]", false},
      {"closers do not go below zero", std::string(500, ']') + Nested(128), true},
  };
  for (const Case& c : cases) {
    Result<void> r = CheckJsonDepth(c.text);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    Result<nlohmann::json> parsed = ParseJson(c.text);
    // Accepted texts are not checked further here, since some of them are still syntax errors to
    // the parser.
    if (!c.accepted) {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_THAT(parsed.error().Text(),
                  ::testing::MatchesRegex("nesting deeper than 128 levels at byte [0-9]+"))
          << c.name;
    }
  }
  // The 129th opening bracket is the first one too deep, and it is also byte 129.
  EXPECT_EQ(CheckJsonDepth(Nested(129)).error().Text(), "nesting deeper than 128 levels at byte 129");
  EXPECT_TRUE(ParseJson(Nested(128)).has_value());
  EXPECT_FALSE(CheckJsonDepth(Nested(3), 2).has_value());
}

// A parse error names its kind and position; the input, which may hold a
// secret, never appears in it.
TEST(JsonInput, ParseErrorsNeverQuoteTheInput) {
  const std::string marker = "S3CRETMARK";
  // Each input breaks in a different way around the marker: cut short, unquoted, a raw control
  // byte, a bad escape, a lone surrogate, a missing comma. The 1e99999 entry is the one that
  // overflows instead, so its error has no position.
  std::vector<std::string> inputs = {
      R"({"key":")" + marker,
      R"({"key":")" + marker + R"(")",
      R"({"key":)" + marker + "}",
      R"({"key":")" + marker + "\x01\"}",
      R"({"key":")" + marker + R"(\q"})",
      R"({"key":")" + marker + R"(\ud800"})",
      marker,
      "[1e99999,\"" + marker + "\"]",
      R"({"key":")" + marker + R"(" "x":1})",
  };
  for (const std::string& text : inputs) {
    Result<nlohmann::json> r = ParseJson(text);
    ASSERT_FALSE(r) << text;
    const std::string& err = r.error().Text();
    EXPECT_THAT(err, ::testing::MatchesRegex("syntax error at byte [0-9]+|number out of range"))
        << err;
    // Looks for the first four characters only, so an error quoting just a part of the marker
    // fails too.
    EXPECT_EQ(err.find(marker.substr(0, 4)), std::string::npos) << err;
  }
  // The position counts from 1: the "S" is byte 8.
  Result<nlohmann::json> r = ParseJson(R"({"key":S3CRET})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "syntax error at byte 8");
}

}  // namespace
}  // namespace orvexa::utils
