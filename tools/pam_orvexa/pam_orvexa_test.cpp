// pam_orvexa.so under real Linux-PAM: this program is the application. It
// drives pam_start_confdir with service files in a temporary folder that
// name the built module by its path, against the real agent, the
// development directory server and the installer running as child
// processes (tests/system/agent_sandbox.h). This machine's /etc/pam.d is
// never read.
#include <dirent.h>
#include <security/pam_appl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/user/linux/testing/private_system_root.h"
#include "lib/utils/testing/unix_socket.h"
#include "tests/system/agent_sandbox.h"

namespace orvexa::system_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using user::linux_accounts::testing::PrivateSystemRoot;

// What the application's conversation answers and what it was told.
struct Conversation {
  std::vector<std::string> passwords;  // answers to the hidden prompts, in turn (the last repeats)
  bool fail = false;                   // every call fails
  int prompts = 0;
  std::vector<std::string> errors;  // PAM_ERROR_MSG texts
};

Conversation Answering(std::vector<std::string> passwords) {
  Conversation c;
  c.passwords = std::move(passwords);
  return c;
}

Conversation Failing() {
  Conversation c;
  c.fail = true;
  return c;
}

int Converse(int n, const pam_message** msgs, pam_response** resp, void* data) {
  auto* c = static_cast<Conversation*>(data);
  if (c->fail) return PAM_CONV_ERR;
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    switch (msgs[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: {
        const std::string& pw = c->passwords.empty()
                                    ? std::string()
                                    : c->passwords[std::min<std::size_t>(static_cast<std::size_t>(c->prompts),
                                                                         c->passwords.size() - 1)];
        ++c->prompts;
        out[i].resp = strdup(pw.c_str());
        break;
      }
      case PAM_ERROR_MSG:
        c->errors.emplace_back(msgs[i]->msg);
        break;
      default:
        break;
    }
  }
  *resp = out;
  return PAM_SUCCESS;
}

// The outcome of one pam_authenticate (and pam_acct_mgmt after a success).
struct PamRun {
  int auth = -1;
  int account = -1;  // -1 when not asked
  Conversation conv;
  std::chrono::milliseconds took{0};
};

std::string HostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof(buf) - 1);
  return buf;
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d != nullptr && ::readdir(d) != nullptr) ++n;
  if (d != nullptr) ::closedir(d);
  return n;
}

int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

class PamModule : public AgentSandbox {
 protected:
  std::string ConfDir() const { return root_ + "/pam.d"; }

  // A service file whose lines name the module by its path ("MODULE").
  std::string Service(const std::string& name, std::string lines) {
    std::filesystem::create_directories(ConfDir());
    for (std::size_t at; (at = lines.find("MODULE")) != std::string::npos;) {
      lines.replace(at, 6, ORVEXA_PAM_MODULE);
    }
    std::ofstream(ConfDir() + "/" + name) << lines;
    return name;
  }
  // The module alone, with `options`, against the sandbox's agent.
  std::string Plain(const std::string& options = "") {
    return Service("orvexa-plain" + std::to_string(services_++),
                   "auth required MODULE socket=" + SocketPath() + " timeout=20 " + options +
                       "\naccount required MODULE\n");
  }

  PamRun Authenticate(const std::string& service, const std::string& user, Conversation conv) {
    PamRun run;
    run.conv = std::move(conv);
    pam_conv pc{&Converse, &run.conv};
    pam_handle_t* pamh = nullptr;
    int rc = pam_start_confdir(service.c_str(), user.c_str(), &pc, ConfDir().c_str(), &pamh);
    EXPECT_EQ(rc, PAM_SUCCESS);
    if (rc != PAM_SUCCESS) return run;
    auto start = std::chrono::steady_clock::now();
    run.auth = pam_authenticate(pamh, 0);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (run.auth == PAM_SUCCESS) run.account = pam_acct_mgmt(pamh, 0);
    pam_end(pamh, run.auth);
    return run;
  }
  PamRun WithPassword(const std::string& service, const std::string& user, const std::string& password) {
    return Authenticate(service, user, Answering({password}));
  }

