// Process flags: numbered booleans that threads set and wait on.
#pragma once

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>

#include "lib/base/context.h"
#include "lib/base/listeners.h"

namespace orvexa::utils {

inline constexpr int VerifierDbReady = 0;
inline constexpr int MasterKeyReady = 1;
inline constexpr int DeviceStatusReady = 2;
inline constexpr int WebsocketConnected = 3;
inline constexpr int DisconnectedMock = 4;

class FlagWatcher {
 public:
  FlagWatcher() = default;
  FlagWatcher(const FlagWatcher&) = delete;
  FlagWatcher& operator=(const FlagWatcher&) = delete;

  void Set(std::initializer_list<int> flags) { set(true, flags); }
  void Unset(std::initializer_list<int> flags) { set(false, flags); }
  void Set(int flag) { set(true, {flag}); }
  void Unset(int flag) { set(false, {flag}); }
  bool Get(int flag);

  // True as soon as `flag` equals `expect` (a Set or Unset wakes the wait);
  // false when `timeout` passed (negative: never) or `abort_ctx` (may be
  // null) was cancelled. A flag that already has the value gives true even
  // with a cancelled context.
  bool Wait(int flag, bool expect, const Context* abort_ctx, Duration timeout);

  // Calls `fn` after every Set and Unset, changed or not, on the thread that
  // set the flags, while the subscription lives (see Listeners for what `fn`
  // may do; reading the flags is fine).
  [[nodiscard]] Listeners::Subscription OnChange(std::function<void()> fn);

  // Test hook: every flag back to false.
  void Clear();

 private:
  void set(bool on, std::initializer_list<int> flags);
  bool value(int flag) const;  // with lock_ held

  std::mutex lock_;
  std::condition_variable_any changed_;
  std::map<int, bool> flags_;
  Listeners listeners_;
};

// The process's one instance.
FlagWatcher& GlobalWatcher();

}  // namespace orvexa::utils
