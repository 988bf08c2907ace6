#include "lib/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "lib/base/fd.h"
#include "lib/base/text.h"
#include "lib/logger/log_line.h"

namespace orvexa::logger {

namespace {

std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}

// Loggers live as long as the process; a deque keeps their addresses stable.
std::deque<std::unique_ptr<CLogger>>& Registry() {
  static std::deque<std::unique_ptr<CLogger>> loggers;
  return loggers;
}

std::mutex g_stderr_mu;
int g_stderr_fd = -1;  // the standard-error file, kept open for the process's life

// "+08:00" style offset of a broken-down local time.
std::string ZoneOffset(const std::tm& tm) {
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::tm LocalTime(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string Rfc3339Now() {
  std::tm tm = LocalTime(std::chrono::system_clock::now());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ZoneOffset(tm));
}

// A level as the levels file gives it: a decimal number within an int.
std::optional<int> ParseLevel(std::string_view text) {
  std::optional<std::int64_t> n = ParseDecimal(text);
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

}  // namespace

std::string_view LevelName(Level level) {
  const auto i = static_cast<std::size_t>(level);
  return i < kLevelNames.size() ? kLevelNames[i] : "unknown";
}

std::string FunctionBaseName(std::string_view pretty) {
  // GCC renders e.g. "void orvexa::service::program::run(int)" or
  // "orvexa::run()::<lambda()>": the name ends at the first "(" outside
  // angle brackets and starts after the last "::" or space before it.
  int depth = 0;
  std::size_t end = pretty.size();
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  std::string_view head = pretty.substr(0, end);
  // Drop template arguments at the end of the name.
  if (!head.empty() && head.back() == '>') {
    int d = 0;
    for (std::size_t i = head.size(); i-- > 0;) {
      if (head[i] == '>') ++d;
      if (head[i] == '<' && --d == 0) {
        head = head.substr(0, i);
        break;
      }
    }
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == ' ') start = i + 1;
    if (head[i] == ':' && i + 1 < head.size() && head[i + 1] == ':') start = i + 2;
  }
  return std::string(head.substr(start));
}

std::string FormatEntry(Level level, std::string_view msg, const std::source_location& loc,
                        const Fields& fields) {
  std::string line;
  AppendField(line, "time", Rfc3339Now());
  AppendField(line, "level", LevelName(level));
  if (!msg.empty()) AppendField(line, "msg", msg);
  AppendField(line, "func", FunctionBaseName(loc.function_name()));
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  AppendField(line, "file", fmt::format("{}:{}", file, loc.line()));
  for (const auto& [k, v] : fields) AppendField(line, k, v);
  line.push_back('\n');
  return line;
}

CLogger::CLogger(std::string component, std::string path)
    : component_(std::move(component)), path_(std::move(path)) {}

std::string CLogger::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

int CLogger::GetLevel() const {
  std::lock_guard lock(mu_);
  return level_;
}

void CLogger::SetLevel(int level) {
  std::lock_guard lock(mu_);
  level_ = level;
}

void CLogger::SetPath(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

void CLogger::SetWriter(std::shared_ptr<RotateLogWriter> writer) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
}

void CLogger::Log(Level level, std::string_view msg, const std::source_location& loc,
                  const Fields& fields) {
  if (!Enabled(level)) return;
  std::string line = FormatEntry(level, msg, loc, fields);
  if (level <= Level::Error) NotifyErrorFired();
  std::shared_ptr<RotateLogWriter> writer;
  {
    std::lock_guard lock(mu_);
    writer = writer_;
  }
  if (!writer) {
    (void)WriteAll(STDOUT_FILENO, line);  // standard output has nobody to tell
    return;
  }
  // Through the line-end converter, 4096 bytes at a time, then to the writer
  // in one write: the writer decides on rotation once per entry, so an entry
  // never straddles two files, and no other entry comes between its pieces.
  std::lock_guard lock(mu_);
  ToCRLF crlf;
  std::array<char, 4096> buf;
  std::string converted;
  converted.reserve(line.size() + line.size() / 64 + 2);
  std::string_view rest = line;
  while (!rest.empty()) {
    ToCRLF::Progress p = crlf.Transform(buf.data(), buf.size(), rest);
    rest.remove_prefix(p.read);
    converted.append(buf.data(), p.written);
  }
  (void)writer->Write(converted);  // a failure is noted by the writer
}

CLogger& NewWithPath(std::string component, std::string log_path) {
  std::lock_guard lock(RegistryMutex());
  Registry().push_back(std::make_unique<CLogger>(std::move(component), std::move(log_path)));
  return *Registry().back();
}

CLogger& New(std::string component) { return NewWithPath(std::move(component), ""); }

std::vector<CLogger*> Loggers() {
  std::lock_guard lock(RegistryMutex());
  std::vector<CLogger*> out;
  for (auto& l : Registry()) out.push_back(l.get());
  return out;
}

Result<void> InitStdErrFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Fail(PathError("open", path, errno));
  auto now = std::chrono::system_clock::now();
  std::tm tm = LocalTime(now);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
            1'000'000'000LL;
  char zone[64] = {};
  std::strftime(zone, sizeof(zone), "%Z", &tm);
  std::string off = ZoneOffset(tm);
  off.erase(std::remove(off.begin(), off.end(), ':'), off.end());
  std::string banner = fmt::format("\n\nInit at {:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09} {} {}\n\r\n",
                                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                   tm.tm_min, tm.tm_sec, ns, off, zone);
  (void)WriteAll(fd.Get(), banner);  // the banner is a courtesy; the redirection is what counts
  if (::dup2(fd.Get(), STDERR_FILENO) < 0) return Fail(Wrap(ErrnoError(errno), "dup2"));
  std::lock_guard lock(g_stderr_mu);
  UniqueFd previous(std::exchange(g_stderr_fd, fd.Release()));
  return Ok();
}

void WriteStderrFile(std::string_view text) {
  std::lock_guard lock(g_stderr_mu);
  std::string line(text);
  line.append("\r\n");
  // The last place a failure could be told: nothing is left to tell of this one.
  (void)WriteAll(g_stderr_fd >= 0 ? g_stderr_fd : STDERR_FILENO, line);
}

std::map<std::string, int> ReadComponentLevels(const std::string& path) {
  std::map<std::string, int> levels;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return levels;
  Result<std::string> content = ReadAll(fd.Get());
  if (!content) return {};
  std::string_view rest = *content;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && line.find('=', eq + 1) == std::string_view::npos) {
      if (std::optional<int> level = ParseLevel(line.substr(eq + 1))) {
        levels[std::string(line.substr(0, eq))] = *level;
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return levels;
}

void ResetLogPathAndLogLevel(const std::string& log_path, const std::string& log_level_path) {
  std::map<std::string, int> levels = ReadComponentLevels(log_level_path);
  for (CLogger* l : Loggers()) {
    auto it = levels.find(l->Component());
    l->SetLevel(it != levels.end() ? it->second : kDefaultLevel);
    if (l->Path().empty()) l->SetPath(log_path);
  }
  for (CLogger* l : Loggers()) {
    std::string path = l->Path();
    if (!path.empty()) l->SetWriter(WriterFor(path));
  }
}

}  // namespace orvexa::logger
