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
using ::testing::ElementsAre;

constexpr std::int64_t kStart = 1'700'000'000;

std::vector<std::string> Names(NegativeCache& cache) {
  std::vector<std::string> out;
  for (const auto& n : cache.Published()) out.push_back(n.name);
  return out;
}

TEST(NegativeCache, HoldsEachNameForItsTimeAndPublishesItsEnd) {
  FakeClock clock(kStart);
  NegativeCache cache(clock);  // 60 s by default
  cache.Add("carol");
  cache.Add("dave", 5s);
  cache.Add("zero", 0s);  // not held at all
  EXPECT_TRUE(cache.Holds("carol"));
  EXPECT_TRUE(cache.Holds("dave"));
  EXPECT_FALSE(cache.Holds("zero"));
  EXPECT_FALSE(cache.Holds("Carol"));  // names compare byte for byte
  EXPECT_EQ(cache.Published(), (std::vector<wire::NegativeName>{{"carol", kStart + 60}, {"dave", kStart + 5}}));

  clock.Advance(5s);
  EXPECT_FALSE(cache.Holds("dave"));
  // The end stays as it was fixed: publishing again gives the same bytes.
  EXPECT_EQ(cache.Published(), (std::vector<wire::NegativeName>{{"carol", kStart + 60}}));

  clock.Advance(50s);
  cache.Add("carol");  // renewed from now
  clock.Advance(10s);
  EXPECT_TRUE(cache.Holds("carol"));
  EXPECT_EQ(cache.Published(), (std::vector<wire::NegativeName>{{"carol", kStart + 115}}));
  cache.Remove("carol");
  EXPECT_FALSE(cache.Holds("carol"));
}

TEST(NegativeCache, DropsTheOldestAdditionWhenFull) {
  FakeClock clock(kStart);
  NegativeCache cache(clock, NegativeCacheOptions{60s, 3});
  for (const char* n : {"a", "b", "c"}) cache.Add(n);
  cache.Add("a");  // renewal makes it the newest
  cache.Add("d");
  EXPECT_FALSE(cache.Holds("b"));
  EXPECT_THAT(Names(cache), ElementsAre("c", "a", "d"));
}

TEST(AnswerCache, KeepsAnAnswerForItsTime) {
  FakeClock clock(kStart);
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
  cache.Put("c", carol);
  EXPECT_FALSE(cache.Find("a"));
  EXPECT_TRUE(cache.Find("b") && cache.Find("c"));
  cache.Remove("b");
  EXPECT_FALSE(cache.Find("b"));
}

TEST(RateLimiter, GivesTheBurstThenTheRate) {
  const struct {
    const char* what;
    std::chrono::milliseconds wait;  // before the takes
    int takes;
    int granted;
  } steps[] = {
      {"the burst", 0ms, 25, 20},
      {"nothing refilled yet", 50ms, 3, 0},
      {"one token per 100 ms", 60ms, 3, 1},
      {"a second refills ten", 1000ms, 12, 10},
      {"a long pause refills no more than the burst", 1h, 30, 20},
  };
  FakeClock clock(kStart);
  RateLimiter limiter(clock, RateLimit{10.0, 20});
  for (const auto& s : steps) {
    clock.Advance(s.wait);
    int granted = 0;
    for (int i = 0; i < s.takes; ++i) granted += limiter.TryTake() ? 1 : 0;
    EXPECT_EQ(granted, s.granted) << s.what;
  }
}

}  // namespace
}  // namespace orvexa::nss::agent
