// The service log as orvexactl reads it: the agent's key=value entries
// ("time=... level=info msg=\"...\" func=run file=program.cpp:198 k=v",
// parsed as lib/logger/log_line.h writes them), filtered by level and by the
// part of the agent that wrote them, and followed while the agent writes and
// rotates the file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/logger/log_line.h"

namespace orvexa::ctl {

// The log's file name in the log folder; rotation renames it to
// service.log_1, service.log_2, ...
inline constexpr const char* kServiceLogFile = "service.log";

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
bool IsErrorEntry(const logger::LogEntry& entry);

// The last entry at level error or worse of the log text ("" when none).
std::string LastErrorLine(std::string_view log_text);

// The message the agent logs first at every start.
inline constexpr std::string_view kStartBanner = "====== Start service: ";

// The entries at level warning or worse that hold `needle`, of the agent's
// last run: those after the last start banner of the log text (all of them
// when it holds none), oldest first.
std::vector<std::string> LastRunProblemsHolding(std::string_view log_text, std::string_view needle);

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
