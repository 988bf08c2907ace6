/*
 * Exercises contexts, wait groups and channels with real threads and the real clock. Sleeps give
 * another thread time to block first. Lower time bounds match the time-out exactly, while upper
 * bounds are loose (5s against a 20ms cancel) so that a slow machine does not fail them.
 */
#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvexa {
namespace {

using namespace std::chrono_literals;

TEST(Context, ChildFollowsParentButNotTheOtherWay) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done());
  // A second grandchild is needed because the first is already cancelled; this one can only be
  // cancelled through root and then child.
  Context other = child.WithCancel();
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(other.Done());
  // A child made after the cancellation starts cancelled.
  EXPECT_TRUE(root.WithCancel().Done());
}

TEST(Context, WaitForReturnsOnCancellationOrTimeout) {
  Context ctx = Context::Background();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.WaitFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  ctx.Wait();  // returns at once once cancelled
}

// The one-hour context at the end checks that destroying the last copy stops the timer thread
// early; if it did not, the join would hold the test for the full hour.
TEST(Context, WithTimeoutCancelsItself) {
  Context root = Context::Background();
  Context timed = root.WithTimeout(30ms);
  EXPECT_FALSE(timed.Done());
  EXPECT_TRUE(timed.WaitFor(5s));
  EXPECT_FALSE(root.Done());
  // Dropping a context before its time is up is fine.
  { Context dropped = root.WithTimeout(1h); }
}

TEST(WaitGroup, WaitsForEveryCount) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // Counted before the thread starts, so Wait cannot see zero while a thread has yet to run.
    wg.Add();
    threads.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 3);
  for (auto& t : threads) t.join();

  wg.Add();
  EXPECT_FALSE(wg.WaitFor(20ms));
  wg.Done();
  // A zero time-out still succeeds, since the count is checked before any waiting.
  EXPECT_TRUE(wg.WaitFor(0ms));
}

TEST(Channel, HandOverWaitsForTheReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_EQ(ch.Send(7), ChanStatus::kOk);
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load()) << "a hand-over returns only once taken";
  auto v = ch.Receive();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, HandOverWithdrawsAValueNobodyTook) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.Send(1, nullptr, 20ms), ChanStatus::kTimeout);
  Context ctx = Context::Background();
  ctx.Cancel();
  // The context is cancelled beforehand, yet the empty channel has room, so 2 is queued first and
  // then withdrawn when the wait for a receiver ends at once.
  EXPECT_EQ(ch.Send(2, &ctx), ChanStatus::kCancelled);
  ChanStatus st;
  // Had 1 or 2 been left in the queue, this would return it; kTimeout shows that both were
  // withdrawn.
  EXPECT_FALSE(ch.Receive(nullptr, 0ms, &st).has_value());
  EXPECT_EQ(st, ChanStatus::kTimeout);
}

TEST(Channel, BoundedQueueHoldsItsCapacity) {
  Channel<std::string> ch(1);
  EXPECT_EQ(ch.Send("a", nullptr, 0ms), ChanStatus::kOk);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.Send("b", nullptr, 30ms), ChanStatus::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(*ch.Receive(), "a");
  EXPECT_EQ(ch.Send("c", nullptr, 0ms), ChanStatus::kOk);
  // Getting "c" here also shows that the timed-out "b" never entered the queue.
  EXPECT_EQ(*ch.Receive(), "c");
}

TEST(Channel, CancellationEndsAWaitingReceiver) {
  Channel<int> ch(1);
  Context ctx = Context::Background();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  ChanStatus st;
  auto start = std::chrono::steady_clock::now();
  // A negative time-out means no deadline, so only the cancellation can end this wait.
  EXPECT_FALSE(ch.Receive(&ctx, -1ms, &st).has_value());
  EXPECT_EQ(st, ChanStatus::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

TEST(Channel, CloseWakesEveryone) {
  Channel<int> ch(0);
  std::thread t([&] { EXPECT_EQ(ch.Send(1), ChanStatus::kClosed); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  // Joining first lets the sender withdraw its 1; a value still queued would be received even
  // after Close, instead of kClosed.
  t.join();
  ChanStatus st;
  EXPECT_FALSE(ch.Receive(nullptr, -1ms, &st).has_value());
  EXPECT_EQ(st, ChanStatus::kClosed);
}

TEST(Channel, ManyProducersOneConsumerKeepOrderPerProducer) {
  Channel<std::pair<int, int>> ch(0);
  constexpr int kProducers = 4, kEach = 200;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(ch.Send({p, i}), ChanStatus::kOk);
    });
  }
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto v = ch.Receive();
    ASSERT_TRUE(v.has_value());
    // `next` holds the number expected from each producer. A producer's Send returns only once its
    // value is taken, so it cannot offer 5 before 4 is received, however the four producers
    // interleave.
    EXPECT_EQ(v->second, next[v->first]++);
  }
  for (auto& t : producers) t.join();
}

}  // namespace
}  // namespace orvexa
