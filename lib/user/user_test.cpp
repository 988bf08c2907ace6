/*
 * Exercises the plain account functions over the default layer and over an installed MemoryUser,
 * then MemoryUser directly. The direct tests cover injected failures, rename conflicts, repeated
 * logouts and an unreadable table. The process-wide instance is shared by the tests in this
 * program, so those that replace it also reset it.
 */
#include "lib/user/user.h"

#include <gtest/gtest.h>

#include "lib/user/testing/memory_user.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::user {
namespace {

TEST(UserInstanceTest, DefaultIsTheMachineTable) {
  orvexa::testing::DataFolderSandbox sandbox;
  // Drops a layer left by earlier code, so that the first call below builds a new one with the
  // sandbox in place.
  SetInstanceForTest(nullptr);
  ASSERT_TRUE(utils::WriteFile(sandbox.ProgramData() + "/local-accounts.json",
                               R"({"accounts": [{"name": "Administrator", "enabled": true,
                                   "groups": ["Administrators"]}]})"));
  EXPECT_EQ(*List(), std::vector<std::string>{"Administrator"});
  EXPECT_TRUE(*IsUserInAdminGroup("administrator"));
  ASSERT_TRUE(SetEnabled("Administrator", false));
  EXPECT_FALSE(*GetEnabled("Administrator"));
  EXPECT_TRUE(SameUsername("ADMINISTRATOR", "administrator"));
  SetInstanceForTest(nullptr);
}

TEST(UserInstanceTest, TestsCanReplaceIt) {
  auto mem = std::make_shared<MemoryUser>();
  mem->AddAccount("alice");
  ScopedInstanceForTest scoped(mem);
  EXPECT_TRUE(*IsExists("Alice"));
  EXPECT_EQ(*GetPrivilege("alice"), "general");
  ASSERT_TRUE(Modify(UserCtx{.Username = "alice", .Privilege = "administrator"}));
  EXPECT_TRUE(*IsUserInAdminGroup("alice"));
  ASSERT_TRUE(CleanupUserSetting("alice"));
  // Nested calls are logged after their caller: Modify is followed by its three steps, and
  // IsUserInAdminGroup by GetPrivilege. The unset display name still produces a call with an empty
  // argument, and the unset status enables the account.
  EXPECT_EQ(mem->Calls(),
            (std::vector<std::string>{"IsExists(Alice)", "GetPrivilege(alice)", "Modify(alice)",
                                      "SetDisplayName(alice, )", "SetPrivilege(alice, administrator)",
                                      "SetEnabled(alice, true)", "IsUserInAdminGroup(alice)",
                                      "GetPrivilege(alice)", "CleanupUserSetting(alice)"}));
}

TEST(MemoryUserTest, ModifyStopsAtTheFirstFailureAndKeepsEarlierSteps) {
  MemoryUser mem;
  mem.AddAccount("alice", true, {"Users"}, "Old");
  // Spelled in capitals to show that failures match names by case folding. The steps run in the
  // order display name, privilege, enabled, so this one breaks the sequence in the middle.
  mem.FailOn("SetPrivilege", "ALICE", MakeError("boom"));
  auto r = mem.Modify(UserCtx{.Username = "alice", .DisplayName = "New", .UserStatus = "Disabled",
                              .Privilege = "administrator"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "boom");
  const platform::LocalAccount a = mem.Table().accounts[0];
  EXPECT_EQ(a.full_name, "New");   // made before the failure: stays
  EXPECT_TRUE(a.enabled);          // after the failure: not reached
  EXPECT_EQ(a.groups, std::vector<std::string>{"Users"});
}

TEST(MemoryUserTest, ForceRenameWithEveryCandidateTaken) {
  MemoryUser mem;
  mem.AddAccount("from");
  mem.AddAccount("to");
  // The capitals matter: "TO-1" must count as taking the candidate "to-1". With these, all 999
  // candidates are occupied.
  for (int i = 1; i <= 999; ++i) mem.AddAccount("TO-" + std::to_string(i));
  auto r = mem.ForceRename("from", "to", "%s-%d", 999);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorRenameUserToExisting));
  EXPECT_EQ(mem.Table().accounts[0].name, "from");
  EXPECT_EQ(mem.Table().accounts[1].name, "to");
  // One free candidate at the end of the range is found.
  ASSERT_TRUE(mem.MemoryStore().Update([](platform::AccountTable& t) -> Result<bool> {
    // Removes the last account added, "TO-999". The search then has to reach number 999, move the
    // holder of "to" there and give "to" to the first account.
    t.accounts.pop_back();
    return true;
  }));
  ASSERT_TRUE(mem.ForceRename("from", "to", "%s-%d", 999));
  EXPECT_EQ(mem.Table().accounts[0].name, "to");
  EXPECT_EQ(mem.Table().accounts[1].name, "to-999");
}

TEST(MemoryUserTest, AlreadyLogoutOnRequest) {
  MemoryUser mem;
  mem.AddAccount("alice");
  mem.AddSession(4, "alice");
  mem.SetReportAlreadyLogout(true);
  // This logout ends the only session, so the second one finds none.
  ASSERT_TRUE(mem.Logout("ALICE"));
  auto again = mem.Logout("alice");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrorAlreadyLogout));
  EXPECT_EQ(again.error().Text(), "user is already logged-out");
}

TEST(MemoryUserTest, UnreadableTableFails) {
  MemoryUser mem;
  mem.AddAccount("alice");
  mem.MemoryStore().SetReadError(MakeError("table gone"));
  EXPECT_FALSE(mem.List());
  EXPECT_FALSE(mem.SetEnabled("alice", false));
  // The read error is lifted before the table is inspected; the account is still enabled, so the
  // failed SetEnabled changed nothing.
  mem.MemoryStore().SetReadError(std::nullopt);
  EXPECT_TRUE(mem.Table().accounts[0].enabled);
}

}  // namespace
}  // namespace orvexa::user
