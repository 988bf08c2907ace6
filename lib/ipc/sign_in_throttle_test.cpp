#include "lib/ipc/sign_in_throttle.h"

#include <gtest/gtest.h>

namespace orvexa::ipc {
namespace {

using namespace std::chrono_literals;

// Fails `n` checks for `name`, each as soon as the throttle allows it;
// returns how long that took on the fake clock.
Duration FailAsSoonAsAllowed(SignInThrottle& t, FakeClock& clock, const std::string& name, int n) {
  const auto start = clock.Monotonic();
  for (int done = 0; done < n;) {
    if (t.TryCheck(name)) {
      t.Record(name, false);
      ++done;
    } else {
      clock.Advance(100ms);
    }
  }
  return clock.Monotonic() - start;
}

TEST(SignInThrottle, FiveFreeFailuresThenPeriodsThatDoubleUpToTheCap) {
  FakeClock clock;
  SignInThrottle t({}, clock);
  EXPECT_EQ(FailAsSoonAsAllowed(t, clock, "alice", 5), 0s) << "the first five are not slowed";
  // After each further failure the next check waits 2, 4, 8, 16, 32, 60, 60 s.
  for (Duration want : {2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(want).count());
    EXPECT_FALSE(t.TryCheck("alice"));
    clock.Advance(want - 100ms);
    EXPECT_FALSE(t.TryCheck("alice")) << "not before the period ends";
    clock.Advance(100ms);
    ASSERT_TRUE(t.TryCheck("alice"));
    EXPECT_FALSE(t.TryCheck("alice")) << "one check per period, whoever asks";
    t.Record("alice", false);
  }
  EXPECT_EQ(t.Failures("alice"), 12);
  // Other names are not slowed by alice's.
  EXPECT_TRUE(t.TryCheck("bob"));
}

TEST(SignInThrottle, TheRightPasswordWorksWithinACapOfTheGuessingAndResetsTheCount) {
  FakeClock clock;
  SignInThrottle t({}, clock);
  (void)FailAsSoonAsAllowed(t, clock, "alice", 40);
  EXPECT_FALSE(t.TryCheck("alice"));
  clock.Advance(60s);
  ASSERT_TRUE(t.TryCheck("alice")) << "never locked out for good";
  t.Record("alice", true);
  EXPECT_EQ(t.Failures("alice"), 0);
  EXPECT_EQ(FailAsSoonAsAllowed(t, clock, "alice", 5), 0s) << "a success starts the count anew";
}

// A right password whose sign-in waits for its code: the failures before it
// still count, and the code after it is checked at once, as the period's one.
TEST(SignInThrottle, AnUndecidedCheckNeitherEndsTheRunNorUsesThePeriod) {
  FakeClock clock;
  SignInThrottle t({}, clock);
  (void)FailAsSoonAsAllowed(t, clock, "alice", 5);
  clock.Advance(2s);
  ASSERT_TRUE(t.TryCheck("alice"));
  t.RecordUndecided("alice");
  EXPECT_EQ(t.Failures("alice"), 5);
  ASSERT_TRUE(t.TryCheck("alice")) << "the code right after the password";
  t.Record("alice", false);
  EXPECT_FALSE(t.TryCheck("alice"));
  clock.Advance(4s);
  ASSERT_TRUE(t.TryCheck("alice"));
  t.Record("alice", true);
  EXPECT_EQ(t.Failures("alice"), 0);

  ASSERT_TRUE(t.TryCheck("bob"));
  t.RecordUndecided("bob");
  EXPECT_EQ(FailAsSoonAsAllowed(t, clock, "bob", 5), 0s) << "nothing counted for bob";
}

// Checks running side by side count as failures until they end: they get no
// more checks than attempts made one after the other.
TEST(SignInThrottle, ChecksSideBySideGetNoMoreThanOneByOne) {
  FakeClock clock;
  SignInThrottle t({}, clock);
  int allowed = 0;
  for (int i = 0; i < 20; ++i) allowed += t.TryCheck("alice") ? 1 : 0;
  EXPECT_EQ(allowed, 5) << "the free ones, all at once";
  for (int i = 0; i < 5; ++i) t.Record("alice", false);
  EXPECT_FALSE(t.TryCheck("alice"));
  clock.Advance(2s);
  ASSERT_TRUE(t.TryCheck("alice"));
  EXPECT_FALSE(t.TryCheck("alice")) << "the period's one check is running";
  clock.Advance(60s);
  EXPECT_FALSE(t.TryCheck("alice")) << "still running: its outcome decides";
  t.Record("alice", true);
  EXPECT_EQ(t.Failures("alice"), 0);
  EXPECT_TRUE(t.TryCheck("alice"));
}

TEST(SignInThrottle, AFloodOfNamesForgetsTheOldestFirst) {
  FakeClock clock;
  SignInThrottle t({.max_names = 3}, clock);
  for (const char* name : {"a", "b", "c", "d"}) {
    t.Record(name, false);
    clock.Advance(1s);
  }
  EXPECT_EQ(t.Failures("a"), 0);
  EXPECT_EQ(t.Failures("d"), 1);
}

}  // namespace
}  // namespace orvexa::ipc
