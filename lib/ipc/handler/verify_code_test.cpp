// "verify_code" over the real socket, after a real handshake, against the
// real verifier store: the right code completes the sign-in once, every
// other code is "wrong code", and codes are throttled as passwords are.
#include "lib/ipc/handler/verify_code.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ipc/client/signin_client.h"
#include "lib/ipc/handler/testing/signin_env.h"
#include "lib/logger/testing/log_capture.h"
#include "lib/totp/totp.h"

namespace orvexa::ipc::handler {
namespace {

using testing::DirectoryUser;
using testing::SigninEnv;
using Recorded = std::vector<std::pair<std::string, bool>>;

constexpr const char* kPassword = "s3cret-Passw0rd";
constexpr const char* kKeyText = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // RFC 6238's "12345678901234567890"

std::string CodeAt(std::int64_t step) {
  crypto::Protector key;
  EXPECT_TRUE(totp::DecodeKey(kKeyText, key));
  auto code = totp::CodeAt(key, step);
  EXPECT_TRUE(code);
  return code ? *code : "";
}

// Six digits that are the code of none of the steps around `step`.
std::string NoCodeAround(std::int64_t step) {
  for (char d = '0';; ++d) {
    std::string guess(6, d);
    if (guess != CodeAt(step - 1) && guess != CodeAt(step) && guess != CodeAt(step + 1)) return guess;
  }
}

class VerifyCodeTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  // A new environment whose handshake asks alice (who has a key) for a code.
  void Start(ThrottleOptions throttle = {}) {
    env_.reset();
    env_ = std::make_unique<SigninEnv>(Deps{}, throttle);
    ASSERT_TRUE(env_->Ok());
    ASSERT_TRUE(utils::SetConfig(utils::kConfigSigninSecondFactor, "totp"));
    UserCtx alice = DirectoryUser("u-1001", "alice", kPassword);
    alice.TOTPKey = kKeyText;
    env_->Server().Add(alice);
  }

  // A connection whose right password left alice's code pending.
  std::unique_ptr<SigninClient> Pending() {
    auto c = SigninClient::Connect(env_->Address());
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (!c) return nullptr;
    auto info = (*c)->Authenticate("alice", kPassword);
    EXPECT_TRUE(info) << (info ? "" : info.error().Text());
    return std::move(*c);
  }

  std::int64_t StepNow() { return env_->Clock().UnixSeconds() / 30; }

  static ClientResult<Json> Verify(SigninClient& c, const std::string& code) {
    return c.Call("verify_code", Json{{"code", code}});
  }
  static void ExpectWrongCode(const ClientResult<Json>& r, const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code, E_AUTH_FAIL) << what;
    EXPECT_EQ(r.error().reason, "wrong code") << what;
  }

  std::unique_ptr<SigninEnv> env_;
};

TEST_F(VerifyCodeTest, TheRightCodeSignsInAndNothingBefore) {
  logger::testing::LogCapture log("lib_ipc");
  auto c = Pending();
  ASSERT_TRUE(c);
  auto before = c->GetRandomKey("alice");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, E_AUTH_REQUIREDED);
  auto no_account = c->Call("create_account", Json::object());
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error().code, E_AUTH_REQUIREDED);

  const std::int64_t step = StepNow();
  const std::string code = CodeAt(step);
  auto right = Verify(*c, code);
  ASSERT_TRUE(right) << right.error().Text();
  EXPECT_EQ(right->dump(), "{}");
  auto key = c->GetRandomKey("alice");
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, env_->RandomKey());
  EXPECT_EQ(*env_->Verifiers().LastCodeStep("u-1001"), step);

  auto again = Verify(*c, code);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, E_INVALID_REQUEST) << "no code pending once signed in";
  const std::string text = log.Text();
  EXPECT_EQ(text.find(kKeyText), std::string::npos) << "the key reached the log";
  EXPECT_EQ(text.find(code), std::string::npos) << "the code reached the log";
}

