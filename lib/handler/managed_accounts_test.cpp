// The local accounts that the user handlers take in for directory users:
// exactly those the synchronization applied a directory user to.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/text.h"
#include "lib/handler/testing/test_support.h"
#include "lib/handler/user.h"
#include "lib/user/linux/system_accounts.h"
#include "lib/user/linux/testing/fake_sessions.h"
#include "lib/user/linux/testing/private_system_root.h"
#include "lib/user/managed/locked_passwords.h"
#include "lib/user/managed/managed_file.h"
#include "lib/utils/files.h"
#include "lib/utils/run_program.h"

namespace orvexa::handler {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Answer;
using testing::Ctx;
using testing::HandlerEnv;
using testing::Info;

const std::string kHeader = std::string(user::managed::kManagedFileHeader) + "\n";

protocol::UserInfos Users(std::vector<protocol::UserInfo> users, std::vector<std::string> not_found = {}) {
  protocol::UserInfos infos;
  infos.Users = std::move(users);
  infos.NotFound = std::move(not_found);
  infos.IDType = "ID";
  return infos;
}

void Handle(HandlerEnv& env, const protocol::UserInfos& infos) { User(env.MakeDeps()).Handle(Answer(infos)); }

std::optional<std::string> Content(const std::string& path) {
  auto text = utils::ReadFileToBytes(path);
  if (!text) return std::nullopt;
  return *text;
}
std::string Published(const HandlerEnv& env) {
  return Content(env.PublishFolder() + "/" + user::managed::kManagedFileName).value_or("(none)");
}

TEST(ManagedAccounts, AppliedUsersAreTakenInAndLeaveWithTheirUserOrTheirOldName) {
  HandlerEnv env;
  env.WriteTable({{"alice"}, {"bob"}, {"erin"}}, {});
  // carol has no local account; bob's account is not a directory user's.
  Handle(env, Users({Info("u1", "alice"), Info("u3", "carol"), Info("u5", "erin")}));
  EXPECT_THAT(env.Managed().Names(), ElementsAre("alice", "erin"));
  EXPECT_EQ(Published(env), kHeader + "alice\nerin\n");
  EXPECT_FALSE(utils::IsFileExist(env.Sandbox().File(user::managed::kLockedAccountsFile)))
      << "the table keeps no passwords to lock";

  // Renamed: known by the new name only.
  Handle(env, Users({Info("u1", "alice.doe", "s1", "v1", "Active", "general", 2)}));
  ASSERT_FALSE(env.AccountJson("alice.doe").is_null());
  EXPECT_THAT(env.Managed().Names(), ElementsAre("alice.doe", "erin"));
  EXPECT_EQ(Published(env), kHeader + "alice.doe\nerin\n");

  // The directory no longer knows the user.
  Handle(env, Users({}, {"u1"}));
  EXPECT_THAT(env.Managed().Names(), ElementsAre("erin"));
  EXPECT_EQ(Published(env), kHeader + "erin\n");

  // erin's account went: the synchronization prunes her and lets go of it.
  env.WriteTable({}, {});
  ASSERT_TRUE(SyncUser(false, env.MakeDeps()).has_value());
  EXPECT_THAT(env.StoredNames(), IsEmpty());
  EXPECT_THAT(env.Managed().Names(), IsEmpty());
  EXPECT_EQ(Published(env), kHeader);
}

// The same against the system backend and the real account tools, in a
// private view of the account files. Skipped where that view cannot be made.
class ManagedSystemAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = user::linux_accounts::testing::PrivateSystemRoot::Enter();
    if (!root) GTEST_SKIP() << "no private view of the account files: " << root.error().Text();
    root_ = std::move(*root);
    env_ = std::make_unique<HandlerEnv>();
    env_->SetLayer(std::make_shared<user::linux_accounts::SystemAccounts>(
        user::linux_accounts::SystemAccountsOptions{},
        std::make_shared<user::linux_accounts::testing::FakeSessions>()));
  }
  static std::string Out(const std::vector<std::string>& argv, const std::string& input = "") {
    utils::ProgramRun run;
    run.argv = argv;
    run.input = input;
    auto out = utils::RunProgram(run);
    EXPECT_TRUE(out && out->Succeeded()) << argv[0];
    return out ? std::string(TrimSpace(out->out)) : std::string();
  }
  static std::string Field(const std::string& db, const std::string& name, int field) {
    std::string line = Out({"getent", db, name});
    for (int i = 0; i < field; ++i) line.erase(0, line.find(':') + 1);
    return line.substr(0, line.find(':'));
  }
  // The password hash: compared, never printed.
  static std::string Hash(const std::string& name) { return Field("shadow", name, 1); }

  std::unique_ptr<user::linux_accounts::testing::PrivateSystemRoot> root_;
  std::unique_ptr<HandlerEnv> env_;
};

TEST_F(ManagedSystemAccountsTest, TheDirectoryUsersAccountIsTakenInAndItsNamesakeInAnotherCaseIsNot) {
  Out({"useradd", "alice"});
  Out({"useradd", "ALICE"});
  const std::string passwords = "alice:directory side\nALICE:local side\n";
  Out({"chpasswd"}, passwords);
  const std::string alice = Hash("alice");
  const std::string local = Hash("ALICE");
  ASSERT_TRUE(alice.starts_with("$") && local.starts_with("$"));

  Handle(*env_, Users({Info("u1", "alice")}));

  EXPECT_TRUE(Hash("alice") == "!" + alice) << "alice's local password is locked";
  EXPECT_TRUE(Hash("ALICE") == local) << "ALICE's is not";
  EXPECT_THAT(env_->Managed().Names(), ElementsAre("alice"));
  EXPECT_EQ(Published(*env_), kHeader + "alice\n");
  const std::string locked = env_->Sandbox().File(user::managed::kLockedAccountsFile);
  EXPECT_EQ(Content(locked), Field("passwd", "alice", 2) + " alice\n");

  // The next synchronization of the same user changes nothing: no tool
  // runs, no file is written.
  auto shadow = utils::StampOf("/etc/shadow");
  auto published = utils::StampOf(env_->PublishFolder() + "/" + user::managed::kManagedFileName);
  Handle(*env_, Users({Info("u1", "alice")}));
  EXPECT_TRUE(utils::StampOf("/etc/shadow").value() == shadow.value());
  EXPECT_TRUE(utils::StampOf(env_->PublishFolder() + "/" + user::managed::kManagedFileName).value() ==
              published.value());
  EXPECT_EQ(Content(locked), Field("passwd", "alice", 2) + " alice\n");
  EXPECT_TRUE(Hash("ALICE") == local);
}

}  // namespace
}  // namespace orvexa::handler
