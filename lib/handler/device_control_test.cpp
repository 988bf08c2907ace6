#include "lib/handler/device_control.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/activity/testing/test_connection.h"
#include "lib/auto_update/testing/update_env.h"
#include "lib/auto_update/worker.h"
#include "lib/crypto/keys.h"
#include "lib/protocol/messages.h"
#include "lib/handler/testing/test_support.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/user/user.h"
#include "lib/utils/base64.h"
#include "lib/utils/config.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/connection.h"

namespace orvexa::handler {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Account;
using testing::HandlerEnv;

class DeviceControlTest : public ::testing::Test {
 protected:
  // The process-wide state is cleared before the table is written, because a flag or status left
  // by an earlier test could decide the outcome of this one.
  void SetUp() override {
    utils::ResetDeviceStatusForTest();
    utils::GlobalWatcher().Clear();
    quit_manager::ResetForTest();
    // The built-in administrator disabled, and no other administrator enabled.
    env_.WriteTable({{"Administrator", false, {"Administrators"}},
                     {"bob", false, {"Administrators"}},
                     {"alice", true, {"Users"}}},
                    {});
  }
  // Runs before the members are destroyed, so the resets happen while the sandbox and the account
  // layer still exist.
  void TearDown() override {
    utils::GlobalWatcher().Clear();
    quit_manager::ResetForTest();
    utils::ResetDeviceStatusForTest();
  }

  // The quit_manager file in the sandbox is the trace that quit_manager::Track leaves.
  bool Tracked() const { return std::filesystem::exists(env_.Sandbox().File("quit_manager")); }

  // Must come before accounts_, which is built from its layer and is destroyed first.
  HandlerEnv env_;
  // The quit procedure reaches the process's account layer.
  user::ScopedInstanceForTest accounts_{env_.Layer()};
};

// A plain test without the fixture, since each case builds its own environment and account
// instance and starts with an empty activity list.
TEST(DeviceStatusWords, StoredWordsAndSideEffects) {
  struct Case {
    std::string current;
    std::string word;
    std::string stored;
    bool approval_activity;
    bool tracked;
    bool admins_given_back;
  };
  // Approved with updated records no activity, while staged or init with an approving word records
  // one; all three leave the tracking file. Only console-removed gives the administrators back. In
  // the last two rows the word is stored unchanged with no side effect.
  const Case cases[] = {
      {"approved", "updated", "approved", false, true, false},
      {"staged", "non-updated", "approved", true, true, false},
      {"init", "updated", "approved", true, true, false},
      {"approved", "console-removed", "removed", false, false, true},
      {"init", "staged", "staged", false, false, false},
      {"staged", "something-new", "something-new", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " + " + c.word);
    HandlerEnv env;
    user::ScopedInstanceForTest accounts(env.Layer());
    env.WriteTable({{"Administrator", false, {"Administrators"}}, {"bob", false, {"Administrators"}}}, {});
    utils::ResetDeviceStatusForTest();
    utils::GlobalWatcher().Clear();
    quit_manager::ResetForTest();
    // Set before the handler runs, because the handler compares the new word with this one to
    // decide on the activity and the write.
    ASSERT_TRUE(utils::SetDeviceStatus(c.current));

    DeviceStatus(env.ActivityRecorder()).Handle(R"({"status":")" + c.word + "\"}");

    EXPECT_EQ(utils::GetDeviceStatus(), c.stored);
    // The getter and the file are checked apart: the word must be current in the process and also
    // be the file's whole content.
    EXPECT_EQ(*utils::ReadFileToBytes(env.Sandbox().File("device_status")), c.stored);
    EXPECT_TRUE(utils::GlobalWatcher().Get(utils::DeviceStatusReady));
    if (c.approval_activity) {
      EXPECT_THAT(env.Activities(), ElementsAre("agent_approved(PC1)"));
    } else {
      EXPECT_THAT(env.Activities(), IsEmpty());
    }
    EXPECT_EQ(std::filesystem::exists(env.Sandbox().File("quit_manager")), c.tracked);
    // The table starts bob as disabled, so finding him enabled shows that the quit procedure ran.
    EXPECT_EQ(env.Enabled("bob"), c.admins_given_back);
  }
  // There is no TearDown here, so the process-wide state is reset by hand for the tests that
  // follow.
  utils::GlobalWatcher().Clear();
  quit_manager::ResetForTest();
  utils::ResetDeviceStatusForTest();
}

