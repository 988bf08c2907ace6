// The one-time code after the password, through real Linux-PAM, the real
// agent (system account backend, in a private mount namespace) and the
// development directory, whose users carry keys (totpKey): the data folder's
// signin_second_factor decides who is asked; a code is right once, within a
// step either way of now, online and offline; wrong codes count as failed
// sign-ins; no code reaches a log or the module's output. The codes come
// from lib/totp, as an authenticator app makes them.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/crypto/protector.h"
#include "lib/totp/totp.h"
#include "lib/utils/base64.h"
#include "tools/pam_orvexa/testing/pam_sandbox.h"

namespace orvexa::system_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kAskedCode = "Verification code: ";
constexpr const char* kAskedPassword = "Password: ";
constexpr const char* kWrongCode = "Wrong verification code.";
constexpr const char* kCodeNotAsked =
    "This sign-in needs a verification code, which this program did not ask for (over ssh: use keyboard-interactive).";
constexpr const char* kNoSecondFactor =
    "This account needs a second factor; set one up in the directory, then sign in again.";

// The current time step of the codes (30 seconds).
std::int64_t StepNow() { return static_cast<std::int64_t>(std::time(nullptr)) / 30; }

// One user's key and the codes it makes.
class Codes {
 public:
  explicit Codes(std::string text) : text_(std::move(text)) {
    EXPECT_TRUE(totp::DecodeKey(text_, key_)) << "the key does not decode";
  }
  const std::string& Text() const { return text_; }

  std::string At(std::int64_t step) {
    Result<std::string> code = totp::CodeAt(key_, step);
    EXPECT_TRUE(code) << (code ? "" : code.error().Text());
    return code ? *code : "";
  }
  // A right code the agent has not taken yet: the current step's, else the
  // next one's (each step is taken once, and one step ahead is the most the
  // agent allows).
  std::string Fresh() {
    const std::int64_t now = StepNow();
    const std::int64_t step = std::max(now, last_ + 1);
    EXPECT_LE(step, now + 1) << "a test takes more than two right codes of one user within one step";
    last_ = step;
    return At(step);
  }
  // Six digits that are the code of no step near now.
  std::string Wrong() {
    const std::int64_t now = StepNow();
    std::vector<std::string> near;
    for (std::int64_t s = now - 3; s <= now + 3; ++s) near.push_back(At(s));
    for (int n = std::atoi(near[3].c_str()) + 500000;; n += 7919) {
      std::string candidate = fmt::format("{:06}", n % 1000000);
      if (std::find(near.begin(), near.end(), candidate) == near.end()) return candidate;
    }
  }
  // The key's bytes in the forms a log could show them.
  std::vector<std::string> Forms() {
    std::vector<std::string> forms{text_};
    if (key_.AllowAccess()) {
      const std::string raw(key_.Bytes());
      forms.insert(forms.end(), {raw, HexEncode(raw), HexEncode(raw, true), utils::Base64Encode(raw)});
      (void)key_.DenyAccess();  // the test's own copy: nothing to keep closed
    }
    return forms;
  }

 private:
  std::string text_;
  crypto::Protector key_;
  std::int64_t last_ = 0;
};