  // A directory user with its own status or mark, and a fresh password.
  void AddUserWith(const std::string& username, const std::string& param) {
    std::string password = NewPassword();
    CtlAnswer a = Ctl({"add-user", "username=" + username, "display_name=" + username, param,
                       "--password-env", "SYSTEM_TEST_PASSWORD"},
                      {{"SYSTEM_TEST_PASSWORD", password}});
    ASSERT_TRUE(a.ok()) << "add-user " << username << ": " << a.err;
    passwords_[username] = password;
  }

  int services_ = 0;
};

constexpr const char* kMayNot = "This account may not sign in to this computer.";
constexpr const char* kDisabled = "This account is disabled.";
constexpr const char* kChange = "Change your password in the directory, then sign in again.";

// Every answer of the agent becomes its PAM result and message; directory
// users' sign-ins reach the directory as activities; the password comes
// from the stack when asked to; then the directory goes away (the local
// stores answer) and finally the agent.
TEST_F(PamModule, SignsDirectoryUsersInThroughTheAgent) {
  ASSERT_NO_FATAL_FAILURE(StartDirectory());
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(AddUserWith("dave", "status=Disabled"));
  ASSERT_NO_FATAL_FAILURE(AddUserWith("sam", "status=Staged"));
  ASSERT_NO_FATAL_FAILURE(AddUserWith("pete", "status=PasswordPending"));
  ASSERT_NO_FATAL_FAILURE(AddUserWith("eve", "status=PasswordExpired"));
  ASSERT_NO_FATAL_FAILURE(AddUserWith("fred", "forbidden:=true"));
  ASSERT_NO_FATAL_FAILURE(Install({"--local-user", "alice"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  const std::string plain = Plain();
  const std::int64_t seq = LastSeq();

  struct Case {
    std::string user;
    bool right_password;
    int want;
    std::vector<std::string> told;
  };
  const std::vector<Case> cases = {
      {"alice", true, PAM_SUCCESS, {}},
      {"alice", false, PAM_AUTH_ERR, {}},
      {"dave", true, PAM_AUTH_ERR, {kDisabled}},
      {"sam", true, PAM_AUTH_ERR, {kMayNot}},
      {"pete", true, PAM_AUTH_ERR, {kChange}},
      {"eve", true, PAM_AUTH_ERR, {kChange}},
      // Forbidden and unknown read alike from the agent ("user forbidden"):
      // the stack goes on to the modules of local accounts.
      {"fred", true, PAM_USER_UNKNOWN, {}},
      {"mallory", false, PAM_USER_UNKNOWN, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + (c.right_password ? " with the right password" : " with a wrong password"));
    PamRun run = WithPassword(plain, c.user, c.right_password ? passwords_.at(c.user) : NewPassword());
    EXPECT_EQ(run.auth, c.want) << pam_strerror(nullptr, run.auth);
    EXPECT_EQ(run.conv.errors, c.told);
    EXPECT_EQ(run.conv.prompts, 1);
    if (c.want == PAM_SUCCESS) {
      EXPECT_EQ(run.account, PAM_SUCCESS) << "the account check after our sign-in";
    }
  }

  // Password changes of directory users belong to the directory; other
  // users' go on to the next module.
  const std::string passwd = Service("orvexa-passwd", "password required MODULE socket=" + SocketPath() +
                                                          "\npassword required pam_permit.so\n");
  for (const auto& [user, want] : std::vector<std::pair<std::string, int>>{{"alice", PAM_AUTHTOK_ERR},
                                                                           {"mallory", PAM_SUCCESS}}) {
    Conversation conv;
    pam_conv pc{&Converse, &conv};
    pam_handle_t* pamh = nullptr;
    ASSERT_EQ(pam_start_confdir(passwd.c_str(), user.c_str(), &pc, ConfDir().c_str(), &pamh), PAM_SUCCESS);
    EXPECT_EQ(pam_chauthtok(pamh, 0), want) << user;
    pam_end(pamh, PAM_SUCCESS);
    if (want == PAM_AUTHTOK_ERR) {
      EXPECT_EQ(conv.errors, std::vector<std::string>{"Change your password in the directory."});
    } else {
      EXPECT_THAT(conv.errors, IsEmpty());
    }
  }
  // The account check vouches only for a user this module signed in.
  const std::string account = Service("orvexa-account",
                                      "account [success=done ignore=ignore default=bad] MODULE\n"
                                      "account required pam_deny.so\n");
  {
    Conversation conv;
    pam_conv pc{&Converse, &conv};
    pam_handle_t* pamh = nullptr;
    ASSERT_EQ(pam_start_confdir(account.c_str(), "alice", &pc, ConfDir().c_str(), &pamh), PAM_SUCCESS);
    EXPECT_NE(pam_acct_mgmt(pamh, 0), PAM_SUCCESS) << "not signed in through this handle";
    pam_end(pamh, PAM_SUCCESS);
  }

  // The directory hears of the sign-ins (a new connection uploads at once
  // what the uploader still holds back).
  ASSERT_TRUE(Ctl({"drop"}).ok());
  const std::string host = HostName();
  EXPECT_TRUE(WaitActivity("alice has signed in to " + host + " successfully.", seq));
  EXPECT_TRUE(WaitActivity("alice has failed to sign in to " + host + ".", seq));
  EXPECT_TRUE(WaitActivity("dave has failed to sign in to " + host + ".", seq));

  // The password an earlier module collected (pam_unix asks for it).
  const std::string stacked = Service("orvexa-stacked",
                                      "auth optional pam_unix.so nodelay\n"
                                      "auth required MODULE use_first_pass socket=" + SocketPath() + "\n");
  PamRun first = WithPassword(stacked, "alice", passwords_.at("alice"));
  EXPECT_EQ(first.auth, PAM_SUCCESS) << pam_strerror(nullptr, first.auth);
  EXPECT_EQ(first.conv.prompts, 1) << "asked once, by pam_unix";
  // use_first_pass without an earlier password fails without asking.
  PamRun none = WithPassword(Plain("use_first_pass"), "alice", passwords_.at("alice"));
  EXPECT_EQ(none.auth, PAM_AUTH_ERR);
  EXPECT_EQ(none.conv.prompts, 0);
  // try_first_pass asks again when the earlier password is not the right one.
  const std::string trying = Service("orvexa-trying",
                                     "auth optional pam_unix.so nodelay\n"
                                     "auth required MODULE try_first_pass socket=" + SocketPath() + "\n");
  PamRun again = Authenticate(trying, "alice", Answering({NewPassword(), passwords_.at("alice")}));
  EXPECT_EQ(again.auth, PAM_SUCCESS) << pam_strerror(nullptr, again.auth);
  EXPECT_EQ(again.conv.prompts, 2);
  // A conversation that fails.
  PamRun mute = Authenticate(plain, "alice", Failing());
  EXPECT_EQ(mute.auth, PAM_CONV_ERR) << pam_strerror(nullptr, mute.auth);

  // Many sign-ins in one process leave no descriptor and no thread behind.
  const int fds = OpenDescriptors();
  const int threads = Threads();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(WithPassword(plain, "alice", passwords_.at("alice")).auth, PAM_SUCCESS);
    ASSERT_EQ(WithPassword(plain, "alice", "wrong").auth, PAM_AUTH_ERR);
  }
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(Threads(), threads);

  // The directory stops answering user requests: after its 5 s the agent
  // signs alice in from the local stores.
  ASSERT_TRUE(Ctl({"mute", "channel=user"}).ok());
  PamRun muted = WithPassword(plain, "alice", passwords_.at("alice"));
  EXPECT_EQ(muted.auth, PAM_SUCCESS) << pam_strerror(nullptr, muted.auth);
  EXPECT_GE(muted.took, std::chrono::milliseconds(4500)) << "the directory's answer is awaited";
  ExpectHas(ServiceLog(), "fallback to get db user data");

  // The directory gone: the local stores answer for alice; an unknown user
  // has no record there.
  ASSERT_NO_FATAL_FAILURE(StopDirectory());
  ASSERT_TRUE(SigninSaysConnected(false));
  PamRun offline = WithPassword(plain, "alice", passwords_.at("alice"));
  EXPECT_EQ(offline.auth, PAM_SUCCESS) << pam_strerror(nullptr, offline.auth);
  EXPECT_EQ(WithPassword(plain, "alice", NewPassword()).auth, PAM_AUTH_ERR);
  EXPECT_EQ(WithPassword(plain, "mallory", NewPassword()).auth, PAM_AUTHINFO_UNAVAIL);

  // The agent gone.
  StopOutcome stopped = StopAgent();
  ASSERT_TRUE(stopped.ended);
  PamRun down = WithPassword(plain, "alice", passwords_.at("alice"));
  EXPECT_EQ(down.auth, PAM_AUTHINFO_UNAVAIL);
  EXPECT_THAT(down.conv.errors, IsEmpty());
}

// Names the agent never signs in and passwords over the limit are refused
// without asking it: against a socket nobody serves the answer is still
// PAM_AUTH_ERR, not PAM_AUTHINFO_UNAVAIL.
TEST_F(PamModule, RefusesWithoutAskingTheAgent) {
  const std::string service = Service("orvexa-nobody", "auth required MODULE socket=" + PipeDir() + "/nobody\n");
  struct Case {
    std::string user;
    std::string password;
    int want;
  };
  const std::vector<Case> cases = {
      {"guest", "secret", PAM_AUTH_ERR},
      {"VantorixAccount", "secret", PAM_AUTH_ERR},
      {std::string("al\nice"), "secret", PAM_AUTH_ERR},
      {std::string(300, 'a'), "secret", PAM_AUTH_ERR},
      {"alice", std::string(4097, 'p'), PAM_AUTH_ERR},
      {"alice", std::string(4096, 'p'), PAM_AUTHINFO_UNAVAIL},  // at the limit: the agent is asked
      // The machine's own system accounts are pam_unix's to sign in.
      {"root", "secret", PAM_USER_UNKNOWN},
      {"daemon", "secret", PAM_USER_UNKNOWN},
      {"nobody", "secret", PAM_USER_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user.substr(0, 20) + " / " + std::to_string(c.password.size()));
    EXPECT_EQ(WithPassword(service, c.user, c.password).auth, c.want);
  }
}

// An agent that takes the connection and never answers: the time-out ends
// the sign-in.
TEST_F(PamModule, AnAgentThatNeverAnswersTimesOut) {
  const std::string path = PipeDir() + "/silent";
  UniqueFd silent = orvexa::testing::BindUnix(path, 8);
  ASSERT_TRUE(silent) << std::strerror(errno);
  const std::string service = Service("orvexa-silent", "auth required MODULE timeout=1 socket=" + path + "\n");
  PamRun run = WithPassword(service, "alice", "secret");
  silent.Reset();
  EXPECT_EQ(run.auth, PAM_AUTHINFO_UNAVAIL);
  EXPECT_GE(run.took, std::chrono::milliseconds(900));
  EXPECT_LT(run.took, std::chrono::seconds(10));
}

// The machine's own accounts (account backend "system") in a private mount
// namespace: the profile for pam-auth-update stacks the module before
// pam_unix; alice, a directory user with a Linux account, signs in with her
// directory password, a wrong one fails, and a local user the directory does
// not know signs in through pam_unix with the password typed once.
class PamSystemStack : public PamModule {
 protected:
  void SetUp() override {
    auto root = PrivateSystemRoot::Enter();
    if (!root) GTEST_SKIP() << "no private system root here: " << root.error().Text();
    root_view_ = std::move(*root);
    AgentSandbox::SetUp();
    if (HasFatalFailure()) return;
    // pam-auth-update reads its profiles from /usr/share/pam-configs and keeps
    // its state in /var/lib/pam: private copies of both, inside the namespace.
    for (const std::string dir : {"/usr/share/pam-configs", "/var/lib/pam"}) {
      const std::string copy = root_ + "/bound" + dir;
      std::filesystem::create_directories(copy);
      std::filesystem::copy(dir, copy, std::filesystem::copy_options::recursive);
      ASSERT_EQ(::mount(copy.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << dir;
      bound_.push_back(dir);
    }
    std::filesystem::copy_file(std::string(ORVEXA_SOURCE_DIR) + "/packaging/pam-configs/orvexa",
                               "/usr/share/pam-configs/orvexa");
    ASSERT_NO_FATAL_FAILURE(StartDirectory());
  }

  void TearDown() override {
    if (root_view_ == nullptr) return;
    AgentSandbox::TearDown();
    for (auto it = bound_.rbegin(); it != bound_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    root_view_.reset();
  }

  bool UsersSynchronized() override {
    for (const auto& [name, full] : display_names_) {
      ToolRun run = RunTool({"/usr/bin/getent", "passwd", name});
      if (run.out.find(":" + full) == std::string::npos) return false;
    }
    return true;
  }

  void Run(const std::vector<std::string>& argv) {
    ToolRun run = RunTool(argv);
    ASSERT_EQ(run.exit_code, 0) << argv[0] << ": " << run.err;
  }

  // The stack pam-auth-update wrote into the private /etc/pam.d, its lines
  // copied into one service file (an include would be looked up beside the
  // system's files), with the module named by its path and pointed at the
  // sandbox's agent.
  std::string SystemStack() {
    std::string text;
    for (const std::string name : {"common-auth", "common-account"}) text += ReadFile("/etc/pam.d/" + name);
    const std::string with = std::string(ORVEXA_PAM_MODULE) + " socket=" + SocketPath();
    for (std::size_t at = 0; (at = text.find("pam_orvexa.so", at)) != std::string::npos; at += with.size()) {
      text.replace(at, 13, with);
    }
    return Service("orvexa-system", text);
  }

  std::unique_ptr<PrivateSystemRoot> root_view_;
  std::vector<std::string> bound_;
};

TEST_F(PamSystemStack, DirectoryAndLocalUsersSignInThroughTheDebianStack) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(Run({"/usr/sbin/useradd", "-m", "alice"}));
  ASSERT_NO_FATAL_FAILURE(Run({"/usr/sbin/useradd", "-m", "localbob"}));
  const std::string local_password = NewPassword();
  ToolRun hash = RunTool({"/usr/bin/openssl", "passwd", "-6", local_password});
  ASSERT_EQ(hash.exit_code, 0) << hash.err;
  ASSERT_NO_FATAL_FAILURE(Run({"/usr/sbin/usermod", "-p", hash.out.substr(0, hash.out.find('\n')), "localbob"}));
  ASSERT_NO_FATAL_FAILURE(Install({"--accounts", "system"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());

  ASSERT_NO_FATAL_FAILURE(Run({"/usr/sbin/pam-auth-update", "--package", "--force", "--enable", "orvexa"}));
  const std::string auth = ReadFile("/etc/pam.d/common-auth");
  ASSERT_THAT(auth, HasSubstr("pam_orvexa.so"));
  EXPECT_LT(auth.find("pam_orvexa.so"), auth.find("pam_unix.so")) << auth;
  const std::string stack = SystemStack();

  PamRun alice = WithPassword(stack, "alice", passwords_.at("alice"));
  EXPECT_EQ(alice.auth, PAM_SUCCESS) << pam_strerror(nullptr, alice.auth);
  EXPECT_EQ(alice.account, PAM_SUCCESS) << pam_strerror(nullptr, alice.account);
  EXPECT_EQ(alice.conv.prompts, 1);
  PamRun wrong = WithPassword(stack, "alice", NewPassword());
  EXPECT_NE(wrong.auth, PAM_SUCCESS);
  PamRun bob = WithPassword(stack, "localbob", local_password);
  EXPECT_EQ(bob.auth, PAM_SUCCESS) << pam_strerror(nullptr, bob.auth);
  EXPECT_EQ(bob.account, PAM_SUCCESS) << pam_strerror(nullptr, bob.account);
  EXPECT_EQ(bob.conv.prompts, 1) << "pam_unix takes the password the module asked for";
  EXPECT_NE(WithPassword(stack, "localbob", NewPassword()).auth, PAM_SUCCESS);
}

}  // namespace
}  // namespace orvexa::system_test
