#include "lib/nss/agent/coalesced_task.h"

#include <optional>
#include <utility>

#include "lib/nss/agent/start_thread.h"

namespace orvexa::nss::agent {

CoalescedTask::CoalescedTask(std::function<void()> task, Duration min_gap)
    : task_(std::move(task)), min_gap_(min_gap) {}

Result<std::unique_ptr<CoalescedTask>> CoalescedTask::Start(std::function<void()> task, Duration min_gap) {
  std::unique_ptr<CoalescedTask> made(new CoalescedTask(std::move(task), min_gap));
  auto thread = StartThread("the coalesced task", [t = made.get()] { t->Loop(); });
  if (!thread) return Fail(thread.error());
  made->thread_ = std::move(*thread);
  return made;
}

CoalescedTask::~CoalescedTask() { Stop(); }

void CoalescedTask::Trigger() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

void CoalescedTask::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CoalescedTask::Loop() {
  using SteadyClock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  std::optional<SteadyClock::time_point> last_run;
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || pending_; });
    if (stopping_) return;
    if (last_run) {
      // Asks that come during the gap join this run.
      cv_.wait_until(lock, *last_run + min_gap_, [&] { return stopping_; });
      if (stopping_) return;
    }
    pending_ = false;
    lock.unlock();
    task_();
    lock.lock();
    last_run = SteadyClock::now();
  }
}

}  // namespace orvexa::nss::agent