TEST_F(DeviceControlTest, TrackRecordsTheAdministratorOnlyOnce) {
  ASSERT_TRUE(utils::SetDeviceStatus("staged"));
  DeviceStatus(env_.ActivityRecorder()).Handle(R"({"status":"updated"})");
  ASSERT_TRUE(Tracked());
  std::string first = *utils::ReadFileToBytes(env_.Sandbox().File("quit_manager"));
  // The record holds Administrator alone, although bob is a disabled member of the same group.
  EXPECT_EQ(first, R"({"user_map":{"Administrator":{"enabled":false}}})");

  // The administrator changes; a later approval leaves the record alone.
  env_.WriteTable({{"Administrator", true, {"Administrators"}}}, {});
  // The status is already approved by now, so the activity list keeps its single entry. The file
  // must still say enabled false although the account is now enabled.
  DeviceStatus(env_.ActivityRecorder()).Handle(R"({"status":"non-updated"})");
  EXPECT_EQ(*utils::ReadFileToBytes(env_.Sandbox().File("quit_manager")), first);
  EXPECT_THAT(env_.Activities(), ElementsAre("agent_approved(PC1)"));
}

// The same standing again, on a data folder where device_status cannot be
// written (a full disk, say): the connection goes on.
TEST_F(DeviceControlTest, AnUnchangedStatusIsNotWrittenAgain) {
  ASSERT_TRUE(utils::SetDeviceStatus("approved"));
  // Cleared so that the flag checked below can only come from the Handle call under test.
  utils::GlobalWatcher().Clear();
  const std::string file = env_.Sandbox().File("device_status");
  ASSERT_TRUE(std::filesystem::remove(file));
  ASSERT_TRUE(std::filesystem::create_directory(file));  // no file can replace it
  // The word updated maps to approved, which equals the current status, so no write is tried and
  // the flag still goes up. An attempted write would fail on the directory and return before the
  // flag.
  DeviceStatus(env_.ActivityRecorder()).Handle(R"({"status":"updated"})");
  EXPECT_EQ(utils::GetDeviceStatus(), "approved");
  EXPECT_TRUE(utils::GlobalWatcher().Get(utils::DeviceStatusReady));
  EXPECT_THAT(env_.Activities(), IsEmpty());
  utils::GlobalWatcher().Clear();
}

TEST_F(DeviceControlTest, UnreadableStatusChangesNothing) {
  ASSERT_TRUE(utils::SetDeviceStatus("staged"));
  // Three kinds of unreadable input: no JSON at all, a status of the wrong type, and an array
  // where an object is expected.
  for (const char* data : {"garbage", R"({"status":5})", "[]"}) {
    DeviceStatus(env_.ActivityRecorder()).Handle(data);
    EXPECT_EQ(utils::GetDeviceStatus(), "staged") << data;
    EXPECT_FALSE(utils::GlobalWatcher().Get(utils::DeviceStatusReady)) << data;
  }
}

TEST_F(DeviceControlTest, ServerErrors) {
  struct Case {
    int code;
    std::string stored;  // "" : unchanged
  };
  const Case cases[] = {{3, "removed"}, {4, "device_uuid_duplicated"}, {5, ""}, {0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The table and the status are set anew in each round. Code 3 enables bob and stores removed,
    // so without this code 4 would start from the results of code 3 and prove nothing.
    env_.WriteTable({{"Administrator", false, {"Administrators"}}, {"bob", false, {"Administrators"}}}, {});
    ASSERT_TRUE(utils::SetDeviceStatus("approved"));
    websocket::conversation conv{1s};
    orvexa::testing::RunningConversation run(conv);

    Error(conv).Handle(R"({"code":)" + std::to_string(c.code) + R"(,"message":"x","timestamp":1})");

    // One value drives all three checks: a code either changes the status, closes the connection
    // and gives the administrators back, or does none of these.
    const bool acts = !c.stored.empty();
    EXPECT_EQ(utils::GetDeviceStatus(), acts ? c.stored : "approved");
    EXPECT_EQ(run.Conn().Closed(), acts) << "the connection is closed for codes 3 and 4";
    EXPECT_EQ(env_.Enabled("bob"), acts) << "administrators are given back";
  }
}

TEST_F(DeviceControlTest, MasterKey) {
  std::string device_key(16, '\x5a');
  // Unsealing is expected to use the key stored in this file, so data encrypted under these 16
  // bytes opens and data encrypted under other bytes does not.
  ASSERT_TRUE(utils::WriteFile(env_.Sandbox().File("k2"), device_key));
  // A master key left by an earlier test would make HasMasterKey true before any message is
  // handled.
  crypto::ResetMasterKeyForTest();

  // Sealed under another key: not taken.
  auto wrong = crypto::Encrypt(std::string(32, '\x01'), std::string(16, '\x6b'));
  ASSERT_TRUE(wrong);
  DeviceMetaKey().Handle(R"({"key":")" + utils::Base64Encode(*wrong) + "\"}");
  DeviceMetaKey().Handle("not json");
  // The flag and the key are checked together, here and after the good message, because the flag
  // may only go up once a key is held.
  EXPECT_FALSE(utils::GlobalWatcher().Get(utils::MasterKeyReady));
  EXPECT_FALSE(crypto::HasMasterKey());

  auto sealed = crypto::Encrypt(std::string(32, '\x01'), device_key);
  ASSERT_TRUE(sealed);
  DeviceMetaKey().Handle(R"({"key":")" + utils::Base64Encode(*sealed) + "\"}");
  EXPECT_TRUE(utils::GlobalWatcher().Get(utils::MasterKeyReady));
  EXPECT_TRUE(crypto::HasMasterKey());
  // TearDown does not reset the master key, so this test does it itself.
  crypto::ResetMasterKeyForTest();
}

