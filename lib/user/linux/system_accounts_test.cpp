// The system backend against the real account tools, in a private view of
// the machine's account files (a mount namespace of the test's own). Skipped
// where that view cannot be made (not root, no namespaces).
#include "lib/user/linux/system_accounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/text.h"
#include "lib/logger/testing/log_capture.h"
#include "lib/user/linux/testing/fake_sessions.h"
#include "lib/user/linux/testing/private_system_root.h"
#include "lib/user/platform/user_platform.h"
#include "lib/utils/run_program.h"

namespace orvexa::user::linux_accounts {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class SystemAccountsTest : public ::testing::Test {
 protected:
  // The private root must be in place before any test adds an account, or useradd would change the
  // machine's own files. The skip returns from here with accounts_ still null; gtest then leaves
  // the test body out.
  void SetUp() override {
    auto root = testing::PrivateSystemRoot::Enter();
    if (!root) GTEST_SKIP() << "no private view of the account files: " << root.error().Text();
    root_ = std::move(*root);
    sessions_ = std::make_shared<testing::FakeSessions>();
    accounts_ = std::make_unique<SystemAccounts>(SystemAccountsOptions{}, sessions_);
  }

  // Runs a program; its outcome (an exit status of -1 when it did not run).
  static utils::ProgramOutcome Run(const std::vector<std::string>& argv) {
    utils::ProgramRun run;
    run.argv = argv;
    auto out = utils::RunProgram(run);
    if (out) return *out;
    utils::ProgramOutcome failed;
    failed.err = out.error().Text();
    return failed;
  }
  // Runs a program that must succeed; its output without surrounding space.
  static std::string Out(const std::vector<std::string>& argv) {
    utils::ProgramOutcome out = Run(argv);
    EXPECT_TRUE(out.Succeeded()) << argv[0] << ": " << out.Describe();
    return std::string(TrimSpace(out.out));
  }
  static void UserAdd(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"useradd", "--create-home"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(name);
    Out(argv);
  }
  // Field `field` (0-based) of the account's line in `db` ("passwd" or
  // "shadow"); "" when there is no such account.
  static std::string Field(const std::string& db, const std::string& name, int field) {
    utils::ProgramOutcome out = Run({"getent", db, name});
    if (!out.Succeeded()) return "";
    std::string line(TrimSpace(out.out));
    for (int i = 0; i < field; ++i) line.erase(0, line.find(':') + 1);
    return line.substr(0, line.find(':'));
  }
  static bool HasUser(const std::string& name) { return Run({"getent", "passwd", name}).Succeeded(); }
  // Gives the account a password through chpasswd's standard input.
  static void SetPassword(const std::string& name, const std::string& password) {
    const std::string line = name + ":" + password + "\n";
    utils::ProgramRun run;
    run.argv = {"chpasswd"};
    run.input = line;
    auto out = utils::RunProgram(run);
    ASSERT_TRUE(out && out->Succeeded()) << "chpasswd " << name;
  }
  // The account's password hash (a secret: tests compare it, never print it).
  static std::string Hash(const std::string& name) { return Field("shadow", name, 1); }
  static std::string Groups(const std::string& name) { return Out({"id", "-nG", name}); }
  // A layer whose tools are looked up in an empty folder: every tool run
  // fails, so an operation that succeeds through it ran none.
  std::unique_ptr<SystemAccounts> WithoutTools() {
    std::filesystem::create_directories(root_->Folder() + "/no-tools");
    SystemAccountsOptions o;
    o.tool_path = root_->Folder() + "/no-tools";
    return std::make_unique<SystemAccounts>(o, sessions_);
  }

