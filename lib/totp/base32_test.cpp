#include "lib/totp/base32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvexa::totp {
namespace {

std::span<const std::uint8_t> BytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<std::string> Decode(std::string_view text) {
  std::vector<std::uint8_t> out(MaxDecodedSize(text));
  auto n = DecodeBase32(text, out);
  if (!n) return Fail(n.error());
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
}

// RFC 4648, section 10.
struct Vector {
  const char* bytes;
  const char* padded;
  const char* unpadded;
};
constexpr Vector kVectors[] = {
    {"f", "MY======", "MY"},
    {"fo", "MZXQ====", "MZXQ"},
    {"foo", "MZXW6===", "MZXW6"},
    {"foob", "MZXW6YQ=", "MZXW6YQ"},
    {"fooba", "MZXW6YTB", "MZXW6YTB"},
    {"foobar", "MZXW6YTBOI======", "MZXW6YTBOI"},
};

TEST(Base32Test, RfcVectorsBothWays) {
  EXPECT_EQ(EncodeBase32({}), "");
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.bytes);
    EXPECT_EQ(EncodeBase32(BytesOf(v.bytes)), v.unpadded);
    EXPECT_EQ(Decode(v.padded).value_or("<error>"), v.bytes);
    EXPECT_EQ(Decode(v.unpadded).value_or("<error>"), v.bytes);
  }
}

TEST(Base32Test, CaseAndSpacesAreIgnored) {
  for (const char* text : {"mzxw6ytboi", "MzXw6yTbOi======", "MZXW 6YTB OI", " mzxw6ytboi ====== ", "MZXW6YTBOI== ===="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Decode(text).value_or("<error>"), "foobar");
  }
}

TEST(Base32Test, MalformedTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "no data"},
      {"   ", "no data"},
      {"MZXW1", "a character outside the alphabet"},
      {"MZXW6YTB0I", "a character outside the alphabet"},
      {"MZXW6YTB\n", "a character outside the alphabet"},
      {"MZXW\t6YTB", "a character outside the alphabet"},
      {"MZXW-6YTB", "a character outside the alphabet"},
      {"======", "bad padding"},
      {"MY=====", "bad padding"},
      {"MY=======", "bad padding"},
      {"MZ=XW", "bad padding"},
      {"MZXW6YTB========", "bad padding"},
      {"M", "bad padding"},
      {"MZX", "bad padding"},
      {"MZXW6Y", "bad padding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace orvexa::totp