// Wrong, malformed, replayed and older codes all fail alike, each checked
// and counted as a failed sign-in; the right one ends the run.
TEST_F(VerifyCodeTest, EveryOtherCodeIsAWrongCode) {
  Start(ThrottleOptions{.free_failures = 20});
  const std::int64_t step = StepNow();
  auto first = Pending();
  ASSERT_TRUE(first);
  const std::vector<std::string> wrong = {NoCodeAround(step), CodeAt(step - 2), CodeAt(step + 2),
                                          CodeAt(step).substr(1), CodeAt(step) + "0", " " + CodeAt(step),
                                          "abcdef", ""};
  for (const std::string& code : wrong) ExpectWrongCode(Verify(*first, code), "'" + code + "'");
  EXPECT_EQ(env_->Throttle().Failures("alice"), static_cast<int>(wrong.size()));
  ASSERT_TRUE(Verify(*first, CodeAt(step)));

  auto second = Pending();
  ASSERT_TRUE(second);
  ExpectWrongCode(Verify(*second, CodeAt(step)), "the same step again");
  ExpectWrongCode(Verify(*second, CodeAt(step - 1)), "an older step");
  EXPECT_FALSE(second->GetRandomKey("alice"));
  EXPECT_EQ(env_->Throttle().Failures("alice"), 2);
  ASSERT_TRUE(Verify(*second, CodeAt(step + 1))) << "the next step, within the drift";
  EXPECT_EQ(env_->Throttle().Failures("alice"), 0);
  EXPECT_EQ(*env_->Verifiers().LastCodeStep("u-1001"), step + 1);
}

TEST_F(VerifyCodeTest, RequestsThatAreNoCodeCheck) {
  auto c = SigninClient::Connect(env_->Address());
  ASSERT_TRUE(c);
  auto nothing_pending = Verify(**c, CodeAt(StepNow()));
  ASSERT_FALSE(nothing_pending);
  EXPECT_EQ(nothing_pending.error().code, E_INVALID_REQUEST);
  EXPECT_EQ(nothing_pending.error().reason, "no code pending");

  auto pending = Pending();
  ASSERT_TRUE(pending);
  for (const Json& data : {Json{{"code", 123456}}, Json::array({"123456"}), Json("123456")}) {
    auto r = pending->Call("verify_code", data);
    ASSERT_FALSE(r) << data.dump();
    EXPECT_EQ(r.error().code, E_INVALID_REQUEST) << data.dump();
  }
  EXPECT_EQ(env_->Throttle().Failures("alice"), 0);
  EXPECT_TRUE(Verify(*pending, CodeAt(StepNow()))) << "the code is still pending";
}

// After the right password wrong codes count; past the free failures no code
// is checked, not even the right one, until the period is over.
TEST_F(VerifyCodeTest, CodesAreThrottledAsPasswordsAre) {
  auto c = Pending();
  ASSERT_TRUE(c);
  for (int i = 0; i < 5; ++i) ExpectWrongCode(Verify(*c, NoCodeAround(StepNow())), "guess");
  ExpectWrongCode(Verify(*c, CodeAt(StepNow())), "the right code within the period");
  EXPECT_EQ(*env_->Verifiers().LastCodeStep("u-1001"), 0) << "the right code was not checked";
  auto c2 = SigninClient::Connect(env_->Address());
  ASSERT_TRUE(c2);
  EXPECT_FALSE((*c2)->Authenticate("alice", kPassword)) << "nor is the password";
  env_->Clock().Advance(std::chrono::seconds(2));
  auto right = Verify(*c, CodeAt(StepNow()));
  ASSERT_TRUE(right) << right.error().Text();
  EXPECT_EQ(env_->Throttle().Failures("alice"), 0);
  EXPECT_TRUE(c->GetRandomKey("alice"));
}

// Without the verifier store a code could be accepted twice: none is, and
// none counts as wrong.
TEST_F(VerifyCodeTest, NoCodeIsCheckedWhileTheStoreIsNotReady) {
  auto c = Pending();
  ASSERT_TRUE(c);
  env_->Flags().Unset(utils::VerifierDbReady);
  auto unchecked = Verify(*c, CodeAt(StepNow()));
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().code, E_INTERNAL);
  EXPECT_EQ(env_->Throttle().Failures("alice"), 0);
  env_->Flags().Set(utils::VerifierDbReady);
  EXPECT_TRUE(Verify(*c, CodeAt(StepNow())));
}