  // Members are destroyed in reverse order, so the layer goes first and the account files stay
  // private until nothing here can use them.
  std::unique_ptr<testing::PrivateSystemRoot> root_;
  // Shared by every layer a test builds, so sessions added here are visible through all of them.
  std::shared_ptr<testing::FakeSessions> sessions_;
  std::unique_ptr<SystemAccounts> accounts_;
};

TEST_F(SystemAccountsTest, ListsTheRegularUsersOnlyAndFindsThemByTheirExactName) {
  UserAdd("alice");
  UserAdd("Bob");
  Out({"useradd", "--system", "svc"});
  auto names = accounts_->List();
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_THAT(*names, ElementsAre("alice", "Bob"));  // no root, no svc, no nobody
  for (const char* name : {"alice", "Bob"}) {
    auto exists = accounts_->IsExists(name);
    ASSERT_TRUE(exists) << exists.error().Text();
    EXPECT_TRUE(*exists) << name;
  }
  // The system tells names apart by letter case, and so does the backend.
  for (const char* name : {"ALICE", "bob", "root", "svc", "nobody", "carol"}) {
    EXPECT_FALSE(*accounts_->IsExists(name)) << name;
  }
  EXPECT_TRUE(accounts_->SameUsername("alice", "alice"));
  EXPECT_FALSE(accounts_->SameUsername("alice", "ALICE"));
  EXPECT_EQ(accounts_->NameKey("Bob"), "Bob");
  // Access lists may name any account, the agent's own system account too.
  EXPECT_EQ(*accounts_->LookupAccountSid("svc"), static_cast<std::uint32_t>(std::stoul(Field("passwd", "svc", 2))));
  EXPECT_FALSE(accounts_->LookupAccountSid("carol"));
}

TEST_F(SystemAccountsTest, UidRangeComesFromLoginDefs) {
  UserAdd("alice");
  // The line is added after the layer was built, so the range has to be read later than
  // construction. It must also win over an earlier UID_MIN in the copied file. The leading newline
  // keeps it apart from a last line that has no end.
  std::ofstream("/etc/login.defs", std::ios::app) << "\nUID_MIN 1001\n";
  auto names = accounts_->List();
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, IsEmpty()) << "alice has uid 1000, below UID_MIN now";
}

TEST_F(SystemAccountsTest, FullNameIsTheFirstGecosFieldAndOnlyARealChangeRunsATool) {
  UserAdd("alice", {"--comment", "Old Name,Room 4,555-1234"});
  ASSERT_TRUE(accounts_->SetDisplayName("alice", "Alice Doe"));
  EXPECT_EQ(Field("passwd", "alice", 4), "Alice Doe,Room 4,555-1234");
  EXPECT_EQ(*accounts_->GetDisplayName("alice"), "Alice Doe");
  EXPECT_TRUE(WithoutTools()->SetDisplayName("alice", "Alice Doe"));
  // Another program's change is seen at the next operation.
  Out({"usermod", "--comment", "Changed Elsewhere,Room 4,555-1234", "alice"});
  EXPECT_EQ(*accounts_->GetDisplayName("alice"), "Changed Elsewhere");
  ASSERT_TRUE(accounts_->SetDisplayName("alice", "Alice Doe"));

  auto refused = accounts_->SetDisplayName("alice", "Doe, Alice");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("cannot be stored in the account database"));
  EXPECT_EQ(Field("passwd", "alice", 4), "Alice Doe,Room 4,555-1234");
  auto missing = accounts_->SetDisplayName("carol", "Carol");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "SetDisplayName procNetUserSetInfo.Call failed, 2221");
}

TEST_F(SystemAccountsTest, DisabledIsAnExpiryInThePastAndEnabledIsNoExpiry) {
  UserAdd("alice");
  EXPECT_TRUE(*accounts_->GetEnabled("alice"));
  ASSERT_TRUE(accounts_->SetEnabled("alice", false));
  // Field 7 of a shadow line is the expiry in days since 1 January 1970, so "1" is 2 January 1970,
  // long past. An empty field means the account never expires.
  EXPECT_EQ(Field("shadow", "alice", 7), "1");
  EXPECT_FALSE(*accounts_->GetEnabled("alice"));
  EXPECT_TRUE(WithoutTools()->SetEnabled("alice", false));
  ASSERT_TRUE(accounts_->SetEnabled("alice", true));
  EXPECT_EQ(Field("shadow", "alice", 7), "");
  Out({"usermod", "--expiredate", "1", "alice"});
  EXPECT_FALSE(*accounts_->GetEnabled("alice")) << "another program's change is seen";
  ASSERT_TRUE(accounts_->SetEnabled("alice", true));
  EXPECT_TRUE(*accounts_->GetEnabled("alice"));
  // An expiry the administrator set for later leaves the account enabled.
  Out({"usermod", "--expiredate", "2999-01-01", "alice"});
  EXPECT_TRUE(*accounts_->GetEnabled("alice"));
  // The account already counts as enabled, so no tool runs and the administrator's date is not
  // wiped.
  EXPECT_TRUE(WithoutTools()->SetEnabled("alice", true));
}

