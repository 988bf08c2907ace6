#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "lib/nss/agent/coalesced_task.h"
#include "lib/nss/agent/file_watcher.h"
#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::nss::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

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
  // A gap no test waits out: the asks after the first wait for it, and the
  // stop drops the run they asked for.
  auto task = CoalescedTask::Start([&] { runs.Add(); }, 1h);
  ASSERT_TRUE(task) << task.error().Text();
  (*task)->Trigger();
  EXPECT_EQ(runs.WaitFor(1), 1);
  for (int i = 0; i < 100; ++i) (*task)->Trigger();
  (*task)->Stop();
  EXPECT_EQ(runs.Count(), 1);

  Calls quick;
  auto no_gap = CoalescedTask::Start([&] { quick.Add(); }, 0ms);
  ASSERT_TRUE(no_gap) << no_gap.error().Text();
  (*no_gap)->Trigger();
  EXPECT_EQ(quick.WaitFor(1), 1);
  (*no_gap)->Trigger();
  EXPECT_EQ(quick.WaitFor(2), 2);
  (*no_gap)->Stop();
  EXPECT_EQ(quick.Count(), 2);
}

// What the watched file held at each call.
class Seen {
 public:
  explicit Seen(std::string path) : path_(std::move(path)) {}
  void Add() {
    auto text = utils::ReadFileToBytes(path_);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(text ? *text : "(none)");
    }
    cv_.notify_all();
  }
  // Waits (at most 5 s, never reached when things work) for a call that saw `text`.
  void WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return std::find(seen_.begin(), seen_.end(), text) != seen_.end(); });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

TEST(FileWatcher, TellsAReplacementOrWriteOfAWatchedFileAndNothingElse) {
  orvexa::testing::TempDir dir;
  const std::string watched = dir / "local-accounts.json";
  Seen changes(watched);
  auto watcher = FileWatcher::Start({watched, dir / "missing-folder/passwd"}, [&] { changes.Add(); });
  ASSERT_TRUE(watcher) << watcher.error().Text();

  // Other files say nothing; the replacement is told once it is there.
  std::ofstream(dir / "other.json") << "x";
  std::ofstream(dir / "local-accounts.json.tmp-abc123") << "{}";
  ASSERT_EQ(std::rename((dir / "local-accounts.json.tmp-abc123").c_str(), watched.c_str()), 0);
  changes.WaitFor("{}");
  std::ofstream(watched) << "{\"accounts\": []}";
  changes.WaitFor("{\"accounts\": []}");
  (*watcher)->Stop();
  EXPECT_THAT(changes.All(), ElementsAre("{}", "{\"accounts\": []}"));
}

}  // namespace
}  // namespace orvexa::nss::agent
