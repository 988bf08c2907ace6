// The whole agent keeping the machine's own accounts (account backend
// "system"): directory users whose Linux accounts were made beforehand with
// useradd get their directory full names, privileges, enabled state and
// names. Everything runs over a private copy of /etc, /home, /var/log and
// /var/mail in a mount namespace of the test's own; the machine's account
// files are compared before and after.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/user/linux/testing/private_system_root.h"
#include "lib/utils/files.h"
#include "tests/system/agent_sandbox.h"

namespace orvexa::system_test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using user::linux_accounts::testing::PrivateSystemRoot;

const char* const kMachineAccountFiles[] = {"/etc/passwd", "/etc/group", "/etc/shadow",
                                            "/etc/gshadow"};

std::map<std::string, std::string> MachineAccountFiles() {
  std::map<std::string, std::string> files;
  for (const char* path : kMachineAccountFiles) {
    auto content = utils::ReadFileToBytes(path);
    files[path] = content ? *content : "unreadable: " + content.error().Text();
  }
  return files;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
  if (!text.empty() && text.back() == sep) parts.emplace_back();
  return parts;
}

class SystemAccounts : public AgentSandbox {
 protected:
  void SetUp() override {
    machine_before_ = MachineAccountFiles();
    auto root = PrivateSystemRoot::Enter();
    if (!root) GTEST_SKIP() << "no private system root here: " << root.error().Text();
    root_view_ = std::move(*root);
    AgentSandbox::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDirectory());
  }

  void TearDown() override {
    if (root_view_ == nullptr) return;
    AgentSandbox::TearDown();
    root_view_.reset();
    // Compared without printing: the shadow files hold password hashes.
    std::map<std::string, std::string> after = MachineAccountFiles();
    for (const char* path : kMachineAccountFiles) {
      EXPECT_TRUE(machine_before_.at(path) == after.at(path)) << "the machine's " << path << " changed";
    }
  }

  // The fields of `key`'s entry in database `db` ("passwd", "group",
  // "shadow"); empty when there is none.
  std::vector<std::string> Getent(const std::string& db, const std::string& key) {
    ToolRun run = RunTool({"/usr/bin/getent", db, key});
    if (run.exit_code != 0) return {};
    std::string line = run.out.substr(0, run.out.find('\n'));
    return Split(line, ':');
  }

  std::string FullName(const std::string& user) {
    std::vector<std::string> entry = Getent("passwd", user);
    return entry.size() > 4 ? entry[4].substr(0, entry[4].find(',')) : "";
  }

  std::vector<std::string> Groups(const std::string& user) {
    ToolRun run = RunTool({"/usr/bin/id", "-nG", user});
    std::string line = run.out.substr(0, run.out.find('\n'));
    return Split(line, ' ');
  }

  // The account expiry field of the user's shadow entry ("" for none).
  std::string Expiry(const std::string& user) {
    std::vector<std::string> entry = Getent("shadow", user);
    return entry.size() > 7 ? entry[7] : "<no shadow entry>";
  }

  // A Linux account made the way an administrator would, before the agent
  // runs: a home folder, no full name.
  void AddLinuxAccount(const std::string& name) {
    ToolRun run = RunTool({"/usr/sbin/useradd", "-m", name});
    ASSERT_EQ(run.exit_code, 0) << "useradd " << name << ": " << run.err;
  }

  // Gives the account a local password (through chpasswd's standard input).
  void SetLocalPassword(const std::string& name, const std::string& password) {
    ToolRun run = RunTool({"/bin/sh", "-c", "printf '%s:%s\\n' \"$NAME\" \"$PASSWORD\" | /usr/sbin/chpasswd"},
                          {{"NAME", name}, {"PASSWORD", password}});
    ASSERT_EQ(run.exit_code, 0) << "chpasswd " << name << ": " << run.err;
  }
  // Whether the account's local password hash is locked (never printed).
  bool PasswordLocked(const std::string& user) {
    std::vector<std::string> entry = Getent("shadow", user);
    return entry.size() > 1 && entry[1].starts_with("!");
  }

  // The directory users' full names are in their Linux accounts (those the
  // account database can hold: no ':', ',', '=' or control character).
  bool UsersSynchronized() override {
    for (const auto& [name, full] : display_names_) {
      const bool fits = std::none_of(full.begin(), full.end(), [](char c) {
        return c == ':' || c == ',' || c == '=' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      });
      if (fits && FullName(name) != full) return false;
    }
    return true;
  }

  std::unique_ptr<PrivateSystemRoot> root_view_;
  std::map<std::string, std::string> machine_before_;
};