TEST_F(SystemAccountsTest, PrivilegeIsMembershipOfTheAdministratorsGroupOrOfUsers) {
  UserAdd("alice");
  ASSERT_TRUE(accounts_->SetPrivilege("alice", "administrator"));
  EXPECT_EQ(Groups("alice"), "alice sudo");
  EXPECT_EQ(*accounts_->GetPrivilege("alice"), "administrator");
  EXPECT_TRUE(*accounts_->IsUserInAdminGroup("alice"));
  EXPECT_TRUE(WithoutTools()->SetPrivilege("alice", "administrator"));
  for (const char* word : {"general", "sudo", "local_admin", "general"}) {
    ASSERT_TRUE(accounts_->SetPrivilege("alice", word)) << word;
    EXPECT_EQ(Groups("alice"), "alice users") << word;
    EXPECT_EQ(*accounts_->GetPrivilege("alice"), "general") << word;
  }

  // An administrators' group the machine does not have is never made: a
  // promotion fails naming the item and the group, and a disabling in the
  // same change still applies; a demotion leaves it as ever.
  SystemAccountsOptions wheel;
  wheel.admin_group = "wheel";
  SystemAccounts other(wheel, sessions_);
  auto missing = other.CheckAdminGroup();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrAdminGroupMissing));
  EXPECT_THAT(missing.error().Text(), HasSubstr("'wheel' (the item admin_group) does not exist"));
  UserCtx promote;
  promote.Username = "alice";
  promote.Privilege = "administrator";
  promote.UserStatus = "Disabled";
  auto promoted = other.Modify(promote);
  ASSERT_FALSE(promoted);
  EXPECT_TRUE(Is(promoted.error(), ErrAdminGroupMissing)) << promoted.error().Text();
  EXPECT_FALSE(Run({"getent", "group", "wheel"}).Succeeded()) << "no group is made";
  EXPECT_FALSE(*other.GetEnabled("alice")) << "the enabled state follows all the same";
  EXPECT_TRUE(other.SetPrivilege("alice", "general"));
  EXPECT_EQ(Groups("alice"), "alice users");
  EXPECT_TRUE(accounts_->CheckAdminGroup());
}

TEST_F(SystemAccountsTest, ModifyAppliesTheRecordAndNeverTouchesSystemAccounts) {
  UserAdd("alice");
  UserCtx ctx;
  ctx.Username = "alice";
  ctx.DisplayName = "Alice Doe";
  ctx.Privilege = "administrator";
  ctx.UserStatus = "Disabled";
  ASSERT_TRUE(accounts_->Modify(ctx));
  EXPECT_EQ(Field("passwd", "alice", 4), "Alice Doe");
  EXPECT_EQ(Groups("alice"), "alice sudo");
  EXPECT_EQ(Field("shadow", "alice", 7), "1");

  // A full name the database cannot hold (a comma, a TAB) stays as the
  // account has it, told once; the rest of the record reaches the account
  // every time, and the change is no failure.
  struct Unfit {
    const char* full_name;
    const char* privilege;
    const char* status;
    const char* groups;
    const char* expiry;
  } unfit[] = {
      {"Doe, Alice", "general", "Active", "alice users", ""},
      {"Alice\tDoe", "administrator", "Disabled", "alice sudo", "1"},
      {"Alice\tDoe", "general", "Active", "alice users", ""},
  };
  logger::testing::LogCapture captured("lib_user_platform");
  for (const Unfit& u : unfit) {
    SCOPED_TRACE(u.full_name);
    ctx.DisplayName = u.full_name;
    ctx.Privilege = u.privilege;
    ctx.UserStatus = u.status;
    auto applied = accounts_->Modify(ctx);
    EXPECT_TRUE(applied) << applied.error().Text();
    EXPECT_EQ(Field("passwd", "alice", 4), "Alice Doe");
    EXPECT_EQ(Groups("alice"), u.groups);
    EXPECT_EQ(Field("shadow", "alice", 7), u.expiry);
  }
  const std::string told = captured.Text();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = told.find("stays as it is", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u) << "once for each full name, not at every synchronization:\n" << told;

  std::string root_line = Out({"getent", "passwd", "root"});
  ctx.Username = "root";
  auto refused = accounts_->Modify(ctx);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("'root' is a system account"));
  EXPECT_EQ(Out({"getent", "passwd", "root"}), root_line);
  EXPECT_FALSE(accounts_->SetEnabled("daemon", false));
  EXPECT_EQ(Field("shadow", "daemon", 7), "");
}

