// The sync thread's loop: the periodic synchronization of the directory
// users once the device status is known and approved, and the log report
// while the server connection is up. It sleeps until the next deadline and
// wakes early only for what can change its plan: a flag set or unset, an
// error that arms the report, the stop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "lib/base/context.h"
#include "lib/base/listeners.h"
#include "lib/utils/flag_watcher.h"

namespace orvexa::service {

// The log report as the sync thread sees it (the logger's, in the service).
class LogReportState {
 public:
  virtual ~LogReportState() = default;
  // How long until the report is due: zero when it is due, nullopt while
  // no error waits for one.
  virtual std::optional<Duration> TimeToReport() = 0;
  // Calls `fn` whenever an error arms the report, while the subscription
  // lives.
  [[nodiscard]] virtual Listeners::Subscription OnArmed(std::function<void()> fn) = 0;
};

// What the loop does and asks.
struct SyncActions {
  std::function<void()> sync;          // synchronize the directory users
  std::function<bool()> approved;      // whether the device status is approved
  std::function<void()> send_report;   // send the log report (TimeToReport is nullopt after)
};

class SyncLoop {
 public:
  // Synchronizes every `period`, the first time a period after Run began,
  // or as soon as the device status is ready and approved when that was
  // later.
  SyncLoop(utils::FlagWatcher& flags, LogReportState& reports, Duration period, SyncActions actions)
      : flags_(flags), reports_(reports), period_(period), actions_(std::move(actions)) {}

  // Runs until `abort_ctx` is cancelled.
  void Run(const Context& abort_ctx);

 private:
  using Clock = std::chrono::steady_clock;
  // When something is due next (nullopt: nothing before an event).
  std::optional<Clock::time_point> NextDeadline(Clock::time_point now, Clock::time_point last_sync,
                                                bool connected);

  utils::FlagWatcher& flags_;
  LogReportState& reports_;
  const Duration period_;
  const SyncActions actions_;
};

}  // namespace orvexa::service
