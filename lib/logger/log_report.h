// The log report: whether the tails of the logs are due for the server after
// an error, and the tails themselves.
//
// Thread rule: the report state is process-wide and guarded by a lock of its
// own; every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/listeners.h"

namespace orvexa::logger {

// Test hook: the clock the report manager reads (null: the real clock).
void SetReportClock(const Clock* clock);

// An error entry arms the report: NeedReport turns true a few seconds after
// the first error since the last report, and at most once a day.
void NotifyErrorFired();
bool NeedReport();
// How long until NeedReport turns true with no more done: zero when it is
// true, nullopt while no error waits for a report.
std::optional<std::chrono::seconds> TimeToReport();
void SetLastErrorSent(std::int64_t unix_time);

// Calls `fn` whenever an error arms the report, on the thread that logged
// it, while the subscription lives; a thread that sends the report can sleep
// until then and then until TimeToReport. `fn` must not log (see Listeners
// for the rest).
[[nodiscard]] Listeners::Subscription OnReportArmed(std::function<void()> fn);

// Test hook: forget the report state.
void ResetReportState();

// The tails of the log files of folder `path`, by file name.
Result<std::map<std::string, std::vector<std::string>>> CollectLogs(const std::string& path);

}  // namespace orvexa::logger