TEST_F(SystemAccountsTest, CreateMakesTheDirectorysNameByteForByteWithHomeShellFullNameAndPassword) {
  UserCtx ctx;
  ctx.Username = "Dave.Smith";
  ctx.DisplayName = "Dave Smith";
  ctx.Privilege = "administrator";
  ctx.UserStatus = "Disabled";
  ASSERT_TRUE(accounts_->Create(ctx, "pa:ss word"));
  EXPECT_FALSE(HasUser("dave.smith"));
  EXPECT_EQ(Field("passwd", "Dave.Smith", 4), "Dave Smith");
  EXPECT_EQ(Field("passwd", "Dave.Smith", 5), "/home/Dave.Smith");
  EXPECT_EQ(Field("passwd", "Dave.Smith", 6), "/bin/bash");
  EXPECT_TRUE(std::filesystem::is_directory("/home/Dave.Smith"));
  EXPECT_TRUE(Field("shadow", "Dave.Smith", 1).starts_with("$")) << "a password hash is set";
  EXPECT_EQ(Groups("Dave.Smith"), "Dave.Smith sudo");
  EXPECT_TRUE(*accounts_->GetEnabled("Dave.Smith")) << "a new account starts enabled";

  auto again = accounts_->Create(ctx, "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Unable to process: status=2224 error=0");
  // Another letter case is another account.
  ctx.Username = "dave.smith";
  ASSERT_TRUE(accounts_->Create(ctx, "x"));
  EXPECT_EQ(Field("passwd", "dave.smith", 5), "/home/dave.smith");
  EXPECT_EQ(Field("passwd", "Dave.Smith", 5), "/home/Dave.Smith");
  ctx.Username = "new user";
  auto bad = accounts_->Create(ctx, "x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("cannot be a user name on this system"));
  EXPECT_FALSE(HasUser("new user"));
  ctx.Username = "eve";
  EXPECT_FALSE(accounts_->Create(ctx, "two\nlines"));
  EXPECT_FALSE(HasUser("eve"));
}

// A directory user's account: the record's uid and gid (the private group
// made for it unless a group has that gid), useradd's locked password, the
// home made; it is a regular account though its uid is above UID_MAX.
TEST_F(SystemAccountsTest, CreateWithoutAPasswordTakesTheRecordsIdsAndLocksThePassword) {
  Out({"groupadd", "--gid", "300500", "shared"});
  struct Case {
    std::string name;
    std::int64_t uid, gid;
    std::string want_gid, want_group;
  };
  const std::vector<Case> cases = {
      {"Dave.Smith", 200123, 200123, "200123", "Dave.Smith"},
      {"erin", 200200, 0, "200200", "erin"},
      {"frank", 200300, 300500, "300500", "shared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserCtx ctx{.Username = c.name, .DisplayName = "Full " + c.name, .UID = c.uid, .GID = c.gid,
                .Privilege = "general"};
    ASSERT_TRUE(accounts_->Create(ctx, "")) << c.name;
    EXPECT_EQ(Field("passwd", c.name, 2), std::to_string(c.uid));
    EXPECT_EQ(Field("passwd", c.name, 3), c.want_gid);
    EXPECT_EQ(Field("passwd", c.name, 4), "Full " + c.name);
    EXPECT_EQ(Field("passwd", c.name, 6), "/bin/bash");
    EXPECT_EQ(Out({"id", "-gn", c.name}), c.want_group);
    EXPECT_EQ(Hash(c.name), "!") << "no usable local password";
    EXPECT_TRUE(std::filesystem::is_directory("/home/" + c.name));
    EXPECT_EQ(Out({"stat", "-c", "%u", "/home/" + c.name}), std::to_string(c.uid));
    EXPECT_TRUE(*accounts_->IsExists(c.name));
    EXPECT_TRUE(*accounts_->GetEnabled(c.name));
  }
  EXPECT_FALSE(HasUser("dave.smith"));
  EXPECT_THAT(*accounts_->List(), ElementsAre("Dave.Smith", "erin", "frank"));
  UserCtx admin{.Username = "gina", .UID = 200400, .GID = 200400, .Privilege = "administrator"};
  ASSERT_TRUE(accounts_->Create(admin, ""));
  EXPECT_EQ(Groups("gina"), "gina sudo");

  // A uid another account holds: nothing is left behind, not even the group.
  UserCtx taken{.Username = "hank", .UID = 200123, .GID = 200999};
  auto refused = accounts_->Create(taken, "");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("useradd failed"));
  EXPECT_FALSE(HasUser("hank"));
  EXPECT_FALSE(Run({"getent", "group", "hank"}).Succeeded());
  EXPECT_FALSE(Run({"getent", "group", "200999"}).Succeeded());
  for (std::int64_t bad : {std::int64_t{-5}, std::int64_t{4294967295}}) {
    EXPECT_FALSE(accounts_->Create(UserCtx{.Username = "hank", .UID = bad}, "")) << bad;
  }
  // A full name the account database cannot hold: the account is made
  // without one.
  ASSERT_TRUE(accounts_->Create(UserCtx{.Username = "jane", .DisplayName = "Doe, Jane", .UID = 200500}, ""));
  EXPECT_EQ(Field("passwd", "jane", 4), "");
  EXPECT_EQ(Field("passwd", "jane", 5), "/home/jane");
  // Without ids useradd chooses them, still without a usable password.
  ASSERT_TRUE(accounts_->Create(UserCtx{.Username = "ivy"}, ""));
  EXPECT_EQ(Hash("ivy"), "!");
  EXPECT_LT(std::stoul(Field("passwd", "ivy", 2)), 60000u);
}

