/*
 * Exercises the flag watcher with real sleeps and threads: default values, how many checks a
 * timeout allows, unlimited waits and cancellation. Elapsed time is how the tests tell whether a
 * wait slept, so upper bounds leave slack for a busy machine.
 */
#include "lib/utils/flag_watcher.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvexa::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FlagWatcher, UnsetFlagsReadFalse) {
  FlagWatcher w;
  EXPECT_FALSE(w.Get(WebsocketConnected));
  w.Set({VerifierDbReady, MasterKeyReady});
  EXPECT_TRUE(w.Get(VerifierDbReady));
  EXPECT_TRUE(w.Get(MasterKeyReady));
  w.Unset(MasterKeyReady);
  EXPECT_FALSE(w.Get(MasterKeyReady));
}

TEST(FlagWatcher, ZeroTimeoutChecksOnce) {
  FlagWatcher w(1s);  // a sleep would be noticed
  auto start = Clock::now();
  EXPECT_FALSE(w.Wait(DeviceStatusReady, true, nullptr, 0ms));
  EXPECT_TRUE(w.Wait(DeviceStatusReady, false, nullptr, 0ms));
  // Half of one polling period, so a single sleep in either call would break it.
  EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(FlagWatcher, TimeoutCountsWholeSleeps) {
  FlagWatcher w(20ms);
  // 70 ms allows 3 sleeps: four checks, about 60 ms.
  auto start = Clock::now();
  EXPECT_FALSE(w.Wait(MasterKeyReady, true, nullptr, 70ms));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 60ms);
  EXPECT_LT(took, 80ms + 200ms);
}

TEST(FlagWatcher, NegativeTimeoutWaitsForTheFlag) {
  FlagWatcher w(5ms);
  // The thread uses the watcher by reference, so it is joined before the watcher goes out of
  // scope.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    w.Set(MasterKeyReady);
  });
  EXPECT_TRUE(w.Wait(MasterKeyReady, true, nullptr, -1ms));
  t.join();
}

TEST(FlagWatcher, CancellationEndsTheWaitWithinOneSleep) {
  FlagWatcher w;  // the real 100 ms period
  Context ctx = Context::Background();
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(w.Wait(WebsocketConnected, true, &ctx, -1ms));
  // 50 ms until the cancel, at most one 100 ms period to notice it, and 100 ms of slack.
  EXPECT_LT(Clock::now() - start, 50ms + 100ms + 100ms);
  t.join();

  // Already cancelled: one check, then false.
  start = Clock::now();
  // 30 s would allow 300 sleeps, so a quick false can only come from the cancelled context.
  EXPECT_FALSE(w.Wait(WebsocketConnected, true, &ctx, 30s));
  EXPECT_LT(Clock::now() - start, 100ms);
}

TEST(FlagWatcher, GlobalWatcherIsOneInstance) {
  EXPECT_EQ(&GlobalWatcher(), &GlobalWatcher());
}

}  // namespace
}  // namespace orvexa::utils
