// The threads of one server connection and their owner.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "lib/base/context.h"

namespace orvexa::service {

// Owns the threads that live as long as one server connection (the status
// reporter, the conversation and the activity uploader): they run under
// the owner's context and wait group, and when the owner goes it cancels
// the context and joins every thread, so no way out of a connection leaves
// one of them running.
//
// Thread rules: Start, Wait and the destructor are called by the owning
// thread only; the threads see the context and the wait group, which live
// as long as the owner.
class ConnectionThreads {
 public:
  // A body runs on its own thread and calls Done on the wait group once its
  // work has ended; it ends when the context is cancelled.
  using Body = std::function<void(const Context& ctx, WaitGroup& wg)>;

  ConnectionThreads() = default;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  // Cancels the context and joins every thread.
  ~ConnectionThreads();

  // Starts `body` on a thread of its own.
  void Start(Body body);
  // Waits until every thread has ended on its own (without cancelling).
  void Wait();
  // The context of the connection's threads.
  const Context& Ctx() const { return ctx_; }

 private:
  void JoinAll();

  Context ctx_ = Context::Background();
  WaitGroup wg_;
  std::vector<std::thread> threads_;
};

}  // namespace orvexa::service
