// Component loggers. The rotated log file is in log_writer.h, the log report
// in log_report.h; this header brings both.
//
// Every package makes one logger for itself while the process initializes,
// in its own log.h, and every file of the package includes that header:
//
//   namespace orvexa::db {
//   inline logger::CLogger& log = logger::New("lib_db");
//   }
//   log.Info("Service start with status '{}'", status);
//
// Entries are key=value lines: time, level, msg, func, file, then any extra
// fields sorted by key. Each entry reports its caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/error.h"
#include "lib/logger/log_report.h"
#include "lib/logger/log_writer.h"

namespace orvexa::logger {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

inline constexpr int kDefaultLevel = 4;

std::string_view LevelName(Level level);

// A format string that also records where it was written.
template <typename... Args>
struct FmtLoc {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FmtLoc(const S& s, std::source_location where = std::source_location::current())
      : fmt(s), loc(where) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

using Fields = std::map<std::string, std::string>;

class CLogger {
 public:
  CLogger(std::string component, std::string path);

  const std::string& Component() const { return component_; }
  std::string Path() const;
  int GetLevel() const;
  void SetLevel(int level);
  bool Enabled(Level level) const { return static_cast<int>(level) <= GetLevel(); }

  // Writes one entry; `fields` are extra key=value pairs.
  void Log(Level level, std::string_view msg, const std::source_location& loc,
           const Fields& fields = {});

#define ORVEXA_LOG_LEVEL_METHOD(Name, Lvl)                                                   \
  template <typename... Args>                                                                \
  void Name(FmtLoc<std::type_identity_t<Args>...> f, Args&&... args) {                       \
    if (!Enabled(Lvl)) return;                                                               \
    Log(Lvl, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);                        \
  }                                                                                          \
  template <typename... Args>                                                                \
  void Name##WithFields(const Fields& fields, FmtLoc<std::type_identity_t<Args>...> f,       \
                        Args&&... args) {                                                    \
    if (!Enabled(Lvl)) return;                                                               \
    Log(Lvl, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc, fields);                \
  }
  ORVEXA_LOG_LEVEL_METHOD(Panic, Level::Panic)
  ORVEXA_LOG_LEVEL_METHOD(Fatal, Level::Fatal)
  ORVEXA_LOG_LEVEL_METHOD(Error, Level::Error)
  ORVEXA_LOG_LEVEL_METHOD(Warning, Level::Warning)
  ORVEXA_LOG_LEVEL_METHOD(Info, Level::Info)
  ORVEXA_LOG_LEVEL_METHOD(Debug, Level::Debug)
  ORVEXA_LOG_LEVEL_METHOD(Trace, Level::Trace)
#undef ORVEXA_LOG_LEVEL_METHOD

  // Internal: start-up points the logger at its file.
  void SetPath(std::string path);
  void SetWriter(std::shared_ptr<RotateLogWriter> writer);

 private:
  const std::string component_;
  mutable std::mutex mu_;
  std::string path_;
  int level_ = kDefaultLevel;
  std::shared_ptr<RotateLogWriter> writer_;  // null: standard output
};

// Makes a component logger at level 4 writing to standard output until
// start-up redirects it, and adds it to the process's list. The logger lives
// as long as the process.
CLogger& NewWithPath(std::string component, std::string log_path);
CLogger& New(std::string component);

// Every logger made so far.
std::vector<CLogger*> Loggers();

// Opens `path` for appending (mode 0600) and makes it the process's standard
// error (descriptor 2).
Result<void> InitStdErrFile(const std::string& path);

// Appends the text and "\r\n" to the standard-error file.
void WriteStderrFile(std::string_view text);

// Points every logger without a path at `log_path` and sets the levels from
// the per-component levels file.
void ResetLogPathAndLogLevel(const std::string& log_path, const std::string& log_level_path);

// Reads the per-component levels file: component name to level. A missing or
// unreadable file gives no entries.
std::map<std::string, int> ReadComponentLevels(const std::string& path);

// Internal, exposed for tests: the calling function's bare name from a
// compiler-rendered signature, and one formatted entry (with its "\n").
std::string FunctionBaseName(std::string_view pretty);
std::string FormatEntry(Level level, std::string_view msg, const std::source_location& loc,
                        const Fields& fields);

}  // namespace orvexa::logger
