/*
 * Runs Track and DoQuit against an in-memory account table and a temporary data folder. A typical
 * test fills the table, writes a track file by hand, calls DoQuit, and then checks both the final
 * account states and the exact sequence of SetEnabled calls. The sequence matters because an
 * account may be enabled first and then set back to its recorded state, which the final state
 * alone would not show. Failures are injected per operation and account to check which steps go on
 * and which stop.
 */
#include "lib/quit_manager/quit_manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/user/testing/memory_user.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::quit_manager {
namespace {

using user::MemoryUser;

// Gives each test its own data folder and account table, installed as the process-wide user
// backend for as long as the fixture lives.
class QuitManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetConfigCache();
    // The track file's path is cached at first use, so without this reset a test would go on using
    // the folder of the one before it.
    ResetForTest();
  }
  void TearDown() override { ResetForTest(); }

  std::string TrackPath() const { return sandbox_.File("quit_manager"); }
  // Read from the table itself, past any failure the test injected.
  bool Enabled(const std::string& name) {
    auto t = users_->Table();
    const auto* a = t.Find(name);
    // EXPECT does not leave the function, so the return below still has to guard against a null
    // pointer.
    EXPECT_NE(a, nullptr) << name;
    return a != nullptr && a->enabled;
  }
  // Picks the entries that start with "SetEnabled(" and keeps their order. Refused attempts are in
  // the call log too, so this shows what was tried and not only what succeeded.
  std::vector<std::string> SetEnabledCalls() {
    std::vector<std::string> out;
    for (const std::string& c : users_->Calls()) {
      if (c.rfind("SetEnabled(", 0) == 0) out.push_back(c);
    }
    return out;
  }

  orvexa::testing::DataFolderSandbox sandbox_;
  // Must be declared before scoped_, whose initializer uses it; members are initialized in the
  // order of their declaration.
  std::shared_ptr<MemoryUser> users_ = std::make_shared<MemoryUser>();
  user::ScopedInstanceForTest scoped_{users_};
};

TEST_F(QuitManagerTest, TrackRecordsTheBuiltInAdministratorOnce) {
  users_->AddAccount("Administrator", true, {"Administrators"});
  ASSERT_TRUE(Track());
  auto text = utils::ReadFileToBytes(TrackPath());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"user_map":{"Administrator":{"enabled":true}}})");
  struct stat st {};
  ASSERT_EQ(::stat(TrackPath().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later approval leaves the record as it is.
  ASSERT_TRUE(users_->SetEnabled("Administrator", false));
  ASSERT_TRUE(Track());
  EXPECT_EQ(*utils::ReadFileToBytes(TrackPath()), *text);
}

// An absent account is no error: the file is still written, which marks the recording as done.
TEST_F(QuitManagerTest, TrackWithoutTheAccountWritesAnEmptyMap) {
  users_->AddAccount("alice");
  ASSERT_TRUE(Track());
  EXPECT_EQ(*utils::ReadFileToBytes(TrackPath()), R"({"user_map":{}})");
}

// The account exists but its state is unknown, so it is left out of the record and not stored as
// disabled. Track still reports success.
TEST_F(QuitManagerTest, TrackSkipsAnAccountWhoseStateCannotBeRead) {
  users_->AddAccount("Administrator", false, {"Administrators"});
  users_->FailOn("GetEnabled", "Administrator", MakeError("boom"));
  ASSERT_TRUE(Track());
  EXPECT_EQ(*utils::ReadFileToBytes(TrackPath()), R"({"user_map":{}})");
}

TEST_F(QuitManagerTest, TrackReturnsTheWriteError) {
  ::setenv("PROGRAMDATA", (sandbox_.ProgramData() + "/missing").c_str(), 1);
  // SetUp cleared the cached path, so Track looks the folder up again and meets the missing one
  // set above.
  EXPECT_FALSE(Track());
}

// alice is an administrator only through the nested Helpdesk group, and that is enough to end
// DoQuit early. The record would enable Administrator, so the empty call list also shows that it
// was not applied.
TEST_F(QuitManagerTest, AnEnabledAdministratorLeavesEverythingAlone) {
  users_->AddAccount("Administrator", false, {"Administrators"});
  users_->AddAccount("alice", true, {"Helpdesk"});
  users_->AddNesting("Helpdesk", {"Administrators"});
  users_->AddAccount("bob", false, {"Administrators"});
  ASSERT_TRUE(utils::WriteFile(TrackPath(), R"({"user_map":{"Administrator":{"enabled":true}}})"));
  DoQuit();
  EXPECT_TRUE(SetEnabledCalls().empty());
  EXPECT_FALSE(Enabled("Administrator"));
  EXPECT_FALSE(Enabled("bob"));
  // Every listed account had its settings cleaned up.
  auto calls = users_->Calls();
  for (const char* name : {"Administrator", "alice", "bob"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("CleanupUserSetting(") + name + ")"),
              calls.end())
        << name;
  }
}

TEST_F(QuitManagerTest, ServiceAccountDoesNotCountAndTheRecordedStateIsRestored) {
  for (bool service_enabled : {true, false}) {
    auto users = std::make_shared<MemoryUser>();
    // Replaces the fixture's backend for one pass, so each pass starts with a fresh table and an
    // empty call log.
    user::ScopedInstanceForTest scoped(users);
    users->AddAccount("Administrator", false, {"Administrators"});
    users->AddAccount("VantorixAccount", service_enabled, {"Administrators"});
    users->AddAccount("alice", false, {"Users"});
    ASSERT_TRUE(utils::WriteFile(TrackPath(), R"({"user_map":{"Administrator":{"enabled":false}}})"));
    DoQuit();
    EXPECT_FALSE(*users->GetEnabled("Administrator"));
    EXPECT_TRUE(*users->GetEnabled("VantorixAccount"));
    EXPECT_FALSE(*users->GetEnabled("alice"));
    std::vector<std::string> set;
    for (const std::string& c : users->Calls()) {
      if (c.rfind("SetEnabled(", 0) == 0) set.push_back(c);
    }
    // Administrator is enabled with the other disabled administrators and then disabled again from
    // the record. The service account gets a call only if it was disabled, and it sorts after
    // Administrator, hence its place in the middle.
    std::vector<std::string> want = {"SetEnabled(Administrator, true)"};
    if (!service_enabled) want.push_back("SetEnabled(VantorixAccount, true)");
    want.push_back("SetEnabled(Administrator, false)");
    EXPECT_EQ(set, want) << service_enabled;
  }
}

