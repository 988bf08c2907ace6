// A task run on a thread of its own whenever it is asked for, at most once
// per `min_gap`: asks that come while it runs, or sooner than the gap after
// its last run, make one more run when the gap is over. The cache file is
// published through one, so that a burst of changes (a synchronization
// that rewrites the table and the account files) costs one write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace orvexa::nss::agent {

class CoalescedTask {
 public:
  // Starts the task's thread; fails when no thread can start.
  [[nodiscard]] static Result<std::unique_ptr<CoalescedTask>> Start(
      std::function<void()> task, Duration min_gap = std::chrono::milliseconds(50));
  // Stop.
  ~CoalescedTask();
  CoalescedTask(const CoalescedTask&) = delete;
  CoalescedTask& operator=(const CoalescedTask&) = delete;

  // Asks for a run. Never blocks for long; any thread.
  void Trigger();
  // Ends the thread after the run in progress; a run still asked for is
  // dropped.
  void Stop();

 private:
  CoalescedTask(std::function<void()> task, Duration min_gap);
  void Loop();

  const std::function<void()> task_;
  const Duration min_gap_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvexa::nss::agent
