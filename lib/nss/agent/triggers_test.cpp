#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "lib/nss/agent/coalesced_task.h"
#include "lib/nss/agent/file_watcher.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::nss::agent {
namespace {

using namespace std::chrono_literals;

// Counts calls and lets a test wait for the next one.
class Calls {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  // Waits (at most 5 s, a bound never reached when things work) for `n` calls in all.
  int WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return count_ >= n; });
    return count_;
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(CoalescedTask, ABurstOfAsksIsOneRunNowAndOneAfterTheGap) {
  Calls runs;
  {
    // A gap no test waits out: the asks after the first wait for it, and
    // the stop does not.
    CoalescedTask task([&] { runs.Add(); }, 1h);
    task.Trigger();
    EXPECT_EQ(runs.WaitFor(1), 1);
    for (int i = 0; i < 100; ++i) task.Trigger();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.Count(), 1);
  }
  EXPECT_EQ(runs.Count(), 1);

  Calls quick;
  CoalescedTask no_gap([&] { quick.Add(); }, 0ms);
  no_gap.Trigger();
  EXPECT_EQ(quick.WaitFor(1), 1);
  no_gap.Trigger();
  EXPECT_GE(quick.WaitFor(2), 2);
}

TEST(FileWatcher, TellsAReplacementOrWriteOfAWatchedFileAndNothingElse) {
  orvexa::testing::TempDir dir;
  const std::string watched = dir / "local-accounts.json";
  Calls changes;
  auto watcher = FileWatcher::Start({watched, dir / "missing-folder/passwd"}, [&] { changes.Add(); });
  ASSERT_TRUE(watcher) << watcher.error().Text();

  std::ofstream(dir / "other.json") << "x";
  std::ofstream(dir / "local-accounts.json.tmp-abc123") << "{}";
  ASSERT_EQ(std::rename((dir / "local-accounts.json.tmp-abc123").c_str(), watched.c_str()), 0);
  EXPECT_EQ(changes.WaitFor(1), 1);  // the rename; the other files said nothing
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(changes.Count(), 1);

  std::ofstream(watched) << "{\"accounts\": []}";
  EXPECT_GE(changes.WaitFor(2), 2);
  (*watcher)->Stop();
}

}  // namespace
}  // namespace orvexa::nss::agent
