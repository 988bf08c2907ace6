// Process flags: numbered booleans that threads set and wait on.
#pragma once

#include <chrono>
#include <map>
#include <shared_mutex>
#include <initializer_list>

#include "lib/base/context.h"

namespace orvexa::utils {

inline constexpr int VerifierDbReady = 0;
inline constexpr int MasterKeyReady = 1;
inline constexpr int DeviceStatusReady = 2;
inline constexpr int WebsocketConnected = 3;
inline constexpr int DisconnectedMock = 4;

// The polling period of Wait.
inline constexpr std::chrono::milliseconds kFlagSleepTime{100};

class FlagWatcher {
 public:
  explicit FlagWatcher(Duration sleep_time = kFlagSleepTime) : sleep_time_(sleep_time) {}

  void Set(std::initializer_list<int> flags) { set(true, flags); }
  void Unset(std::initializer_list<int> flags) { set(false, flags); }
  void Set(int flag) { set(true, {flag}); }
  void Unset(int flag) { set(false, {flag}); }
  bool Get(int flag);

  // True as soon as `flag` equals `expect`; false when `timeout` passed
  // (negative: never) or `abort_ctx` (may be null) was cancelled. The flag is
  // checked timeout / sleep time + 1 times at most.
  bool Wait(int flag, bool expect, const Context* abort_ctx, Duration timeout);

  // Test hook: every flag back to false.
  void Clear();

 private:
  void set(bool on, std::initializer_list<int> flags);

  std::shared_mutex lock_;
  std::map<int, bool> flags_;
  const Duration sleep_time_;
};

// The process's one instance.
FlagWatcher& GlobalWatcher();

}  // namespace orvexa::utils
