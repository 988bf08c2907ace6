#include "lib/logger/log_report.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/base/fd.h"
#include "lib/base/text.h"

namespace orvexa::logger {

namespace {

const Clock* g_report_clock = nullptr;
std::mutex g_report_mu;
std::int64_t g_error_fired = 0;
std::int64_t g_last_error_sent = 0;
constexpr std::int64_t kSendInterval = 86400;
constexpr std::int64_t kReportDelay = 10;
// Lines of each log file that go into the report.
constexpr std::size_t kTail = 50;

// Those who wait for an error to arm the report; never destroyed, as any
// thread may log until the process ends.
Listeners& ArmedListeners() {
  static Listeners* listeners = new Listeners;
  return *listeners;
}

std::int64_t ReportNow() {
  const Clock& clock = g_report_clock != nullptr ? *g_report_clock : RealClock();
  return clock.UnixSeconds();
}

// The content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadWhole(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  Result<std::string> content = ReadAll(fd.Get());
  if (!content) return std::nullopt;
  return std::move(*content);
}

// The last kTail pieces of `content` between line ends, trimmed; the line
// of an outgoing log upload stands as a placeholder, so that a report never
// carries the previous report.
std::vector<std::string> Tail(const std::string& content) {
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
  if (pieces.size() > kTail) pieces.erase(pieces.begin(), pieces.end() - kTail);
  for (std::string& p : pieces) {
    if (p.find(">>> [deviceLog]") != std::string::npos) {
      p = "[deviceLog] (content)";
    } else {
      p = std::string(TrimSpace(p));
    }
  }
  return pieces;
}

}  // namespace

void SetReportClock(const Clock* clock) {
  std::lock_guard lock(g_report_mu);
  g_report_clock = clock;
}

void NotifyErrorFired() {
  bool armed = false;
  {
    std::lock_guard lock(g_report_mu);
    if (g_error_fired == 0) {
      g_error_fired = ReportNow();
      armed = true;
    }
  }
  if (armed) ArmedListeners().Notify();
}

bool NeedReport() { return TimeToReport() == std::chrono::seconds::zero(); }

std::optional<std::chrono::seconds> TimeToReport() {
  std::lock_guard lock(g_report_mu);
  if (g_error_fired == 0) return std::nullopt;
  const std::int64_t due = std::max(g_last_error_sent + kSendInterval, g_error_fired + kReportDelay);
  return std::chrono::seconds(std::max<std::int64_t>(due - ReportNow(), 0));
}

Listeners::Subscription OnReportArmed(std::function<void()> fn) {
  return ArmedListeners().Add(std::move(fn));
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
  Result<std::vector<std::string>> names = SortedFolderNames(path);
  if (!names) return Fail(names.error());
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& name : *names) {
    if (name.find('_') != std::string::npos) continue;  // rotated copies stay home
    std::optional<std::string> content = ReadWhole(path + "/" + name);
    if (!content) continue;
    out[name] = Tail(*content);
  }
  return out;
}

}  // namespace orvexa::logger
