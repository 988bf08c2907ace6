/*
 * Pins down two properties of the user record: which status words count as enabled, and that its
 * formatted text shows no secret.
 */
#include "lib/user/context/user_ctx.h"

#include <gtest/gtest.h>

namespace orvexa::user::context {
namespace {

TEST(UserCtxTest, IsEnabledOnlyFalseForExactDisabled) {
  struct Case {
    const char* status;
    bool enabled;
  };
  // Other case, a trailing space or an empty status all miss the exact match, so those records
  // count as enabled.
  for (const Case& c : {Case{"Disabled", false}, Case{"disabled", true}, Case{"DISABLED", true},
                        Case{"Disabled ", true}, Case{"Staged", true}, Case{"", true},
                        Case{"Active", true}, Case{"PasswordExpired", true}}) {
    UserCtx u;
    u.UserStatus = c.status;
    EXPECT_EQ(u.IsEnabled(), c.enabled) << "status '" << c.status << "'";
  }
}

TEST(UserCtxTest, TextMasksSecrets) {
  UserCtx u{.UserID = "id-1",
            .Username = "alice",
            .DisplayName = "Alice Doe",
            .HashType = "bcrypt",
            .HashMeta = "cost=10;salt=zz",
            .SrpVerifier = "verifier-bytes",
            .SrpSalt = "salt-bytes",
            .UserStatus = "Active",
            .UID = 1001,
            .GID = 100,
            .TOTPKey = "totp-secret",
            .Privilege = "general",
            .Version = 7};
  // Formatting through fmt covers the formatter specialization and Describe together.
  std::string text = fmt::format("{}", u);
  // The three masks in a row are the hash parameters, verifier and salt; the one after 100 is the
  // one-time-password key. The hash type stays readable.
  EXPECT_EQ(text, "{id-1 alice Alice Doe bcrypt *** *** *** Active 1001 100 *** general 7}");
  for (const char* secret : {"verifier-bytes", "salt-bytes", "totp-secret", "salt=zz"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace orvexa::user::context
