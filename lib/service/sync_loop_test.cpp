#include "lib/service/sync_loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace orvexa::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts calls; a test waits for a count.
class Counter {
 public:
  void Add() {
    std::lock_guard l(m_);
    ++n_;
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard l(m_);
    return n_;
  }
  bool WaitFor(int n, Duration timeout = 5s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return n_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A log report that the test arms, due after a delay of its choice.
class FakeReports final : public LogReportState {
 public:
  std::optional<Duration> TimeToReport() override {
    std::lock_guard l(m_);
    if (!due_) return std::nullopt;
    return std::max(*due_ - Clock::now(), Duration::zero());
  }
  Listeners::Subscription OnArmed(std::function<void()> fn) override {
    return armed_.Add(std::move(fn));
  }
  void Arm(Duration in) {
    {
      std::lock_guard l(m_);
      due_ = Clock::now() + in;
    }
    armed_.Notify();
  }
  void Sent() {
    std::lock_guard l(m_);
    due_.reset();
  }

 private:
  std::mutex m_;
  std::optional<Clock::time_point> due_;
  Listeners armed_;
};

class SyncLoopTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  void Start(Duration period) {
    loop_ = std::make_unique<SyncLoop>(flags_, reports_, period,
                                       SyncActions{
                                           .sync = [this] { syncs_.Add(); },
                                           .approved = [this] { return approved_.load(); },
                                           .send_report =
                                               [this] {
                                                 reports_.Sent();
                                                 sent_.Add();
                                               },
                                       });
    thread_ = std::thread([this] { loop_->Run(ctx_); });
  }
  // Ends the loop; its sleep ends with the cancellation.
  void Stop() {
    if (!thread_.joinable()) return;
    auto start = Clock::now();
    ctx_.Cancel();
    thread_.join();
    EXPECT_LT(Clock::now() - start, 2s);
  }

  utils::FlagWatcher flags_;
  FakeReports reports_;
  std::atomic<bool> approved_{true};
  Counter syncs_;
  Counter sent_;
  Context ctx_ = Context::Background().WithCancel();
  std::unique_ptr<SyncLoop> loop_;
  std::thread thread_;
};

TEST_F(SyncLoopTest, SyncsAPeriodApartWhileReadyAndApproved) {
  flags_.Set(utils::DeviceStatusReady);
  auto start = Clock::now();
  Start(150ms);
  ASSERT_TRUE(syncs_.WaitFor(1));
  auto first = Clock::now();
  EXPECT_GE(first - start, 150ms);
  ASSERT_TRUE(syncs_.WaitFor(2));
  EXPECT_GE(Clock::now() - first, 150ms);
  EXPECT_EQ(sent_.Get(), 0);
}

// A period that ended while the device status was not ready or approved:
// the synchronization runs as soon as the status arrives, and nothing but
// the status flag wakes the loop for it.
TEST_F(SyncLoopTest, AMissedPeriodSyncsOnceTheStatusIsReadyAndApproved) {
  approved_ = false;
  Start(20ms);
  std::this_thread::sleep_for(100ms);
  flags_.Set(utils::DeviceStatusReady);  // staged
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(syncs_.Get(), 0);

  // Approved: the status handler stores the word, then sets the flag again.
  approved_ = true;
  flags_.Set(utils::DeviceStatusReady);
  ASSERT_TRUE(syncs_.WaitFor(1));
}

// The period is an hour: only the report's own deadline and the events can
// make the loop send it.
TEST_F(SyncLoopTest, SendsTheReportWhenItIsDueWhileConnected) {
  struct Case {
    const char* name;
    bool connected_first;
    Duration due_in;
  };
  const Case cases[] = {
      {"an error while connected, due at once", true, 0ms},
      {"an error while connected, due later", true, 100ms},
      {"due before the connection", false, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flags_.Clear();
    ctx_ = Context::Background().WithCancel();
    if (c.connected_first) flags_.Set(utils::WebsocketConnected);
    Start(1h);
    const int before = sent_.Get();
    auto armed = Clock::now();
    reports_.Arm(c.due_in);
    if (!c.connected_first) {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(sent_.Get(), before) << "not while disconnected";
      flags_.Set(utils::WebsocketConnected);
    }
    ASSERT_TRUE(sent_.WaitFor(before + 1));
    EXPECT_GE(Clock::now() - armed, c.due_in);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent_.Get(), before + 1) << "once";
    EXPECT_EQ(syncs_.Get(), 0);
    Stop();
  }
}

}  // namespace
}  // namespace orvexa::service
