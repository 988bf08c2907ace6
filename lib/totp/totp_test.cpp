#include "lib/totp/totp.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/totp/base32.h"

namespace orvexa::totp {
namespace {

// The key of RFC 6238, appendix B (SHA-1): the ASCII text "12345678901234567890".
constexpr const char* kRfcKeyText = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr const char* kRfcKeyBytes = "12345678901234567890";

std::string Read(crypto::Protector& p) {
  if (!p.AllowAccess()) return "<closed>";
  std::string bytes(p.Bytes());
  if (!p.DenyAccess()) return "<open>";
  return bytes;
}

class TotpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DecodeKey(kRfcKeyText, key_)); }

  std::string Code(std::int64_t step, const Params& p = {}) { return CodeAt(key_, step, p).value_or("<error>"); }
  std::optional<std::int64_t> Match(std::string_view code, std::int64_t unix_seconds, std::int64_t after,
                                    const Params& p = {}) {
    auto r = MatchCode(key_, code, unix_seconds, after, p);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(std::nullopt);
  }

  crypto::Protector key_;
};

TEST_F(TotpTest, DecodeKeyFillsTheProtector) {
  EXPECT_EQ(Read(key_), kRfcKeyBytes);
  crypto::Protector spaced;
  ASSERT_TRUE(DecodeKey("gezd gnbv gy3t qojq gezd gnbv gy3t qojq", spaced));
  EXPECT_EQ(Read(spaced), kRfcKeyBytes);
}

TEST_F(TotpTest, DecodeKeyRefusesBadKeys) {
  for (const char* text : {"", "  ", "GEZDGNBV1", "GEZ=DGNBV", "GEZDGNBVG=", "G", "é"}) {
    SCOPED_TRACE(text);
    crypto::Protector out;
    auto r = DecodeKey(text, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrBadKey)) << r.error().Text();
    EXPECT_TRUE(out.IsEmpty());
  }
  // The text names what is wrong, never the key.
  crypto::Protector out;
  auto r = DecodeKey("GEZDGNBVGY3TQOJQ8", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bad one-time code key (a character outside the alphabet)");
}

// RFC 6238, appendix B, SHA-1; the 6-digit codes are the last six digits.
TEST_F(TotpTest, RfcVectors) {
  struct Case {
    std::int64_t unix_seconds;
    const char* code;
  };
  const Case cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  const Params eight{.digits = 8};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    const std::int64_t step = c.unix_seconds / 30;
    EXPECT_EQ(Code(step, eight), c.code);
    EXPECT_EQ(Code(step), std::string(c.code).substr(2));
    EXPECT_EQ(Match(c.code, c.unix_seconds, 0, eight), step);
    EXPECT_EQ(Match(std::string(c.code).substr(2), c.unix_seconds, 0), step);
  }
}

TEST_F(TotpTest, MatchWindowAndLastStep) {
  const std::int64_t t = 1111111111;
  const std::int64_t now = t / 30;
  const std::optional<std::int64_t> none;
  struct Case {
    const char* what;
    std::string code;
    std::int64_t after;
    std::optional<std::int64_t> matched;
  };
  const Case cases[] = {
      {"now", Code(now), 0, now},
      {"one step back", Code(now - 1), 0, now - 1},
      {"one step ahead", Code(now + 1), 0, now + 1},
      {"two steps back", Code(now - 2), 0, none},
      {"two steps ahead", Code(now + 2), 0, none},
      {"now after an older step", Code(now), now - 1, now},
      {"now again", Code(now), now, none},
      {"older than the last step", Code(now - 1), now, none},
      {"equal to the last step", Code(now - 1), now - 1, none},
      {"ahead after now", Code(now + 1), now, now + 1},
      {"after a later step", Code(now + 1), now + 1, none},
      {"five digits", Code(now).substr(1), 0, none},
      {"seven digits", Code(now) + "0", 0, none},
      {"letters", "12a456", 0, none},
      {"a space", Code(now).substr(0, 5) + " ", 0, none},
      {"empty", "", 0, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Match(c.code, t, c.after), c.matched);
  }
  // The step length and the drift are parameters.
  EXPECT_EQ(Match(Code(t / 60, {.step = std::chrono::seconds(60)}), t, 0, {.step = std::chrono::seconds(60)}),
            t / 60);
  EXPECT_EQ(Match(Code(now - 1), t, 0, {.drift_steps = 0}), none);
  EXPECT_EQ(Match(Code(now - 2), t, 0, {.drift_steps = 2}), now - 2);
  // Before the first step nothing matches; the counters start at 0.
  EXPECT_EQ(Match(Code(0), 10, -1), 0);
  EXPECT_EQ(Match(Code(0), -10, -1), 0);
  EXPECT_EQ(Match(Code(0), -100, -1), none);
}

// With one digit, neighbouring steps share codes often: the latest wins.
TEST_F(TotpTest, LatestMatchWins) {
  const Params one{.digits = 1};
  std::int64_t s = 1;
  while (Code(s, one) != Code(s + 1, one)) ++s;
  EXPECT_EQ(Match(Code(s, one), s * 30, 0, one), s + 1);
  EXPECT_EQ(Match(Code(s, one), s * 30, s + 1, one), std::nullopt);
}

TEST_F(TotpTest, Failures) {
  crypto::Protector empty;
  EXPECT_FALSE(CodeAt(empty, 1));
  EXPECT_FALSE(MatchCode(empty, "123456", 1111111111, 0));
  EXPECT_FALSE(CodeAt(key_, -1));
  for (const Params& p : {Params{.digits = 0}, Params{.digits = 11}, Params{.step = std::chrono::seconds(0)},
                          Params{.drift_steps = -1}}) {
    EXPECT_FALSE(CodeAt(key_, 1, p));
    EXPECT_FALSE(MatchCode(key_, "123456", 1111111111, 0, p));
  }
  // The key stays closed after every use.
  EXPECT_EQ(Read(key_), kRfcKeyBytes);
}

TEST(ProvisioningUriTest, EncodesIssuerAndAccount) {
  struct Case {
    const char* issuer;
    const char* account;
    const char* key;
    const char* uri;
  };
  const Case cases[] = {
      {"Orvexa", "alice", "JBSWY3DPEHPK3PXP",
       "otpauth://totp/Orvexa:alice?secret=JBSWY3DPEHPK3PXP&issuer=Orvexa&algorithm=SHA1&digits=6&period=30"},
      {"Acme Corp", "alice@example.com", "jbsw y3dp ehpk 3pxp",
       "otpauth://totp/Acme%20Corp:alice%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=Acme%20Corp"
       "&algorithm=SHA1&digits=6&period=30"},
      {"a:b&c=d/e?", "Zoë_-.~+", "MZXW6===",
       "otpauth://totp/a%3Ab%26c%3Dd%2Fe%3F:Zo%C3%AB_-.~%2B?secret=MZXW6&issuer=a%3Ab%26c%3Dd%2Fe%3F"
       "&algorithm=SHA1&digits=6&period=30"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProvisioningUri(c.issuer, c.account, c.key), c.uri);
}

TEST(NewKeyTextTest, TwentyFreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto text = NewKeyText();
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 32u);
    EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    crypto::Protector key;
    ASSERT_TRUE(DecodeKey(*text, key));
    EXPECT_EQ(Read(key).size(), 20u);
    seen.insert(*text);
  }
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace orvexa::totp