TEST_F(DeviceControlTest, CommandsAndOtherChannelsChangeNothing) {
  ASSERT_TRUE(utils::SetDeviceStatus("approved"));
  // A snapshot of the account table, compared afterwards to show that no account was touched.
  std::string before = env_.TableText();
  Command().Handle(R"({"uuid":"c1","script":"rm -rf /","action":"run","timestamp":1})");
  Command().Handle("garbage");
  // DeviceStatus would act on this same body by storing removed and running the quit procedure;
  // Dummy must leave the status and the accounts alone.
  Dummy().Handle(R"({"status":"console-removed"})");
  EXPECT_EQ(env_.TableText(), before);
  EXPECT_EQ(utils::GetDeviceStatus(), "approved");
  EXPECT_THAT(env_.Activities(), IsEmpty());
}

// Records the announcements handed over.
class RecordingAnnouncements final : public auto_update::Announcements {
 public:
  void Announce(const protocol::DeviceUpgrade& message) override {
    std::lock_guard lock(mu_);
    got_.push_back(message);
  }
  std::vector<protocol::DeviceUpgrade> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<protocol::DeviceUpgrade> got_;
};

TEST(DeviceUpgradeHandler, HandsTheAnnouncementOver) {
  RecordingAnnouncements upgrades;
  DeviceUpgrade handler(upgrades);
  handler.Handle(R"({"major":"1","minor":"0","hotfix":"0","build_number":"134",)"
                 R"("url":"https://example.invalid/a.deb","checksum":"0123"})");
  handler.Handle("garbage");
  handler.Handle(R"({"build_number":[1]})");
  auto got = upgrades.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].BuildNumber, "134");
  EXPECT_EQ(got[0].Url, "https://example.invalid/a.deb");
  EXPECT_EQ(got[0].Checksum, "0123");
}

// The conversation that announced an upgrade ends (a reconnection, a
// sign-in's wait) while the package downloads: the download goes on and the
// package is installed.
TEST(DeviceUpgradeHandler, AnUpgradeOutlivesTheConversationThatAnnouncedIt) {
  auto_update::testing::UpdateEnv env;
  auto server = env.https.Serve({{"/pkg.deb", {200, env.package, true, true}}});
  auto_update::Worker worker(Context::Background(),
                             [&](const protocol::DeviceUpgrade& message, const Context& ctx) {
                               return auto_update::Update(message, ctx, env.options);
                             });
  websocket::conversation conv{1s};
  websocket::MessageRoute route = websocket::NewMessageRoute();
  route.AddRoute(protocol::kChannelDeviceUpgrade, std::make_shared<DeviceUpgrade>(worker));
  conv.SetRouteMap(std::move(route));
  {
    orvexa::testing::RunningConversation run(conv);
    auto data = protocol::Marshal(env.Announcement(server->Url("/pkg.deb")));
    ASSERT_TRUE(data);
    run.Conn().Push(R"({"channel":"deviceUpgrade","data":)" + *data + "}");
    ASSERT_TRUE(server->WaitRequests(1, 10s));
  }  // the connection closes and the run ends
  server->Release();
  ASSERT_TRUE(worker.WaitIdle(10s));
  auto args = env.installer.Args();
  ASSERT_TRUE(args) << "installed";
  EXPECT_EQ(args->size(), 4u);
  EXPECT_EQ(env.InstallerFiles(), 1);
}

}  // namespace
}  // namespace orvexa::handler
