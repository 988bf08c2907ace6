// One entry's line in the log: key=value fields separated by single spaces,
// e.g.  time=2026-12-16T00:31:06+00:00 level=info msg="a b" func=run file=program.cpp:198
// A value of letters, digits and "-._/@^+" stands bare (so may the empty
// value); any other is quoted, with \" \\ \n \r \t \a \b \f \v and \xHH for
// the other control bytes. The writer and the reader of that form live here
// together, so that what the logger writes is what the log's readers parse.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvexa::logger {

// The level names by number: 0 panic ... 6 trace.
inline constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                                "info",  "debug", "trace"};

// Appends " key=value" (no leading space on an empty line), quoting the
// value where it needs it.
void AppendField(std::string& line, std::string_view key, std::string_view value);

// One entry, as its line gives it.
struct LogEntry {
  std::vector<std::pair<std::string, std::string>> fields;  // in line order, values unquoted
  int level = -1;  // 0 panic ... 6 trace; -1 when the line names none known

  // The value of `key` ("" when the line has none).
  std::string Field(std::string_view key) const;
};

// Parses one line (a trailing "\n" or "\r\n" is ignored). Nothing when the
// line is not a sequence of key=value fields.
std::optional<LogEntry> ParseLogLine(std::string_view line);

// A level name ("panic", "fatal", "error", "warning" or "warn", "info",
// "debug", "trace", any case, surrounding white space ignored) or a number
// 0-6.
std::optional<int> ParseLevelName(std::string_view text);

}  // namespace orvexa::logger
