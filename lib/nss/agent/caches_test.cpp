#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/base/clock.h"
#include "lib/nss/agent/answer_cache.h"
#include "lib/nss/agent/negative_cache.h"
#include "lib/nss/agent/rate_limiter.h"

namespace orvexa::nss::agent {
namespace {

using namespace std::chrono_literals;

TEST(NegativeCache, HoldsEachNameForItsTime) {
  FakeClock clock;
  NegativeCache cache(clock);  // 60 s by default
  cache.Put("carol", {});
  cache.Put("dave", {}, 5s);
  cache.Put("zero", {}, 0s);  // not held at all
  EXPECT_TRUE(cache.Holds("carol"));
  EXPECT_TRUE(cache.Holds("dave"));
  EXPECT_FALSE(cache.Holds("zero"));
  EXPECT_FALSE(cache.Holds("Carol"));  // names compare byte for byte

  clock.Advance(5s);
  EXPECT_FALSE(cache.Holds("dave"));
  clock.Advance(50s);
  cache.Put("carol", {});  // renewed from now
  clock.Advance(10s);
  EXPECT_TRUE(cache.Holds("carol"));
  cache.Put("carol", {}, 0s);  // a time of zero ends the name's
  EXPECT_FALSE(cache.Holds("carol"));
}

TEST(AnswerCache, KeepsAnAnswerForItsTimeAndDropsTheOldestWhenFull) {
  FakeClock clock;
  AnswerCache cache(clock, AnswerCacheOptions{60s, 2});
  wire::CachedUser carol{"carol", 200001, 200001, "Carol", "/home/carol", "/bin/bash", -1, {}};
  cache.Put("carol", carol);
  EXPECT_EQ(cache.Find("carol"), carol);
  clock.Advance(59s);
  EXPECT_TRUE(cache.Find("carol"));
  clock.Advance(1s);
  EXPECT_FALSE(cache.Find("carol"));

  cache.Put("a", carol);
  cache.Put("b", carol);
  cache.Put("a", carol);  // renewal makes it the newest
  cache.Put("c", carol);
  EXPECT_FALSE(cache.Find("b"));
  EXPECT_TRUE(cache.Find("a") && cache.Find("c"));
  cache.Remove("a");
  EXPECT_FALSE(cache.Find("a"));
}

TEST(RateLimiter, GivesEachPeerAndRootTheBurstThenTheRate) {
  const struct {
    const char* what;
    std::chrono::milliseconds wait;  // before the takes
    uid_t peer;
    int takes;
    int granted;
  } steps[] = {
      {"a user's burst", 0ms, 40001, 25, 20},
      {"nothing refilled yet", 50ms, 40001, 3, 0},
      {"one token per 100 ms", 60ms, 40001, 3, 1},
      {"a second refills ten", 1000ms, 40001, 12, 10},
      {"another user has a bucket of their own", 0ms, 40002, 25, 20},
      {"and root one more", 0ms, 0, 25, 20},
      {"a third user drops the bucket used least recently (40001's)", 0ms, 40003, 1, 1},
      {"root's stays, empty", 0ms, 0, 1, 0},
      {"40002's stays, empty", 0ms, 40002, 1, 0},
      {"40001's starts full again", 0ms, 40001, 25, 20},
      {"a long pause refills no more than the burst", 1h, 40002, 30, 20},
  };
  FakeClock clock;
  RateLimiter limiter(clock, RateLimit{10.0, 20, 2});
  for (const auto& s : steps) {
    clock.Advance(s.wait);
    int granted = 0;
    for (int i = 0; i < s.takes; ++i) granted += limiter.TryTake(s.peer) ? 1 : 0;
    EXPECT_EQ(granted, s.granted) << s.what;
  }
}

}  // namespace
}  // namespace orvexa::nss::agent
