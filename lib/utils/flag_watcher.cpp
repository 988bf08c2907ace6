/*
 * Keeps numbered booleans in a map under one lock and lets threads poll for a value. A number
 * absent from the map reads as false, so emptying the map resets the flags.
 */
#include "lib/utils/flag_watcher.h"

#include <mutex>
#include <thread>

namespace orvexa::utils {

void FlagWatcher::set(bool on, std::initializer_list<int> flags) {
  std::unique_lock lock(lock_);
  for (int f : flags) flags_[f] = on;
}

bool FlagWatcher::Get(int flag) {
  std::unique_lock lock(lock_);
  auto it = flags_.find(flag);
  return it != flags_.end() && it->second;
}

bool FlagWatcher::Wait(int flag, bool expect, const Context* abort_ctx, Duration timeout) {
  // Whole sleeps only: 250 ms at a 100 ms period gives 2 sleeps and 3 checks. -1 marks a wait
  // without a limit.
  const std::int64_t allowed = timeout < Duration::zero() ? -1 : timeout / sleep_time_;
  std::int64_t sleeps = 0;
  while (true) {
    {
      // Held for the lookup only, so that setters can get in during the sleep.
      std::shared_lock lock(lock_);
      auto it = flags_.find(flag);
      bool value = it != flags_.end() && it->second;
      if (value == expect) return true;
    }
    if (allowed >= 0) {
      if (sleeps >= allowed) return false;
      ++sleeps;
    }
    if (abort_ctx != nullptr) {
      if (abort_ctx->WaitFor(sleep_time_)) return false;
    } else {
      std::this_thread::sleep_for(sleep_time_);
    }
  }
}

void FlagWatcher::Clear() {
  std::unique_lock lock(lock_);
  flags_.clear();
}

FlagWatcher& GlobalWatcher() {
  static FlagWatcher watcher;
  return watcher;
}

}  // namespace orvexa::utils
