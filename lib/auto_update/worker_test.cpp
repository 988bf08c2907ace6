#include "lib/auto_update/worker.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/testing/update_env.h"

namespace orvexa::auto_update {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Page;

protocol::DeviceUpgrade Announcement(const std::string& checksum) {
  protocol::DeviceUpgrade message;
  message.BuildNumber = "134";
  message.Checksum = checksum;
  return message;
}

// Upgrades that record the checksums they ran; each is held until released.
class HeldUpgrades {
 public:
  UpgradeFn Fn() {
    return [this](const protocol::DeviceUpgrade& message, const Context&) -> Result<void> {
      std::unique_lock lock(mu_);
      ran_.push_back(message.Checksum);
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      return Ok();
    };
  }
  bool WaitRan(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ran_.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ran_;
  bool released_ = false;
};

// Announce returns at once while an upgrade runs; of those that came
// meanwhile only the latest runs next, and one for the running package is
// dropped.
TEST(Worker, RunsOneAtATimeKeepingTheLatestWaiting) {
  HeldUpgrades upgrades;
  Worker worker(Context::Background(), upgrades.Fn());
  worker.Announce(Announcement("a"));
  ASSERT_TRUE(upgrades.WaitRan(1));
  worker.Announce(Announcement("b"));
  worker.Announce(Announcement("c"));
  worker.Announce(Announcement("a"));
  EXPECT_FALSE(worker.WaitIdle(0ms));
  upgrades.Release();
  ASSERT_TRUE(worker.WaitIdle(10s));
  EXPECT_THAT(upgrades.Ran(), ElementsAre("a", "c"));

  worker.Announce(Announcement("a"));  // not the last one carried out: runs again
  ASSERT_TRUE(upgrades.WaitRan(3));
  ASSERT_TRUE(worker.WaitIdle(10s));
  // The package whose installer was started last replaces this agent: the
  // same one again would start a second installer.
  worker.Announce(Announcement("a"));
  ASSERT_TRUE(worker.WaitIdle(10s));
  EXPECT_THAT(upgrades.Ran(), ElementsAre("a", "c", "a"));
}

// The owner's stop, or the owner letting the worker go, cancels the running
// download: no package stays, nothing is installed, and the announcement
// that waited never runs.
TEST(Worker, TheOwnersStopCancelsTheRunningDownload) {
  for (bool by_destruction : {false, true}) {
    SCOPED_TRACE(by_destruction ? "the worker goes" : "the stop context");
    testing::UpdateEnv env;
    auto server = env.https.Serve({{"/pkg.deb", Page{200, env.package, true, true}}});
    Context stop = Context::Background().WithCancel();
    std::mutex mu;
    std::vector<Result<void>> results;
    auto worker = std::make_unique<Worker>(stop, [&](const protocol::DeviceUpgrade& message,
                                                     const Context& ctx) {
      Result<void> r = Update(message, ctx, env.options);
      std::lock_guard lock(mu);
      results.push_back(r);
      return r;
    });
    worker->Announce(env.Announcement(server->Url("/pkg.deb")));
    ASSERT_TRUE(server->WaitRequests(1, 10s));
    worker->Announce(Announcement("waits"));
    if (by_destruction) {
      worker.reset();
    } else {
      stop.Cancel();
      ASSERT_TRUE(worker->WaitIdle(10s));
      worker->Announce(env.Announcement(server->Url("/pkg.deb")));  // dropped
      EXPECT_TRUE(worker->WaitIdle(0ms));
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(Is(results[0], ErrDownloadCancelled));
    EXPECT_EQ(env.InstallerFiles(), 0);
    EXPECT_FALSE(env.installer.Ran());
  }
}

}  // namespace
}  // namespace orvexa::auto_update