TEST_F(SystemAccountsTest, RenameKeepsTheHomeAndTakesThePrivateGroupAlong) {
  UserAdd("alice");
  EXPECT_FALSE(accounts_->Rename("ALICE", "alice.doe")) << "no account has that name";
  ASSERT_TRUE(accounts_->Rename("alice", "alice.doe"));
  EXPECT_FALSE(HasUser("alice"));
  EXPECT_EQ(Field("passwd", "alice.doe", 5), "/home/alice");
  EXPECT_EQ(Groups("alice.doe"), "alice.doe");
  // Only the letter case changes.
  ASSERT_TRUE(accounts_->Rename("alice.doe", "Alice.Doe"));
  EXPECT_TRUE(HasUser("Alice.Doe"));

  auto bad = accounts_->Rename("Alice.Doe", "alice/doe");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("cannot be a user name on this system"));
  EXPECT_TRUE(HasUser("Alice.Doe"));
  auto missing = accounts_->Rename("carol", "dave");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Rename procNetUserSetInfo.Call failed, 2221");
}

TEST_F(SystemAccountsTest, ForceRenameMovesTheHolderAsideButNeverASystemAccount) {
  UserAdd("alice");
  UserAdd("bob");
  UserAdd("bob-1");
  auto taken = accounts_->Rename("alice", "bob");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), platform::ErrorRenameUserToExisting));
  ASSERT_TRUE(accounts_->ForceRename("alice", "bob", "%s-%d", 999));
  EXPECT_EQ(Field("passwd", "bob", 5), "/home/alice");
  EXPECT_EQ(Field("passwd", "bob-2", 5), "/home/bob");
  EXPECT_EQ(Field("passwd", "bob-1", 5), "/home/bob-1");

  std::string root_line = Out({"getent", "passwd", "root"});
  auto refused = accounts_->ForceRename("bob", "root", "%s-%d", 999);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("'root' is a system account"));
  EXPECT_EQ(Out({"getent", "passwd", "root"}), root_line);
  EXPECT_TRUE(HasUser("bob"));
}

