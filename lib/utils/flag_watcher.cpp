#include "lib/utils/flag_watcher.h"

#include <chrono>
#include <stop_token>
#include <utility>

namespace orvexa::utils {

void FlagWatcher::set(bool on, std::initializer_list<int> flags) {
  {
    std::lock_guard lock(lock_);
    for (int f : flags) flags_[f] = on;
  }
  changed_.notify_all();
  listeners_.Notify();
}

bool FlagWatcher::value(int flag) const {
  auto it = flags_.find(flag);
  return it != flags_.end() && it->second;
}

bool FlagWatcher::Get(int flag) {
  std::lock_guard lock(lock_);
  return value(flag);
}

bool FlagWatcher::Wait(int flag, bool expect, const Context* abort_ctx, Duration timeout) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(lock_);
  auto reached = [&] { return value(flag) == expect; };
  if (reached()) return true;
  // A Context's cancellation requests a stop on its token, which ends the
  // wait at once.
  const std::stop_token token = abort_ctx != nullptr ? abort_ctx->Token() : std::stop_token();
  const Clock::time_point now = Clock::now();
  if (timeout < Duration::zero() || timeout > Clock::time_point::max() - now) {
    return changed_.wait(lock, token, reached);
  }
  return changed_.wait_until(lock, token, now + timeout, reached);
}

Listeners::Subscription FlagWatcher::OnChange(std::function<void()> fn) {
  return listeners_.Add(std::move(fn));
}

void FlagWatcher::Clear() {
  {
    std::lock_guard lock(lock_);
    flags_.clear();
  }
  changed_.notify_all();
  listeners_.Notify();
}

FlagWatcher& GlobalWatcher() {
  static FlagWatcher watcher;
  return watcher;
}

}  // namespace orvexa::utils
