#include "lib/ipc/wire/json_fields.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ipc/types.h"

namespace orvexa::ipc {
namespace {

using ::testing::MatchesRegex;

std::string Nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Requests from the socket nested deeper than 128 arrays and objects are
// refused before anything parses them into a document, the same way as
// text that is not JSON.
TEST(JsonFields, RequestsNestedDeeperThan128AreRefused) {
  struct Case {
    std::string name;
    std::string frame;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"128 levels", R"({"action":"check_login","data":)" + Nested(127) + "}", true},
      {"129 levels", R"({"action":"check_login","data":)" + Nested(128) + "}", false},
      {"100000 levels", R"({"action":"check_login","data":)" + Nested(100000) + "}", false},
      {"100000 unclosed", std::string(100000, '{'), false},
      {"brackets in strings",
       R"({"action":"add_activity","data":{"actor":")" + std::string(5000, '[') + R"("}})", true},
  };
  for (const Case& c : cases) {
    Result<Request> req = ParseRequest(c.frame);
    EXPECT_EQ(req.has_value(), c.accepted) << c.name;
    if (!req) {
      EXPECT_THAT(req.error().Text(), MatchesRegex("nesting deeper than 128 levels at byte [0-9]+"))
          << c.name;
    }
  }
  EXPECT_TRUE(ParseRecord(R"({"a":)" + Nested(127) + "}"));
  Result<Json> deep = ParseRecord(R"({"a":)" + Nested(128) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "nesting deeper than 128 levels at byte 133");
}

// A request that is not JSON is reported by the kind and position of the
// fault; its bytes, which may carry a secret, never appear in the error.
TEST(JsonFields, ParseErrorsNeverQuoteTheRequest) {
  const std::string marker = "S3CRETMARK";
  std::vector<std::string> frames = {
      R"({"action":"auth","data":{"username":")" + marker,
      R"({"action":"auth","data":{"A_base64":)" + marker + "}}",
      R"({"action":"auth","data":{"M_base64":")" + marker + "\\q\"}}",
      R"({"action":"auth","data":{"check":")" + marker + "\x01\"}}",
      marker,
  };
  for (const std::string& frame : frames) {
    Result<Request> req = ParseRequest(frame);
    ASSERT_FALSE(req) << frame;
    EXPECT_THAT(req.error().Text(), MatchesRegex("syntax error at byte [0-9]+"));
    EXPECT_EQ(req.error().Text().find("S3CR"), std::string::npos) << req.error().Text();
    Result<Json> record = ParseRecord(frame);
    ASSERT_FALSE(record) << frame;
    EXPECT_EQ(record.error().Text(), req.error().Text());
  }
}

}  // namespace
}  // namespace orvexa::ipc