// An unknown setting needs the code as totp_required does: a user without a
// key is refused after the right password.
TEST_F(VerifyCodeTest, AnUnknownSettingRefusesAUserWithoutAKey) {
  logger::testing::LogCapture log("lib_ipc");
  ASSERT_TRUE(utils::SetConfig(utils::kConfigSigninSecondFactor, "always"));
  env_->Server().Add(DirectoryUser("u-1003", "carol", kPassword));
  auto c = SigninClient::Connect(env_->Address());
  ASSERT_TRUE(c);
  auto refused = (*c)->Authenticate("carol", kPassword);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, E_SECOND_FACTOR_MISSING);
  EXPECT_EQ(refused.error().reason,
            "This account needs a second factor; set one up in the directory, then sign in again.");
  EXPECT_FALSE((*c)->GetRandomKey("carol"));
  EXPECT_TRUE(log.Contains("signin_second_factor: unknown value 'always'"));
  auto alice = Pending();
  ASSERT_TRUE(alice);
  EXPECT_FALSE(alice->GetRandomKey("alice")) << "alice's code is pending";
}

// Two connections with the same code: the one whose step the store took
// second gets "wrong code", whatever it read before.
TEST_F(VerifyCodeTest, ACodeAcceptedMeanwhileIsAReplay) {
  CodeCheckDeps deps;
  deps.steps = MakeCodeStepSource(env_->Flags(), env_->Verifiers());
  deps.steps.last = [](const std::string&) -> Result<std::int64_t> { return 0; };  // read before the other's write
  deps.clock = &env_->Clock();
  VerifyCodeHandler handler(std::move(deps));
  ConnectionContext conn;
  conn.pending = PendingSignIn{.username = "alice", .code_key = crypto::NewProtector()};
  conn.pending->user.UserID = "u-1001";
  ASSERT_TRUE(totp::DecodeKey(kKeyText, *conn.pending->code_key));
  const std::string data = Json{{"code", CodeAt(StepNow())}}.dump();
  EXPECT_TRUE(handler.HandleOn(data, conn).success);
  EXPECT_EQ(handler.HandleOn(data, conn).ToJson().dump(),
            R"({"success":false,"data":{"code":3,"reason":"wrong code"}})");
}

// A screen locker's sign-in (a peer other than root) is recorded by the
// code's check: a wrong code is the failed sign-in, the right one the
// success; a throttled code and root's codes record nothing.
TEST_F(VerifyCodeTest, APeerOtherThanRootHasItsSignInRecordedAtTheCode) {
  Recorded recorded;
  CodeCheckDeps deps;
  deps.steps = MakeCodeStepSource(env_->Flags(), env_->Verifiers());
  deps.throttle = std::make_shared<SignInThrottle>(ThrottleOptions{.free_failures = 1}, env_->Clock());
  deps.record_sign_in = [&recorded](const std::string& name, bool ok) { recorded.emplace_back(name, ok); };
  deps.clock = &env_->Clock();
  VerifyCodeHandler handler(std::move(deps));

  ConnectionContext conn{.peer = PeerCredentials{.pid = 4242, .uid = 1001, .gid = 1001, .real_uid = 1001}};
  conn.pending = PendingSignIn{.username = "alice", .code_key = crypto::NewProtector()};
  conn.pending->user.UserID = "u-1001";
  ASSERT_TRUE(totp::DecodeKey(kKeyText, *conn.pending->code_key));
  auto verify = [&](const std::string& code) {
    return handler.HandleOn(Json{{"code", code}}.dump(), conn).ToJson().dump();
  };
  const std::string wrong = R"({"success":false,"data":{"code":3,"reason":"wrong code"}})";
  EXPECT_EQ(verify(NoCodeAround(StepNow())), wrong);
  EXPECT_EQ(verify(CodeAt(StepNow())), wrong) << "throttled";
  EXPECT_EQ(recorded, (Recorded{{"alice", false}}));
  env_->Clock().Advance(std::chrono::seconds(2));
  EXPECT_EQ(verify(CodeAt(StepNow())), R"({"success":true,"data":{}})");
  EXPECT_EQ(recorded, (Recorded{{"alice", false}, {"alice", true}}));

  conn.peer = PeerCredentials{};  // root's components record their own
  EXPECT_EQ(verify(NoCodeAround(StepNow())), wrong);
  EXPECT_EQ(recorded.size(), 2u);
}

}  // namespace
}  // namespace orvexa::ipc::handler
