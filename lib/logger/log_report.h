// The log report: whether the tails of the logs are due for the server after
// an error, and the tails themselves.
//
// Thread rule: the report state is process-wide and guarded by a lock of its
// own; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace orvexa::logger {

// Test hook: the clock the report manager reads (null: the real clock).
void SetReportClock(const Clock* clock);

void NotifyErrorFired();
bool NeedReport();
void SetLastErrorSent(std::int64_t unix_time);
// Test hook: forget the report state.
void ResetReportState();

// The tails of the log files of folder `path`, by file name.
Result<std::map<std::string, std::vector<std::string>>> CollectLogs(const std::string& path);

}  // namespace orvexa::logger
