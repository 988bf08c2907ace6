// pam_orvexa.so under real Linux-PAM (tools/pam_orvexa/testing/pam_sandbox.h):
// every answer of the agent, the options, the names the module leaves to
// other modules, a hung agent, and Debian's own stack over the machine's
// accounts. This machine's /etc/pam.d is never read.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/utils/testing/unix_socket.h"
#include "tools/pam_orvexa/testing/pam_sandbox.h"

namespace orvexa::system_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::size_t kNotFound = std::string::npos;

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

  // The agent gone: alice's account is one the agent keeps, so the sign-in
  // ends here, with a word why; a user the agent does not keep is left to
  // the modules after this one.
  StopOutcome stopped = StopAgent();
  ASSERT_TRUE(stopped.ended);
  PamRun down = WithPassword(plain, "alice", passwords_.at("alice"));
  EXPECT_EQ(down.auth, PAM_AUTH_ERR);
  EXPECT_EQ(down.conv.errors, std::vector<std::string>{kUnavailable});
  PamRun other = WithPassword(plain, "mallory", NewPassword());
  EXPECT_EQ(other.auth, PAM_AUTHINFO_UNAVAIL);
  EXPECT_THAT(other.conv.errors, IsEmpty());
}

// The first sign-in of a directory user who has no account here: the agent
// makes it (a table entry the name service cache publishes) and tells the
// directory; the next sign-in finds it kept. Without the account the user
// cannot go on: a failed create fails the sign-in.
TEST_F(PamModule, TheFirstSignInMakesTheAccount) {
  ASSERT_NO_FATAL_FAILURE(StartDirectory());
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(Install({"--local-user", "alice"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  ASSERT_NO_FATAL_FAILURE(AddUser("newbie", "New Bie"));
  ASSERT_NO_FATAL_FAILURE(AddUser("later", "Late Comer", "administrator"));
  const std::string plain = Plain("debug");
  const std::int64_t seq = LastSeq();
  ASSERT_TRUE(Account("newbie").is_null());

  PamRun first = WithPassword(plain, "newbie", passwords_.at("newbie"));
  EXPECT_EQ(first.auth, PAM_SUCCESS) << pam_strerror(nullptr, first.auth);
  EXPECT_EQ(first.account, PAM_SUCCESS);
  json made = Account("newbie");
  ASSERT_TRUE(made.is_object()) << Accounts().dump();
  EXPECT_EQ(made.value("directory_user", false), true);
  EXPECT_EQ(made.value("full_name", ""), "New Bie");
  EXPECT_EQ(made.value("home", ""), "/home/newbie");
  EXPECT_EQ(made.value("shell", ""), "/bin/bash");
  const std::uint64_t uid = made.value("uid", std::uint64_t{0});
  EXPECT_GE(uid, 200000u);
  EXPECT_LE(uid, 2000199999u);
  ExpectHas(ServiceLog(), "Add user 'newbie'");
  // A wrong password makes nothing; the next sign-in finds the account kept.
  EXPECT_EQ(WithPassword(plain, "later", NewPassword()).auth, PAM_AUTH_ERR);
  EXPECT_TRUE(Account("later").is_null());
  ASSERT_TRUE(WaitFor([&] { return ReadFile(PipeDir() + "/vantorix-managed").find("\nnewbie\n") != kNotFound; }));
  PamRun again = WithPassword(plain, "newbie", passwords_.at("newbie"));
  EXPECT_EQ(again.auth, PAM_SUCCESS) << pam_strerror(nullptr, again.auth);
  EXPECT_EQ(Account("newbie").value("uid", std::uint64_t{0}), uid);

  // The account table unreadable: the agent cannot make later's account.
  const std::string table = ReadFile(AccountsPath());
  ASSERT_TRUE(!table.empty());
  {
    std::ofstream(AccountsPath(), std::ios::trunc) << "{";
  }
  PamRun failed = WithPassword(plain, "later", passwords_.at("later"));
  {
    std::ofstream(AccountsPath(), std::ios::trunc) << table;
  }
  EXPECT_EQ(failed.auth, PAM_AUTHINFO_UNAVAIL) << pam_strerror(nullptr, failed.auth);
  ExpectHas(ServiceLog(), "Unable to add user 'later'");
  PamRun later = WithPassword(plain, "later", passwords_.at("later"));
  EXPECT_EQ(later.auth, PAM_SUCCESS) << pam_strerror(nullptr, later.auth);
  EXPECT_EQ(Account("later").value("groups", json::array()), json::array({"Administrators"}));

  ASSERT_TRUE(Ctl({"drop"}).ok());
  const std::string host = HostName();
  EXPECT_TRUE(WaitActivity("newbie has been created on " + host + " as a normal user successfully.", seq));
  EXPECT_TRUE(WaitActivity("later has been created on " + host + " as a administrator successfully.", seq));
  EXPECT_TRUE(WaitActivity("newbie has signed in to " + host + " successfully.", seq));
}

// Names the agent never signs in are left to the modules after this one
// without asking the agent, and passwords over the limit are refused: here
// against a socket nobody serves. A module that ignores the sign-in hands
// it to pam_permit, which then succeeds.
TEST_F(PamModule, DecidesWithoutAskingTheAgent) {
  const std::string service =
      Service("orvexa-nobody", "auth [success=done ignore=ignore default=die] MODULE nodelay socket=" + PipeDir() +
                                   "/nobody\nauth required pam_permit.so\n");
  constexpr int kLeftToTheNext = PAM_SUCCESS;
  struct Case {
    std::string user;
    std::string password;
    int want;
  };
  const std::vector<Case> cases = {
      // A local guest keeps signing in through pam_unix.
      {"guest", "secret", kLeftToTheNext},
      {"VantorixAccount", "secret", kLeftToTheNext},
      {std::string("al\nice"), "secret", kLeftToTheNext},
      {std::string(300, 'a'), "secret", kLeftToTheNext},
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

// An agent that takes the connection and never answers (hung, or stopped
// with SIGSTOP): the probe's 2 s end the sign-in, however long the
// exchange's time-out.
TEST_F(PamModule, AHungAgentCostsTheProbeTimeOut) {
  const std::string path = PipeDir() + "/silent";
  UniqueFd silent = orvexa::testing::BindUnix(path, 8);
  ASSERT_TRUE(silent) << std::strerror(errno);
  const std::string service =
      Service("orvexa-silent", "auth required MODULE nodelay timeout=60 socket=" + path + "\n");
  PamRun run = WithPassword(service, "alice", "secret");
  silent.Reset();
  EXPECT_EQ(run.auth, PAM_AUTHINFO_UNAVAIL);
  EXPECT_GE(run.took, std::chrono::milliseconds(1900));
  EXPECT_LT(run.took, std::chrono::milliseconds(3000));
}

// The machine's own accounts (account backend "system") in a private mount
// namespace: the profile for pam-auth-update stacks the module before
// pam_unix; alice, a directory user with a Linux account, signs in with her
// directory password, a wrong one fails, and a local user the directory does
// not know signs in through pam_unix with the password typed once.
TEST_F(PamSystemStack, DirectoryAndLocalUsersSignInThroughTheDebianStack) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(AddLocalUser("alice", ""));
  const std::string local_password = NewPassword();
  ASSERT_NO_FATAL_FAILURE(AddLocalUser("localbob", local_password));
  ASSERT_NO_FATAL_FAILURE(Install({"--accounts", "system"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  ASSERT_NO_FATAL_FAILURE(EnableProfile());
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

  // A directory user without an account: the first sign-in has useradd make
  // it, with a uid of the agent's range, its home and no local password;
  // pam_unix's account check then finds it.
  ASSERT_NO_FATAL_FAILURE(AddUser("newbie", "New Bie"));
  PamRun newbie = WithPassword(stack, "newbie", passwords_.at("newbie"));
  EXPECT_EQ(newbie.auth, PAM_SUCCESS) << pam_strerror(nullptr, newbie.auth);
  EXPECT_EQ(newbie.account, PAM_SUCCESS) << pam_strerror(nullptr, newbie.account);
  const uid_t uid = UidOf("newbie");
  EXPECT_GE(uid, 200000u);
  EXPECT_EQ(RunTool({"/usr/bin/getent", "shadow", "newbie"}).out.substr(0, 9), "newbie:!:");
  struct stat home {};
  ASSERT_EQ(::stat("/home/newbie", &home), 0);
  EXPECT_EQ(home.st_uid, uid);
  // The kept account signs in again, though its uid lies above UID_MAX.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(PipeDir() + "/vantorix-managed").find("\nnewbie\n") != kNotFound; }));
  PamRun again = WithPassword(stack, "newbie", passwords_.at("newbie"));
  EXPECT_EQ(again.auth, PAM_SUCCESS) << pam_strerror(nullptr, again.auth);
}

}  // namespace
}  // namespace orvexa::system_test