TEST_F(QuitManagerTest, WithoutTrackFileEveryAdministratorIsEnabled) {
  users_->AddAccount("Administrator", false, {"Administrators"});
  users_->AddAccount("bob", false, {"Ops"});
  users_->AddNesting("Ops", {"Administrators"});
  users_->AddAccount("carol", false, {"Users"});
  // The empty string stands for the pass without a track file; the second pass has a file that
  // does not parse. In both the record cannot be read, so nothing is set back after the
  // administrators were enabled.
  for (const char* content : {"", "{not json"}) {
    if (*content != '\0') {
      ASSERT_TRUE(utils::WriteFile(TrackPath(), content));
    }
    // The previous pass left both accounts enabled, which would make this DoQuit stop early.
    ASSERT_TRUE(users_->SetEnabled("Administrator", false));
    ASSERT_TRUE(users_->SetEnabled("bob", false));
    DoQuit();
    EXPECT_TRUE(Enabled("Administrator")) << content;
    EXPECT_TRUE(Enabled("bob")) << content;
    EXPECT_FALSE(Enabled("carol")) << content;
  }
}

// Membership in this group does not count as administrator, so the list of administrators is empty
// and none gets enabled. DoQuit still goes on to the record, which names Administrator but not
// bob.
TEST_F(QuitManagerTest, OtherAdministratorsGroupNameOnlyRestoresTheRecord) {
  users_->AddAccount("Administrator", false, {"Administrateurs"});
  users_->AddAccount("bob", false, {"Administrateurs"});
  ASSERT_TRUE(utils::WriteFile(TrackPath(), R"({"user_map":{"Administrator":{"enabled":true}}})"));
  DoQuit();
  EXPECT_EQ(SetEnabledCalls(), std::vector<std::string>{"SetEnabled(Administrator, true)"});
  EXPECT_TRUE(Enabled("Administrator"));
  EXPECT_FALSE(Enabled("bob"));
}

// a4 is enabled, but its group check fails, so it does not stop DoQuit. That leaves a1 and a2 as
// the known administrators, and the record then names the same two.
TEST_F(QuitManagerTest, FailuresOfOneAccountDoNotStopTheOthers) {
  users_->AddAccount("a1", false, {"Administrators"});
  users_->AddAccount("a2", false, {"Administrators"});
  users_->AddAccount("a3", false, {"Administrators"});
  users_->AddAccount("a4", true, {"Administrators"});
  users_->FailOn("IsUserInAdminGroup", "a4", MakeError("lookup failed"));  // left out
  users_->FailOn("SetEnabled", "a1", MakeError("refused"));
  users_->FailOn("GetEnabled", "a3", MakeError("unreadable"));  // left out
  ASSERT_TRUE(utils::WriteFile(TrackPath(), R"({"user_map":{"a1":{"enabled":true},"a2":{"enabled":false}}})"));
  DoQuit();
  EXPECT_FALSE(Enabled("a1"));  // every change refused
  EXPECT_FALSE(Enabled("a2"));  // enabled, then put back as recorded
  EXPECT_FALSE(Enabled("a3"));
  // a1 appears twice with true: once from enabling the administrators and once from the record,
  // each time refused.
  EXPECT_EQ(SetEnabledCalls(),
            (std::vector<std::string>{"SetEnabled(a1, true)", "SetEnabled(a2, true)",
                                      "SetEnabled(a1, true)", "SetEnabled(a2, false)"}));
}

// Without the list DoQuit returns before its first cleanup, so List is the only call logged.
TEST_F(QuitManagerTest, UnlistableAccountsStopEverything) {
  users_->AddAccount("Administrator", false, {"Administrators"});
  users_->FailOn("List", "", MakeError("table gone"));
  ASSERT_TRUE(utils::WriteFile(TrackPath(), R"({"user_map":{"Administrator":{"enabled":true}}})"));
  DoQuit();
  EXPECT_EQ(users_->Calls(), std::vector<std::string>{"List()"});
}

// Needs no fixture, since encoding and decoding touch neither the account table nor the data
// folder. The names come out sorted, which makes the expected text stable.
TEST(QuitManagerRecordTest, EncodeAndDecode) {
  QuitManager r;
  r.UserMap["Administrator"] = UserContext{true};
  r.UserMap["x"] = UserContext{false};
  const std::string text = EncodeQuitManager(r);
  EXPECT_EQ(text, R"({"user_map":{"Administrator":{"enabled":true},"x":{"enabled":false}}})");
  auto back = DecodeQuitManager(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UserMap, r.UserMap);
  EXPECT_TRUE(DecodeQuitManager("{}")->UserMap.empty());
  EXPECT_FALSE(DecodeQuitManager("[]"));
  EXPECT_FALSE(DecodeQuitManager(R"({"user_map":{"a":{"enabled":"yes"}}})"));
  EXPECT_FALSE(DecodeQuitManager(R"({"user_map":[]})"));
}

}  // namespace
}  // namespace orvexa::quit_manager