// After the approval the Linux accounts carry the directory's full names and
// privileges; a user disabled in the directory has an expired account, a
// renamed one keeps its uid and home folder under the new name.
TEST_F(SystemAccounts, DirectoryUsersReachTheMachinesOwnAccounts) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(AddUser("bob", "Bob Builder", "administrator"));
  ASSERT_NO_FATAL_FAILURE(AddUser("carol", "Carol Jones"));
  ASSERT_NO_FATAL_FAILURE(AddUser("dave", "Dave Smith"));
  for (const char* name : {"alice", "bob", "carol", "dave"}) {
    ASSERT_NO_FATAL_FAILURE(AddLinuxAccount(name));
  }
  ASSERT_NO_FATAL_FAILURE(Install({"--accounts", "system"}));
  EXPECT_EQ(ReadFile(DataFile("account_backend")), "system");
  std::vector<std::string> service = Getent("passwd", "vantorixaccount");
  ASSERT_GT(service.size(), 2u) << "the installer made no service account";
  EXPECT_LT(std::stoi(service[2]), 1000) << "the service account is a system account";
  // What the purge removes: the account and the certificate folder the
  // enrolment made; the machine's own accounts are no table of its.
  EXPECT_EQ(ReadFile(DataFile("enrolment_made")),
            "folder " + ProgramData() + "/TrustedPeople\naccount vantorixaccount\n");

  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  EXPECT_EQ(FullName("alice"), "Alice Doe");
  EXPECT_EQ(FullName("bob"), "Bob Builder");
  EXPECT_THAT(Groups("bob"), Contains("sudo"));
  EXPECT_THAT(Groups("alice"), Not(Contains("sudo")));
  EXPECT_THAT(Groups("alice"), Contains("users"));
  EXPECT_EQ(Expiry("alice"), "") << "an active user's account does not expire";

  ASSERT_TRUE(Ctl({"disable-user", "user=carol"}).ok());
  EXPECT_TRUE(WaitFor([&] { return Expiry("carol") == "1"; }))
      << "carol's account expiry is '" << Expiry("carol") << "'";
  EXPECT_EQ(Expiry("alice"), "");

  const std::vector<std::string> dave = Getent("passwd", "dave");
  ASSERT_GT(dave.size(), 5u);
  ASSERT_TRUE(Ctl({"rename-user", "user=dave", "new_username=david"}).ok());
  EXPECT_TRUE(WaitFor([&] { return !Getent("passwd", "david").empty(); }));
  std::vector<std::string> david = Getent("passwd", "david");
  ASSERT_GT(david.size(), 5u);
  EXPECT_TRUE(Getent("passwd", "dave").empty()) << "the old name is gone";
  EXPECT_EQ(david[2], dave[2]) << "the same account";
  EXPECT_EQ(david[4], dave[4]) << "the full name stays";
  EXPECT_EQ(david[5], dave[5]) << "the home folder stays";
  EXPECT_TRUE(utils::IsDirExist(david[5]));
  EXPECT_FALSE(Getent("group", "david").empty()) << "the private group is renamed with it";
  EXPECT_TRUE(Getent("group", "dave").empty());
}

