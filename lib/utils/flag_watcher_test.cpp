#include "lib/utils/flag_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

TEST(FlagWatcher, TimeoutsEndTheWait) {
  FlagWatcher w;
  EXPECT_FALSE(w.Wait(DeviceStatusReady, true, nullptr, 0ms));
  EXPECT_TRUE(w.Wait(DeviceStatusReady, false, nullptr, 0ms));
  auto start = Clock::now();
  EXPECT_FALSE(w.Wait(MasterKeyReady, true, nullptr, 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  // A time-out too long to add to the clock waits like no time-out.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    w.Set(MasterKeyReady);
  });
  EXPECT_TRUE(w.Wait(MasterKeyReady, true, nullptr, Duration::max()));
  t.join();
}

// Every wait ends with what happened on another thread while it slept; the
// time-out of an hour shows that nothing else ended it.
TEST(FlagWatcher, WaitEndsWithTheChangeOrTheCancellation) {
  struct Case {
    const char* name;
    bool initially;
    bool expect;
    std::function<void(FlagWatcher&, const Context&)> act;
    bool result;
  };
  const Case cases[] = {
      {"set", false, true, [](FlagWatcher& w, const Context&) { w.Set(WebsocketConnected); }, true},
      {"unset", true, false, [](FlagWatcher& w, const Context&) { w.Unset(WebsocketConnected); }, true},
      {"set in a list", false, true,
       [](FlagWatcher& w, const Context&) { w.Set({MasterKeyReady, WebsocketConnected}); }, true},
      {"cancelled", false, true, [](FlagWatcher&, const Context& ctx) { ctx.Cancel(); }, false},
  };
  for (const Case& c : cases) {
    for (Duration timeout : {Duration(1h), Duration(-1)}) {
      SCOPED_TRACE(c.name);
      FlagWatcher w;
      if (c.initially) w.Set(WebsocketConnected);
      Context ctx = Context::Background().WithCancel();
      std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        c.act(w, ctx);
      });
      EXPECT_EQ(w.Wait(WebsocketConnected, c.expect, &ctx, timeout), c.result);
      t.join();
    }
  }
}

TEST(FlagWatcher, CancelledContextEndsTheWaitUnlessTheFlagIsThere) {
  FlagWatcher w;
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(w.Wait(WebsocketConnected, true, &ctx, 1h));
  EXPECT_TRUE(w.Wait(WebsocketConnected, false, &ctx, 1h));
}

// Two threads hand a turn back and forth 100 times through two flags. Each
// hand-over wakes the waiter at once: the whole takes milliseconds, where
// waits that looked again every 100 ms would need ten seconds.
TEST(FlagWatcher, HandOversWakeTheWaiterAtOnce) {
  FlagWatcher w;
  constexpr int kRounds = 50;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(w.Wait(MasterKeyReady, true, nullptr, 30s));
      w.Unset(MasterKeyReady);
      w.Set(DeviceStatusReady);
    }
  });
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    w.Set(MasterKeyReady);
    ASSERT_TRUE(w.Wait(DeviceStatusReady, true, nullptr, 30s));
    w.Unset(DeviceStatusReady);
  }
  other.join();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(FlagWatcher, ListenersHearEverySetUntilTheirSubscriptionEnds) {
  FlagWatcher w;
  std::atomic<int> calls{0};
  Listeners::Subscription sub = w.OnChange([&] {
    EXPECT_FALSE(w.Get(DisconnectedMock));  // the flags can be read
    ++calls;
  });
  w.Set(WebsocketConnected);
  w.Set(WebsocketConnected);  // unchanged, told all the same
  w.Unset({MasterKeyReady, VerifierDbReady});
  EXPECT_EQ(calls, 3);
  sub.Reset();
  w.Set(WebsocketConnected);
  EXPECT_EQ(calls, 3);
}

TEST(FlagWatcher, GlobalWatcherIsOneInstance) {
  EXPECT_EQ(&GlobalWatcher(), &GlobalWatcher());
}

}  // namespace
}  // namespace orvexa::utils
