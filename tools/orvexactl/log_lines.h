// The service log as orvexactl reads it: the agent's key=value entries
// ("time=... level=info msg=\"...\" func=run file=program.cpp:198 k=v"),
// filtered by level and by the part of the agent that wrote them, and
// followed while the agent writes and rotates the file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace orvexa::ctl {

// The log's file name in the log folder; rotation renames it to
// service.log_1, service.log_2, ...
inline constexpr const char* kServiceLogFile = "service.log";

// One entry, as its line gives it.
struct LogEntry {
  std::vector<std::pair<std::string, std::string>> fields;  // in line order, values unquoted
  int level = -1;  // 0 panic ... 6 trace; -1 when the line names none known

  // The value of `key` ("" when the line has none).
  std::string Field(std::string_view key) const;
};

// Parses one line (without its line end; a trailing "\r" is ignored).
// Nothing when the line is not a sequence of key=value fields.
std::optional<LogEntry> ParseLogLine(std::string_view line);

// A level name ("panic", "fatal", "error", "warning" or "warn", "info",
// "debug", "trace", any case) or number 0-6.
std::optional<int> ParseLevel(std::string_view text);

// Which entries to show. Lines that are not entries are shown only when no
// filter is set.
struct LogFilter {
  // The least severe level shown (warning: warning, error, fatal, panic).
  std::optional<int> max_level;
  // The log lines carry no logger name; a component is matched against the
  // entry's "component" field when present, its "func" (the function that
  // logged) and its "file" (the source file, with or without ".cpp" and
  // without the line number).
  std::optional<std::string> component;
};

bool Matches(const LogFilter& filter, std::string_view line);

// Whether the entry is at level error or worse.
bool IsErrorEntry(const LogEntry& entry);

// The last entry at level error or worse of the log text ("" when none).
std::string LastErrorLine(std::string_view log_text);

// Reads the log at `path`, handing every line that the filter lets pass
// (without its line end) to `sink`. With `follow` it then waits for more,
// polling every `poll`, until `stop` is cancelled: a file replaced by
// rotation is read to its end and the new one from its start; a truncated
// file is read again from its start.
struct FollowOptions {
  bool follow = false;
  Duration poll = std::chrono::milliseconds(250);
};
[[nodiscard]] Result<void> ReadLog(const std::string& path, const LogFilter& filter,
                                   const FollowOptions& options, const Context& stop,
                                   const std::function<void(std::string_view)>& sink);

}  // namespace orvexa::ctl