TEST_F(SystemAccountsTest, LogoutEndsTheSessionsThroughLogind) {
  UserAdd("alice");
  uid_t uid = static_cast<uid_t>(std::stoul(Field("passwd", "alice", 2)));
  ASSERT_TRUE(accounts_->Logout("alice"));
  EXPECT_THAT(sessions_->Terminated(), IsEmpty()) << "no session, nothing to end";
  sessions_->Add(uid, "c1");
  sessions_->Add(uid, "c2");
  ASSERT_TRUE(accounts_->Logout("alice"));
  EXPECT_THAT(sessions_->Terminated(), ElementsAre(uid));
  sessions_->Add(uid, "c3");
  sessions_->FailTerminate(Error("logind is not running"));
  auto failed = accounts_->Logout("alice");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "Logout user failed (logind is not running)");
}

TEST_F(SystemAccountsTest, LockLocalPasswordLocksAUsableHashOnceAndLeavesALockedOne) {
  UserAdd("alice");
  SetPassword("alice", "local secret");
  const std::string usable = Hash("alice");
  ASSERT_TRUE(usable.starts_with("$")) << "a usable hash to begin with";

  auto locked = accounts_->LockLocalPassword("alice");
  ASSERT_TRUE(locked) << locked.error().Text();
  EXPECT_TRUE(*locked) << "this call locked it";
  EXPECT_TRUE(Hash("alice") == "!" + usable) << "usermod --lock put '!' before the same hash";
  EXPECT_TRUE(*accounts_->GetEnabled("alice")) << "locking is not disabling";
  // Locked once: later calls find nothing to lock and run no tool.
  EXPECT_FALSE(*accounts_->LockLocalPassword("alice"));
  auto again = WithoutTools()->LockLocalPassword("alice");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(*again);
  EXPECT_TRUE(Hash("alice") == "!" + usable);

  // Given back by another program, it is locked again at the next call.
  Out({"usermod", "--unlock", "alice"});
  EXPECT_TRUE(*accounts_->LockLocalPassword("alice"));
  EXPECT_TRUE(Hash("alice") == "!" + usable);

  // No password (useradd's "!") and a "*" hash: nothing to lock.
  UserAdd("bob");
  UserAdd("carol");
  Out({"usermod", "--password", "*", "carol"});
  for (const char* name : {"bob", "carol"}) {
    const std::string before = Hash(name);
    auto r = WithoutTools()->LockLocalPassword(name);
    ASSERT_TRUE(r) << name << ": " << r.error().Text();
    EXPECT_FALSE(*r) << name;
    EXPECT_TRUE(Hash(name) == before) << name;
  }
  // An empty field opens the account without any password: locked too.
  UserAdd("dave");
  Out({"passwd", "--delete", "dave"});
  EXPECT_TRUE(*accounts_->LockLocalPassword("dave"));
  EXPECT_TRUE(Hash("dave") == "!");
}

TEST_F(SystemAccountsTest, LockLocalPasswordRefusesSystemAccountsAndMissingOnes) {
  Out({"useradd", "--system", "svc"});
  SetPassword("svc", "local secret");
  SetPassword("root", "root secret");
  const std::string svc = Hash("svc");
  const std::string root = Hash("root");
  for (const char* name : {"svc", "root"}) {
    auto refused = accounts_->LockLocalPassword(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_THAT(refused.error().Text(), HasSubstr("is a system account")) << name;
  }
  EXPECT_TRUE(Hash("svc") == svc);
  EXPECT_TRUE(Hash("root") == root);
  auto missing = accounts_->LockLocalPassword("carol");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "unable to lock the local password, 2221");
}

