#include "lib/base/listeners.h"

#include <gtest/gtest.h>

#include <utility>

namespace orvexa {
namespace {

TEST(Listeners, EachSubscriptionHearsNotifyUntilItEnds) {
  Listeners list;
  int a = 0;
  int b = 0;
  Listeners::Subscription sa = list.Add([&] { ++a; });
  {
    Listeners::Subscription sb = list.Add([&] { ++b; });
    list.Notify();
    Listeners::Subscription moved = std::move(sb);
    list.Notify();
  }  // the moved-to subscription ends here
  list.Notify();
  sa.Reset();
  sa.Reset();  // twice is fine
  list.Notify();
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 2);
}

}  // namespace
}  // namespace orvexa
