#include "lib/logger/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>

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

std::mutex& WritersMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::shared_ptr<RotateLogWriter>>& Writers() {
  static std::map<std::string, std::shared_ptr<RotateLogWriter>> writers;
  return writers;
}

std::mutex g_stderr_mu;
int g_stderr_fd = -1;

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void AppendValue(std::string& out, std::string_view value) {
  if (std::all_of(value.begin(), value.end(), [](char c) { return IsBareChar(static_cast<unsigned char>(c)); })) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append(fmt::format("\\x{:02x}", c));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void AppendField(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(key);
  out.push_back('=');
  AppendValue(out, value);
}

const Clock* g_report_clock = nullptr;
std::mutex g_report_mu;
std::int64_t g_error_fired = 0;
std::int64_t g_last_error_sent = 0;
constexpr std::int64_t kSendInterval = 86400;
constexpr std::int64_t kReportDelay = 10;

std::int64_t ReportNow() {
  const Clock& clock = g_report_clock != nullptr ? *g_report_clock : RealClock();
  return clock.UnixSeconds();
}

// Go's strconv.Atoi: optional sign, decimal digits only, in range.
bool ParseDecimal(std::string_view s, int& out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

std::string TrimSpace(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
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
    WriteAll(STDOUT_FILENO, line);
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

ToCRLF::Progress ToCRLF::Transform(char* dst, std::size_t dst_len, std::string_view src) const {
  Progress p{0, 0, false};
  while (p.read < src.size()) {
    char c = src[p.read];
    if (c == '\n') {
      if (dst_len - p.written < 2) {
        p.short_dst = true;
        break;
      }
      dst[p.written++] = '\r';
      dst[p.written++] = '\n';
    } else {
      if (dst_len - p.written < 1) {
        p.short_dst = true;
        break;
      }
      dst[p.written++] = c;
    }
    ++p.read;
  }
  return p;
}

RotateLogWriter::RotateLogWriter(std::string path) : path_(std::move(path)) {}

RotateLogWriter::~RotateLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> RotateLogWriter::OpenLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    WriteStderrFile("Failed to open log at '" + path_ + "'");
    return Fail(PathError("open", path_, err));
  }
  fd_ = fd;
  return Ok();
}

Result<std::size_t> RotateLogWriter::Write(std::string_view bytes) {
  std::lock_guard lock(lock_);
  if (fd_ < 0) {
    if (auto r = OpenLocked(); !r) return Fail(r.error());
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int err = errno;
    WriteStderrFile("Failed to stat log at '" + path_ + "'");
    return Fail(PathError("stat", path_, err));
  }
  if (st.st_size > kSingleLogSize) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      int err = errno;
      WriteStderrFile("Failed to close log at '" + path_ + "'");
      return Fail(PathError("close", path_, err));
    }
    ::unlink(fmt::format("{}_{}", path_, kKeepLogNum).c_str());
    for (int i = kKeepLogNum - 1; i >= 1; --i) {
      ::rename(fmt::format("{}_{}", path_, i).c_str(), fmt::format("{}_{}", path_, i + 1).c_str());
    }
    ::rename(path_.c_str(), (path_ + "_1").c_str());
    if (auto r = OpenLocked(); !r) return Fail(r.error());
  }
  if (!WriteAll(fd_, bytes)) {
    return Fail(PathError("write", path_, errno));
  }
  return bytes.size();
}

std::shared_ptr<RotateLogWriter> WriterFor(const std::string& path) {
  std::lock_guard lock(WritersMutex());
  auto& w = Writers()[path];
  if (!w) w = std::make_shared<RotateLogWriter>(path);
  return w;
}

Result<void> InitStdErrFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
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
  WriteAll(fd, banner);
  if (::dup2(fd, STDERR_FILENO) < 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrap(ErrnoError(err), "dup2"));
  }
  std::lock_guard lock(g_stderr_mu);
  if (g_stderr_fd >= 0) ::close(g_stderr_fd);
  g_stderr_fd = fd;
  return Ok();
}

void WriteStderrFile(std::string_view text) {
  std::lock_guard lock(g_stderr_mu);
  std::string line(text);
  line.append("\r\n");
  WriteAll(g_stderr_fd >= 0 ? g_stderr_fd : STDERR_FILENO, line);
}

std::map<std::string, int> ReadComponentLevels(const std::string& path) {
  std::map<std::string, int> levels;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return levels;
  std::string content;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) content.append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return {};
  std::string_view rest = content;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && line.find('=', eq + 1) == std::string_view::npos) {
      int level = 0;
      if (ParseDecimal(line.substr(eq + 1), level)) {
        levels[std::string(line.substr(0, eq))] = level;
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

void SetReportClock(const Clock* clock) {
  std::lock_guard lock(g_report_mu);
  g_report_clock = clock;
}

void NotifyErrorFired() {
  std::lock_guard lock(g_report_mu);
  if (g_error_fired == 0) g_error_fired = ReportNow();
}

bool NeedReport() {
  std::lock_guard lock(g_report_mu);
  std::int64_t now = ReportNow();
  return g_error_fired != 0 && now >= g_last_error_sent + kSendInterval &&
         now - g_error_fired >= kReportDelay;
}

void SetLastErrorSent(std::int64_t unix_time) {
  std::lock_guard lock(g_report_mu);
  g_last_error_sent = unix_time;
  g_error_fired = 0;
}

void ResetReportState() {
  std::lock_guard lock(g_report_mu);
  g_last_error_sent = 0;
  g_error_fired = 0;
}

Result<std::map<std::string, std::vector<std::string>>> CollectLogs(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(PathError("open", path, errno));
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());

  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& name : names) {
    if (name.find('_') != std::string::npos) continue;
    std::string file = path + "/" + name;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string content;
    char buf[8192];
    bool failed = false;
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) continue;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
      std::size_t nl = content.find('\n', start);
      if (nl == std::string::npos) {
        pieces.push_back(content.substr(start));
        break;
      }
      pieces.push_back(content.substr(start, nl - start));
      start = nl + 1;
    }
    constexpr std::size_t kTail = 50;
    if (pieces.size() > kTail) pieces.erase(pieces.begin(), pieces.end() - kTail);
    for (std::string& p : pieces) {
      if (p.find(">>> [deviceLog]") != std::string::npos) {
        p = "[deviceLog] (content)";
      } else {
        p = TrimSpace(p);
      }
    }
    out[name] = std::move(pieces);
  }
  return out;
}

}  // namespace orvexa::logger
