// The agent killed outright (SIGKILL: no stop, no flush) in the middle of
// its work, then started again: the synchronization of a thousand directory
// users and the upload of the activity records it made. Afterwards every
// store passes SQLite's integrity check, the account table reads and holds
// every account once, the synchronization goes on, the installation's own
// files are untouched and every activity record that the agent had
// recorded before the kill reaches the directory.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/system/agent_sandbox.h"
#include "tests/system/store_checks.h"

namespace orvexa::system_test {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

constexpr int kUsers = 1000;
// Every tenth local account starts disabled, so the synchronization enables
// it and records an activity: a hundred records in all.
constexpr int kDisabledEvery = 10;
// The files of the installation that no run of the agent may change (and
// device_status, which only the approval changes).
const char* const kKeptFiles[] = {"device_signature", "private.key", "device_status"};

std::string UserName(int i) { return fmt::format("user{:04}", i); }
std::string DirectoryFullName(int i) { return fmt::format("User {:04}", i); }

// Where the kill falls.
enum class KillAt {
  kSyncStart,   // the synchronization has just begun
  kSyncMidway,  // a tenth of the accounts carry the directory's facts
  kUpload,      // the directory has just received a batch of activities
};

struct KillPoint {
  const char* name;
  KillAt at;
};

class AgentCrash : public AgentSandbox, public ::testing::WithParamInterface<KillPoint> {
 protected:
  void SetUp() override {
    AgentSandbox::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDirectory());
  }

  // The thousand users in the directory, and local accounts of the same
  // names with an older full name.
  void InstallThousandUsers() {
    CtlAnswer added = Ctl({"add-users", "prefix=user", "count:=" + std::to_string(kUsers),
                           "display_name=User", "--password-env", "SYSTEM_TEST_PASSWORD"},
                          {{"SYSTEM_TEST_PASSWORD", NewPassword()}});
    ASSERT_TRUE(added.ok()) << added.err;
    std::vector<std::string> args;
    for (int i = 1; i <= kUsers; ++i) {
      args.push_back("--local-user");
      args.push_back(UserName(i) + ":Old name" + (i % kDisabledEvery == 0 ? ":Users,disabled" : ""));
    }
    ASSERT_NO_FATAL_FAILURE(Install(args));
    // One user per step of the answer, so that a kill can fall between two
    // of them.
    std::ofstream(DataFile("sync_batch_size")) << "1";
  }

  // How many of the thousand accounts carry the directory's full name and
  // are enabled; -1 when the account table does not read.
  int SynchronizedAccounts() const {
    json doc = Accounts();
    if (!doc.is_object() || !doc["accounts"].is_array()) return -1;
    int n = 0;
    for (const json& a : doc["accounts"]) {
      const std::string name = a.value("name", "");
      if (!name.starts_with("user") || name.size() != 8) continue;
      int i = std::atoi(name.c_str() + 4);
      if (a.value("full_name", "") == DirectoryFullName(i) && a.value("enabled", false)) ++n;
    }
    return n;
  }

  bool Reached(KillAt at, std::int64_t since) {
    switch (at) {
      case KillAt::kSyncStart:
        return ServiceLogOfThisRun().find("Sync locally = false") != std::string::npos;
      case KillAt::kSyncMidway:
        return SynchronizedAccounts() >= kUsers / 10;
      case KillAt::kUpload:
        return !Messages("log", since).empty();
    }
    return false;
  }

  std::map<std::string, std::string> KeptFiles() const {
    std::map<std::string, std::string> files;
    for (const char* name : kKeptFiles) files[name] = ReadFile(DataFile(name));
    return files;
  }

  // The activities the directory received (each key with how often).
  std::map<std::string, int> Received() {
    CtlAnswer a = Ctl({"activities"});
    EXPECT_TRUE(a.ok()) << a.err;
    std::map<std::string, int> keys;
    if (!a.ok()) return keys;
    for (const json& r : a.doc["activities"]) {
      ++keys[ActivityKey(r.value("timestamp", 0LL), r.value("event", ""))];
    }
    return keys;
  }

  static int Missing(const std::map<std::string, int>& expected,
                     const std::map<std::string, int>& received) {
    int missing = 0;
    for (const auto& [key, n] : expected) {
      if (!received.contains(key)) ++missing;
    }
    return missing;
  }
};