// The Linux accounts of directory users sign in only through the agent: the
// agent locks their local passwords, records them for the package removal
// and lists the accounts beside its socket, and a restarted agent lists them
// again before it reaches the directory. Accounts of other names, letter
// case included, keep their local passwords.
TEST_F(SystemAccounts, DirectoryUsersAccountsAreTakenInAndListed) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(AddUser("bob", "Bob Builder"));
  for (const char* name : {"alice", "bob", "ALICE", "mallory"}) {
    ASSERT_NO_FATAL_FAILURE(AddLinuxAccount(name));
  }
  for (const char* name : {"alice", "ALICE", "mallory"}) {
    ASSERT_NO_FATAL_FAILURE(SetLocalPassword(name, NewPassword()));
  }
  ASSERT_NO_FATAL_FAILURE(Install({"--accounts", "system"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());

  const std::string managed = PipeDir() + "/vantorix-managed";
  const std::string listed = "# orvexa managed accounts 1\nalice\nbob\n";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(managed) == listed; })) << ReadFile(managed);
  EXPECT_TRUE(PasswordLocked("alice"));
  EXPECT_FALSE(PasswordLocked("ALICE")) << "ALICE is not alice";
  EXPECT_FALSE(PasswordLocked("mallory"));
  // bob had no usable password: nothing of his to give back.
  EXPECT_EQ(ReadFile(DataFile("locked_accounts")), Getent("passwd", "alice").at(2) + " alice\n");

  // Restarted while the directory is away: the list is there again.
  EXPECT_TRUE(StopAgent().ended);
  ASSERT_EQ(::unlink(managed.c_str()), 0);
  StopDirectory();
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  EXPECT_TRUE(WaitFor([&] { return ReadFile(managed) == listed; })) << ReadFile(managed);
}

