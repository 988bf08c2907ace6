#include "lib/ipc/types.h"

#include <string>

#include <gtest/gtest.h>

namespace orvexa::ipc {
namespace {

// Encode writes exactly what EncodeJson(ToJson()) writes, escapes and
// invalid UTF-8 included.
TEST(Response, EncodeMatchesTheJsonEncoder) {
  const Response cases[] = {
      Response{true, Json{{"key", "q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k="}}},
      Response{true, Json::object()},
      Response::Error(E_INVALID_REQUEST, "request error"),
      Response{true, Json{{"ready", true}, {"n", -12}, {"f", 1.5}}},
      Response{false, Json{{"text", "<a & b>\xe2\x80\xa8 \"quoted\" \\ \n\x01"}}},
      Response{true, Json{{"bad", "\xff\xfe ok"}, {"list", {1, "two", nullptr, Json::object()}}}},
      Response{},
  };
  for (const Response& r : cases) {
    std::string want = EncodeJson(r.ToJson());
    EXPECT_EQ(std::string(r.Encode()), want);
  }
}

// A secret text sits once in the response and is overwritten when the
// response is released.
TEST(Response, SecretTextIsWipedWithTheResponse) {
  const std::string text = "q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k=";
  Response r = Response::SecretText("key", text);
  EXPECT_EQ(std::string(r.Encode()), R"({"success":true,"data":{"key":")" + text + R"("}})");

  const std::string& held = r.data["key"].get_ref<const Json::string_t&>();
  const char* at = held.data();  // the buffer stays with the emptied text
  Response::WipeTexts(r.data);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(std::string(at, text.size()), std::string(text.size(), '\0'));

  // Nested texts of every depth.
  Json nested = Json::parse(R"({"a":{"b":["deep secret text, long enough for the heap"]}})");
  const char* deep = nested["a"]["b"][0].get_ref<const Json::string_t&>().data();
  Response::WipeTexts(nested);
  EXPECT_EQ(deep[0], '\0');
  EXPECT_TRUE(nested["a"]["b"][0].get_ref<const Json::string_t&>().empty());
}

}  // namespace
}  // namespace orvexa::ipc