TEST_P(AgentCrash, RestartLosesNothingAndCorruptsNothing) {
  const KillPoint point = GetParam();
  ASSERT_NO_FATAL_FAILURE(InstallThousandUsers());
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  std::map<std::string, std::string> kept_before = KeptFiles();
  kept_before["device_status"] = "approved";

  // The approval starts the synchronization; the kill falls at the point.
  std::int64_t seq = LastSeq();
  CtlAnswer approved = Ctl({"set-device-status", "status=approved"});
  ASSERT_TRUE(approved.ok()) << approved.err;
  const auto approved_at = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return Reached(point.at, seq); }, 60s)) << "the kill point never came";
  const auto kill_after = Since(approved_at);
  const int status = KillAgent();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
  const int synchronized_at_kill = SynchronizedAccounts();

  // What the agent had recorded: what it still held, and what had reached
  // the directory (a moment for the last bytes on their way).
  auto cached = CachedActivities(DataFile("activity.db"), root_ + "/cache-copy");
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();
  std::this_thread::sleep_for(300ms);
  std::map<std::string, int> recorded = *cached;
  for (const auto& [key, n] : Received()) recorded[key] += 0;
  const std::map<std::string, std::string> kept_after_kill = KeptFiles();

  // The restart goes on with the synchronization (a thousand users take
  // minutes in a sanitizer build) and sends what the cache holds at once;
  // each new connection sends a further batch at once.
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const auto restarted_at = Clock::now();
  for (int round = 0; round < 6 && Missing(recorded, Received()) > 0; ++round) {
    std::int64_t before = LastSeq();
    if (round > 0) {
      ASSERT_TRUE(Ctl({"drop"}).ok());
    }
    WaitMessages("log", before, 1, 10s);
  }
  const auto upload_took = Since(restarted_at);
  std::map<std::string, int> received = Received();
  EXPECT_TRUE(WaitFor([&] { return SynchronizedAccounts() > synchronized_at_kill; }, 30s))
      << "the synchronization does not go on after the restart";
  // A second kill, mid-synchronization again: a stop would wait for the
  // thousand users.
  KillAgent();

  int duplicates = 0;
  for (const auto& [key, n] : received) duplicates += n > 1 ? n - 1 : 0;
  const int missing = Missing(recorded, received);
  std::cout << "kill at " << point.name << " " << kill_after.count() << " ms after the approval, "
            << "everything received " << upload_took.count() << " ms after the restart: "
            << synchronized_at_kill << " of " << kUsers
            << " accounts synchronized at the kill, " << cached->size()
            << " records cached at the kill, " << recorded.size()
            << " recorded before the kill, " << received.size() << " distinct received in all, "
            << duplicates << " duplicates, " << missing << " lost" << std::endl;
  EXPECT_EQ(missing, 0) << "activity records recorded before the kill never reached the directory";

  for (const std::string& store : SqliteStores(DataDir())) {
    std::string result = IntegrityCheck(store);
    std::cout << "  integrity of " << store.substr(DataDir().size() + 1) << ": " << result
              << std::endl;
    EXPECT_EQ(result, "ok") << store;
  }
  EXPECT_GE(SqliteStores(DataDir()).size(), 3u) << "a store is missing";

  json doc = Accounts();
  ASSERT_TRUE(doc.is_object() && doc["accounts"].is_array()) << "the account table does not read";
  std::map<std::string, int> names;
  for (const json& a : doc["accounts"]) ++names[a.value("name", "")];
  for (int i = 1; i <= kUsers; ++i) EXPECT_EQ(names[UserName(i)], 1) << UserName(i);
  EXPECT_EQ(names["Administrator"], 1);

  EXPECT_TRUE(kept_after_kill == kept_before) << "the kill changed an installation file";
  EXPECT_TRUE(KeptFiles() == kept_before) << "the restart changed an installation file";
}

INSTANTIATE_TEST_SUITE_P(KillPoints, AgentCrash,
                         ::testing::Values(KillPoint{"SyncStart", KillAt::kSyncStart},
                                           KillPoint{"SyncMidway", KillAt::kSyncMidway},
                                           KillPoint{"Upload", KillAt::kUpload}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace orvexa::system_test