TEST_F(SystemAccountsTest, NamesThatDifferInLetterCaseAreTwoAccounts) {
  UserAdd("alice", {"--comment", "Directory Alice"});
  UserAdd("ALICE", {"--comment", "Local Alice"});
  SetPassword("alice", "directory side");
  SetPassword("ALICE", "local side");
  const std::string local_line = Out({"getent", "passwd", "ALICE"});
  const std::string local_hash = Hash("ALICE");
  const std::string local_groups = Groups("ALICE");

  UserCtx ctx;
  ctx.Username = "alice";
  ctx.DisplayName = "Alice Doe";
  ctx.Privilege = "administrator";
  ctx.UserStatus = "Disabled";
  ASSERT_TRUE(accounts_->Modify(ctx));
  EXPECT_TRUE(*accounts_->LockLocalPassword("alice"));
  EXPECT_EQ(Field("passwd", "alice", 4), "Alice Doe");
  EXPECT_EQ(Groups("alice"), "alice sudo");
  EXPECT_FALSE(*accounts_->GetEnabled("alice"));
  // ALICE is none of it.
  EXPECT_EQ(*accounts_->GetDisplayName("ALICE"), "Local Alice");
  EXPECT_EQ(*accounts_->GetPrivilege("ALICE"), "general");
  EXPECT_TRUE(*accounts_->GetEnabled("ALICE"));
  EXPECT_EQ(Out({"getent", "passwd", "ALICE"}), local_line);
  EXPECT_EQ(Groups("ALICE"), local_groups);
  EXPECT_TRUE(Hash("ALICE") == local_hash) << "ALICE's password is not locked";

  // A rename of one never moves the other aside.
  ASSERT_TRUE(accounts_->Rename("alice", "alice.doe"));
  EXPECT_FALSE(HasUser("alice"));
  EXPECT_EQ(Out({"getent", "passwd", "ALICE"}), local_line);
  ASSERT_TRUE(accounts_->ForceRename("alice.doe", "alice", "%s-%d", 999));
  EXPECT_EQ(Field("passwd", "alice", 5), "/home/alice");
  EXPECT_EQ(Out({"getent", "passwd", "ALICE"}), local_line);
  EXPECT_FALSE(HasUser("ALICE-1"));
  EXPECT_TRUE(Hash("ALICE") == local_hash);
  EXPECT_THAT(*accounts_->List(), UnorderedElementsAre("alice", "ALICE"));
}

TEST_F(SystemAccountsTest, AToolThatFailsOrHangsIsTheCallersError) {
  UserAdd("alice");
  // Another program holds the account files' lock, as the tools take it.
  std::ofstream("/etc/passwd.lock") << ::getpid();
  // The lock names this test's own process, which is alive, so the tools cannot discard it as
  // stale.
  auto locked = accounts_->SetDisplayName("alice", "Alice");
  std::filesystem::remove("/etc/passwd.lock");
  ASSERT_FALSE(locked);
  EXPECT_THAT(locked.error().Text(), HasSubstr("usermod failed (exit status"));
  EXPECT_THAT(locked.error().Text(), HasSubstr("/etc/passwd"));
  EXPECT_EQ(Field("passwd", "alice", 4), "");

  std::string slow = root_->Folder() + "/slow-tools";
  std::filesystem::create_directories(slow);
  // exec puts sleep in the shell's place, so stopping the tool's process stops the sleep as well
  // and leaves no child running.
  std::ofstream(slow + "/usermod") << "#!/bin/sh\nexec sleep 30\n";
  std::filesystem::permissions(slow + "/usermod", std::filesystem::perms::owner_all);
  SystemAccountsOptions o;
  // The slow folder comes first, so its usermod hides the real one while the other tools are still
  // found.
  o.tool_path = slow + ":/usr/bin:/bin";
  o.tool_timeout = 200ms;
  SystemAccounts hanging(o, sessions_);
  auto r = hanging.SetDisplayName("alice", "Alice");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("'usermod' did not end within 200ms and was stopped"));
  EXPECT_EQ(Field("passwd", "alice", 4), "");
}
}  // namespace
}  // namespace orvexa::user::linux_accounts