// A full name the account database cannot hold ("Doe, Jane", a TAB) stays
// as the account has it, told once in the log; the privilege and the
// enabled state follow the directory all the same, with their activities.
TEST_F(SystemAccounts, AFullNameTheAccountsCannotHoldLeavesTheRestToTheDirectory) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(AddUser("jane", "Doe, Jane", "administrator"));
  ASSERT_NO_FATAL_FAILURE(AddUser("tabby", "Tabby\tCat"));
  for (const char* name : {"alice", "jane", "tabby"}) ASSERT_NO_FATAL_FAILURE(AddLinuxAccount(name));
  ASSERT_NO_FATAL_FAILURE(Install({"--accounts", "system"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  EXPECT_EQ(FullName("alice"), "Alice Doe");
  EXPECT_EQ(FullName("jane"), "");
  EXPECT_EQ(FullName("tabby"), "");
  EXPECT_THAT(Groups("jane"), Contains("sudo")) << "the privilege is applied whatever the name";
  EXPECT_THAT(Groups("tabby"), Contains("users"));

  const std::int64_t seq = LastSeq();
  ASSERT_TRUE(Ctl({"disable-user", "user=jane"}).ok());
  EXPECT_TRUE(WaitFor([&] { return Expiry("jane") == "1"; })) << "jane's expiry is '" << Expiry("jane") << "'";
  ASSERT_TRUE(Ctl({"update-user", "user=tabby", "privilege=administrator"}).ok());
  EXPECT_TRUE(WaitFor([&] {
    std::vector<std::string> groups = Groups("tabby");
    return std::find(groups.begin(), groups.end(), "sudo") != groups.end();
  }));
  ASSERT_TRUE(Ctl({"drop"}).ok());
  EXPECT_TRUE(WaitActivity("jane has been disabled", seq));
  EXPECT_TRUE(WaitActivity("tabby's privilege has been changed", seq));

  // Told once for each, however many synchronizations met the name.
  const std::string log = ServiceLog();
  for (const char* name : {"jane", "tabby"}) {
    const std::string told = std::string("The full name of '") + name + "' stays as it is";
    std::size_t times = 0;
    for (std::size_t at = 0; (at = log.find(told, at)) != std::string::npos; at += told.size()) ++times;
    EXPECT_EQ(times, 1u) << told;
  }
}

// An administrators group (the item admin_group) that the machine does not
// have is never made: the agent tells it at start-up and keeps running,
// promotions fail, the enabled state still applies, and orvexactl status
// shows it.
TEST_F(SystemAccounts, AMissingAdministratorsGroupIsToldAndNeverMade) {
  ASSERT_NO_FATAL_FAILURE(AddUser("bob", "Bob Builder", "administrator"));
  ASSERT_NO_FATAL_FAILURE(AddUser("carol", "Carol Jones"));
  for (const char* name : {"bob", "carol"}) ASSERT_NO_FATAL_FAILURE(AddLinuxAccount(name));
  ASSERT_NO_FATAL_FAILURE(Install({"--accounts", "system"}));
  ASSERT_TRUE(utils::WriteFile(DataFile("admin_group"), "wheel", 0600));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  ExpectHas(ServiceLog(), "The administrators group 'wheel' (the item admin_group) does not exist");
  EXPECT_TRUE(Getent("group", "wheel").empty()) << "the group was made";
  EXPECT_THAT(Groups("bob"), Not(Contains("wheel")));
  EXPECT_THAT(Groups("bob"), Not(Contains("sudo")));
  EXPECT_EQ(FullName("bob"), "Bob Builder");

  const std::int64_t seq = LastSeq();
  ASSERT_TRUE(Ctl({"disable-user", "user=bob"}).ok());
  EXPECT_TRUE(WaitFor([&] { return Expiry("bob") == "1"; })) << "bob's expiry is '" << Expiry("bob") << "'";
  EXPECT_TRUE(Getent("group", "wheel").empty());
  ASSERT_TRUE(Ctl({"drop"}).ok());
  EXPECT_TRUE(WaitActivity("bob has been disabled", seq)) << "the disabling that did apply has its activity";

  ToolRun status = RunTool({ORVEXACTL_BIN, "status"});
  EXPECT_THAT(status.out, ::testing::HasSubstr("Administrators group: wheel (missing: promotions to administrator fail)"))
      << status.out << status.err;
}

// A directory user renamed while a process of theirs runs: the account
// keeps its old name, signs in under it and follows the directory's other
// changes; once the process ends, the account is renamed at once.
TEST_F(SystemAccounts, ARenamedUserWithALiveProcessIsRenamedOnceItEnds) {
  ASSERT_NO_FATAL_FAILURE(AddUser("dave", "Dave Smith"));
  // A uid of its own: no other test's account may look busy through this
  // test's process.
  ToolRun made = RunTool({"/usr/sbin/useradd", "-m", "-u", "43150", "dave"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_NO_FATAL_FAILURE(Install({"--accounts", "system"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());

  const pid_t busy = ::fork();
  ASSERT_GE(busy, 0);
  if (busy == 0) {
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=43150", "--regid=43150", "--clear-groups", "/bin/sleep",
            "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return RunTool({"/usr/bin/pgrep", "-u", "43150", "sleep"}).exit_code == 0; }));

  const std::int64_t seq = LastSeq();
  ASSERT_TRUE(Ctl({"rename-user", "user=dave", "new_username=david"}).ok());
  EXPECT_TRUE(WaitForLog("The rename of 'dave' to 'david' waits for the user's processes to end"));
  EXPECT_FALSE(Getent("passwd", "dave").empty()) << "renamed under a running process";
  EXPECT_TRUE(Getent("passwd", "david").empty());
  EXPECT_EQ(SignInForKey("dave").exit_code, 0) << "the old name no longer signs in";
  ASSERT_TRUE(Ctl({"disable-user", "user=david"}).ok());
  EXPECT_TRUE(WaitFor([&] { return Expiry("dave") == "1"; })) << "a disabling waited for the rename";

  ::kill(busy, SIGKILL);
  int status = 0;
  ::waitpid(busy, &status, 0);
  EXPECT_TRUE(WaitFor([&] { return !Getent("passwd", "david").empty(); }, 10s)) << "not renamed after the end";
  EXPECT_TRUE(Getent("passwd", "dave").empty());
  EXPECT_EQ(Getent("passwd", "david").at(2), "43150");
  EXPECT_EQ(Expiry("david"), "1") << "the account lost the directory's state in the rename";
  // The uploader rests after an upload; a new connection sends at once.
  EXPECT_TRUE(WaitFor([&] {
    return Ctl({"drop"}).ok() && WaitActivity("dave has been renamed to david", seq, 3s);
  })) << "the rename's activity never went out";
}

}  // namespace
}  // namespace orvexa::system_test