// Whether `text` holds `code` as a number of its own (not inside a longer one).
bool HoldsCode(const std::string& text, const std::string& code) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = text.find(code); at != std::string::npos; at = text.find(code, at + 1)) {
    const bool before = at > 0 && digit(text[at - 1]);
    const bool after = at + code.size() < text.size() && digit(text[at + code.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// Shuts this process's connections to the process `agent` down, as the
// agent cuts a connection that waits for its next request longer than it
// allows.
void CutConnectionsTo(pid_t agent) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  for (dirent* e; (e = ::readdir(dir)) != nullptr;) {
    const int fd = std::atoi(e->d_name);
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (fd > 2 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == agent) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  ::closedir(dir);
}

class PamSecondFactor : public PamSystemStack {
 protected:
  void SetUp() override {
    PamSystemStack::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // alice, bob, dave and newbie have keys, carol and erin none (erin gets
    // hers once the device is approved); dave has a local account from
    // before (a screen locker's user), the others get theirs at their first
    // sign-in. The local uids lie apart from the other tests' accounts.
    for (const std::string name : {"alice", "bob", "dave", "newbie"}) {
      Result<std::string> key = totp::NewKeyText();
      ASSERT_TRUE(key) << key.error().Text();
      codes_[name] = std::make_unique<Codes>(*key);
      ASSERT_NO_FATAL_FAILURE(AddUserWith(name, "totp_key=" + *key));
    }
    for (const std::string name : {"carol", "erin"}) ASSERT_NO_FATAL_FAILURE(AddUserWith(name, "privilege=general"));
    ASSERT_NO_FATAL_FAILURE(AddLocalUser("dave", "", {"-u", "43301"}));
    ASSERT_NO_FATAL_FAILURE(Install({"--accounts", "system"}));
  }

  // The data folder's signin_second_factor, for the agent's next start.
  void Setting(const std::string& value) { std::ofstream(DataFile("signin_second_factor")) << value << "\n"; }

  Codes& CodesOf(const std::string& user) { return *codes_.at(user); }
  std::string Password(const std::string& user) { return passwords_.at(user); }

  // The password and then `code` typed at the hidden prompts.
  static Conversation Typing(const std::string& password, const std::string& code) {
    return Answering({password, code});
  }

  // Every key in the forms a log could show it, for SecretsIn.
  std::vector<Secret> KeySecrets() {
    std::vector<Secret> keys;
    for (auto& [name, codes] : codes_) keys.push_back({"a one-time code key", codes->Forms()});
    return keys;
  }

  // The texts the agent wrote: its log with the rotated copies, its output
  // and its standard error.
  std::string AgentTexts() {
    std::string text = ServiceLog() + ReadFile(AgentOutputPath()) + ReadFile(LogDir() + "/stderr.txt");
    for (int copy = 1; copy <= 16; ++copy) text += ReadFile(ServiceLogPath() + "_" + std::to_string(copy));
    return text;
  }

  std::map<std::string, std::unique_ptr<Codes>> codes_;
};

// Setting "totp": the code is asked after the right password only, through
// the conversation with echo off (also when the password came from an
// earlier module), and is right once: a wrong, older (two steps back) or
// replayed code fails with a word why, an empty answer fails, a failed
// conversation is the conversation's; a user without a key is not asked.
// A code whose connection was cut while it was typed (as the agent cuts
// one that waits too long) still counts once. Then the first sign-in's account, a screen locker, orvexa-signin, the
// activities, offline, and the logs.
TEST_F(PamSecondFactor, TheCodeAfterTheRightPasswordIsRightOnce) {
  Setting("totp");
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  ASSERT_NO_FATAL_FAILURE(EnableProfile());
  const std::string plain = Plain();
  const std::string stacked = Service("orvexa-stacked", "auth optional pam_unix.so nodelay\n"
                                                        "auth required MODULE use_first_pass nodelay socket=" +
                                                            SocketPath() + "\naccount required MODULE\n");
  const std::string debian = SystemStack("nodelay");
  const std::int64_t seq = LastSeq();
  std::vector<std::string> codes;  // every code typed
  auto typed = [&codes](std::string code) {
    codes.push_back(code);
    return code;
  };

  Conversation failing = Typing(Password("bob"), "");
  failing.fail_from_prompt = 1;
  // bob's right codes in the order of their use (each later step than the one before).
  const std::string bob_stacked = typed(CodesOf("bob").Fresh());
  Conversation cut = Typing(Password("bob"), typed(CodesOf("bob").Fresh()));
  cut.on_prompt = [this](const std::string& prompt) {
    if (prompt == kAskedCode) CutConnectionsTo(AgentPid());
  };
  const std::string alice_code = typed(CodesOf("alice").Fresh());
  struct Case {
    std::string what;
    std::string service;
    std::string user;
    Conversation conv;
    int want;
    std::vector<std::string> told;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> both{kAskedPassword, kAskedCode};
  std::vector<Case> cases = {
      {"an older code", plain, "alice", Typing(Password("alice"), typed(CodesOf("alice").At(StepNow() - 2))),
       PAM_AUTH_ERR, {kWrongCode}, both},
      {"a wrong code", plain, "alice", Typing(Password("alice"), typed(CodesOf("alice").Wrong())), PAM_AUTH_ERR,
       {kWrongCode}, both},
      {"a wrong password", plain, "alice", Typing(NewPassword(), alice_code), PAM_AUTH_ERR, {}, {kAskedPassword}},
      {"no code", plain, "alice", Typing(Password("alice"), ""), PAM_AUTH_ERR, {}, both},
      // sshd's password method answers every hidden prompt with the password:
      // it never reaches the agent as a code.
      {"the password at the code's prompt", plain, "alice", Typing(Password("alice"), Password("alice")),
       PAM_AUTH_ERR, {kCodeNotAsked}, both},
      {"letters for a code", plain, "alice", Typing(Password("alice"), "abcdef"), PAM_AUTH_ERR, {kWrongCode}, both},
      {"the right code", plain, "alice", Typing(Password("alice"), alice_code), PAM_SUCCESS, {}, both},
      {"the same code again", plain, "alice", Typing(Password("alice"), alice_code), PAM_AUTH_ERR, {kWrongCode},
       both},
      {"no key", plain, "carol", Typing(Password("carol"), "unused"), PAM_SUCCESS, {}, {kAskedPassword}},
      {"a failed conversation", plain, "bob", failing, PAM_CONV_ERR, {}, both},
      {"the stacked password", stacked, "bob", Typing(Password("bob"), bob_stacked), PAM_SUCCESS, {}, both},
      {"a connection cut while the code was typed", plain, "bob", cut, PAM_SUCCESS, {}, both},
      {"Debian's stack", debian, "dave", Typing(Password("dave"), typed(CodesOf("dave").Fresh())), PAM_SUCCESS, {},
       both},
      {"a first sign-in with a wrong code", plain, "newbie",
       Typing(Password("newbie"), typed(CodesOf("newbie").Wrong())), PAM_AUTH_ERR, {kWrongCode}, both},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what + " for " + c.user);
    PamRun run = Authenticate(c.service, c.user, std::move(c.conv));
    EXPECT_EQ(run.auth, c.want) << pam_strerror(nullptr, run.auth);
    EXPECT_EQ(run.conv.errors, c.told);
    EXPECT_EQ(run.conv.hidden, c.asked);
    if (c.want == PAM_SUCCESS) {
      EXPECT_EQ(run.account, PAM_SUCCESS);
    }
    // The code is no PAM item: the token is the password.
    if (run.conv.hidden.size() > 1 && !run.authtok.empty()) {
      EXPECT_EQ(run.authtok, run.conv.passwords.front());
    }
  }

  // Nothing of a success before the code is right: no account for newbie
  // until then.
  EXPECT_EQ(RunTool({"/usr/bin/getent", "passwd", "newbie"}).exit_code, 2) << "an account before the right code";
  PamRun newbie = Authenticate(plain, "newbie", Typing(Password("newbie"), typed(CodesOf("newbie").Fresh())));
  EXPECT_EQ(newbie.auth, PAM_SUCCESS) << pam_strerror(nullptr, newbie.auth);
  EXPECT_GE(UidOf("newbie"), 200000u);

  // dave's screen locker, a process of dave's: the agent checks its code and
  // records its sign-ins.
  const uid_t dave = UidOf("dave");
  PamRun locked = AuthenticateAs(dave, dave, plain, "dave", Typing(Password("dave"), typed(CodesOf("dave").Wrong())));
  EXPECT_EQ(locked.auth, PAM_AUTH_ERR) << pam_strerror(nullptr, locked.auth);
  EXPECT_EQ(locked.conv.errors, std::vector<std::string>{kWrongCode});
  PamRun unlocked =
      AuthenticateAs(dave, dave, plain, "dave", Typing(Password("dave"), typed(CodesOf("dave").Fresh())));
  EXPECT_EQ(unlocked.auth, PAM_SUCCESS) << pam_strerror(nullptr, unlocked.auth);
  EXPECT_EQ(unlocked.conv.hidden, both);

  // orvexa-signin, with erin's key given after the synchronization: the code
  // from the variable --code-env names; none without it (no terminal here).
  Result<std::string> erin_key = totp::NewKeyText();
  ASSERT_TRUE(erin_key);
  codes_["erin"] = std::make_unique<Codes>(*erin_key);
  ASSERT_TRUE(Ctl({"update-user", "user=erin", "totp_key=" + *erin_key}).ok());
  struct ToolCase {
    std::vector<std::string> args;
    std::string code;
    int want;
    std::string says;
  };
  const std::vector<ToolCase> tool_cases = {
      {{"--code-env", "TEST_CODE", "auth", "erin"}, typed(CodesOf("erin").Wrong()), 1, "code 3: wrong code"},
      {{"--code-env", "TEST_CODE", "auth", "erin"}, typed(CodesOf("erin").Fresh()), 0, "signed in as erin"},
      {{"auth", "erin"}, "", 1, "no code given"},
  };
  for (const ToolCase& c : tool_cases) {
    ToolRun run = SigninWith(c.args, {{"ORVEXA_SIGNIN_PASSWORD", Password("erin")}, {"TEST_CODE", c.code}});
    EXPECT_EQ(run.exit_code, c.want) << Scrub(run.err);
    EXPECT_THAT(run.err, HasSubstr(c.says));
    for (const std::string& code : codes) EXPECT_FALSE(HoldsCode(run.out + run.err, code)) << "orvexa-signin's output";
  }

  // The directory hears of the failed and the successful sign-ins, the
  // module's (root's) and the locker's (the agent's own record).
  ASSERT_TRUE(Ctl({"drop"}).ok());
  const std::string host = HostName();
  EXPECT_TRUE(WaitActivity("alice has failed to sign in to " + host + ".", seq));
  EXPECT_TRUE(WaitActivity("alice has signed in to " + host + " successfully.", seq));
  EXPECT_TRUE(WaitActivity("newbie has failed to sign in to " + host + ".", seq)) << "root's wrong code";
  EXPECT_TRUE(WaitActivity("dave has failed to sign in to " + host + ".", seq));
  EXPECT_TRUE(WaitActivity("dave has signed in to " + host + " successfully.", seq));

  // Offline: the key from the agent's store.
  ASSERT_NO_FATAL_FAILURE(StopDirectory());
  ASSERT_TRUE(SigninSaysConnected(false));
  PamRun offline_wrong = Authenticate(plain, "newbie", Typing(Password("newbie"), typed(CodesOf("newbie").Wrong())));
  EXPECT_EQ(offline_wrong.auth, PAM_AUTH_ERR) << pam_strerror(nullptr, offline_wrong.auth);
  EXPECT_EQ(offline_wrong.conv.errors, std::vector<std::string>{kWrongCode});
  PamRun offline = Authenticate(plain, "newbie", Typing(Password("newbie"), typed(CodesOf("newbie").Fresh())));
  EXPECT_EQ(offline.auth, PAM_SUCCESS) << pam_strerror(nullptr, offline.auth);
  EXPECT_EQ(offline.conv.hidden, both);

  // No code and no key in what the agent wrote.
  const std::string agent = AgentTexts();
  for (const std::string& code : codes) EXPECT_FALSE(HoldsCode(agent, code)) << "a code in the agent's texts";
  EXPECT_THAT(SecretsIn(agent, KeySecrets()), IsEmpty());
}

// "off" asks nobody for a code; "totp_required" and a value the agent does
// not know (named in its log) ask every directory user with a key and refuse
// one without, with the agent's word why, before any code is asked.
TEST_F(PamSecondFactor, TheSettingDecidesWhoIsAsked) {
  struct Case {
    std::string setting;
    bool asked;
    bool keyless_refused;
  };
  const std::vector<Case> cases = {{"off", false, false}, {"totp_required", true, true}, {"sometimes", true, true}};
  bool approved = false;
  for (const Case& c : cases) {
    SCOPED_TRACE("signin_second_factor " + c.setting);
    Setting(c.setting);
    if (!approved) {
      ASSERT_NO_FATAL_FAILURE(BringUpApproved());
      approved = true;
    } else {
      ASSERT_NO_FATAL_FAILURE(StartConnected("approved"));
    }
    const std::string plain = Plain();
    const std::string code = c.asked ? CodesOf("alice").Fresh() : "unused";
    PamRun keyed = Authenticate(plain, "alice", Typing(Password("alice"), code));
    EXPECT_EQ(keyed.auth, PAM_SUCCESS) << pam_strerror(nullptr, keyed.auth);
    EXPECT_EQ(keyed.conv.prompts, c.asked ? 2 : 1);
    PamRun keyless = Authenticate(plain, "carol", Typing(Password("carol"), "unused"));
    EXPECT_EQ(keyless.auth, c.keyless_refused ? PAM_AUTH_ERR : PAM_SUCCESS) << pam_strerror(nullptr, keyless.auth);
    EXPECT_EQ(keyless.conv.errors, c.keyless_refused ? std::vector<std::string>{kNoSecondFactor}
                                                     : std::vector<std::string>{});
    EXPECT_EQ(keyless.conv.prompts, 1);
    const bool named = ServiceLogOfThisRun().find("signin_second_factor: unknown value") != std::string::npos;
    EXPECT_EQ(named, c.setting == "sometimes");
    ASSERT_TRUE(StopAgent().ended);
  }
}

// Wrong codes count as failed sign-ins of the name: past the free ones, even
// the right password with the right code is refused for the period.
TEST_F(PamSecondFactor, WrongCodesCountAsFailedSignIns) {
  Setting("totp");
  // A slowed check waits ten minutes: the attempt after the guessing falls
  // inside that wait however slow the machine.
  std::ofstream(DataFile("signin_throttle_ms")) << "600000\n";
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  const std::string plain = Plain();
  constexpr int kFreeFailures = 5;  // ThrottleOptions' default
  for (int i = 0; i < kFreeFailures; ++i) {
    PamRun wrong = Authenticate(plain, "alice", Typing(Password("alice"), CodesOf("alice").Wrong()));
    ASSERT_EQ(wrong.auth, PAM_AUTH_ERR) << i;
    ASSERT_EQ(wrong.conv.errors, std::vector<std::string>{kWrongCode}) << i;
  }
  PamRun held = Authenticate(plain, "alice", Typing(Password("alice"), CodesOf("alice").Fresh()));
  EXPECT_EQ(held.auth, PAM_AUTH_ERR) << "the right code right after the guessing";
  ExpectHas(ServiceLog(), "too many failed sign-ins in a row");
}

}  // namespace
}  // namespace orvexa::system_test
