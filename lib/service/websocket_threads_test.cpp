#include "lib/service/websocket_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

namespace orvexa::service {
namespace {

// A body that works until the connection's context is cancelled.
ConnectionThreads::Body UntilCancelled(std::atomic<int>& ended) {
  return [&ended](const Context& ctx, WaitGroup& wg) {
    ctx.Wait();
    ++ended;
    wg.Done();
  };
}

TEST(ConnectionThreads, OwnerCancelsAndJoinsItsThreadsWhenItGoes) {
  std::atomic<int> ended{0};
  std::optional<Context> ctx;
  {
    ConnectionThreads threads;
    ctx = threads.Ctx();
    for (int i = 0; i < 3; ++i) threads.Start(UntilCancelled(ended));
    EXPECT_FALSE(ctx->Done());
  }
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ended, 3);  // joined: every body has run to its end
}

TEST(ConnectionThreads, WaitLetsTheThreadsEndOnTheirOwn) {
  // Like the conversation: one thread ends by itself and cancels the others.
  std::atomic<int> ended{0};
  ConnectionThreads threads;
  threads.Start(UntilCancelled(ended));
  threads.Start([&ended](const Context& ctx, WaitGroup& wg) {
    ++ended;
    ctx.Cancel();
    wg.Done();
  });
  threads.Start(UntilCancelled(ended));
  threads.Wait();
  EXPECT_EQ(ended, 3);

  // Wait itself cancels nothing.
  ConnectionThreads quiet;
  quiet.Start([](const Context&, WaitGroup& wg) { wg.Done(); });
  quiet.Wait();
  EXPECT_FALSE(quiet.Ctx().Done());
}

}  // namespace
}  // namespace orvexa::service
