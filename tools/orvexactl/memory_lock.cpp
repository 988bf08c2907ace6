#include "tools/orvexactl/memory_lock.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "lib/base/text.h"
#include "lib/utils/files.h"
#include "tools/orvexactl/log_lines.h"

namespace orvexa::ctl {

namespace {

template <typename T>
std::optional<T> Number(std::string_view word, int base) {
  T value{};
  if (word.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> ParseEffectiveCapabilities(std::string_view status) {
  auto line = FieldLine(status, "CapEff:");
  if (!line) return std::nullopt;
  std::string_view rest = *line;
  std::string_view word = NextWord(rest);
  if (!TrimSpace(rest).empty()) return std::nullopt;
  return Number<std::uint64_t>(word, 16);
}

std::optional<LockLimit> ParseLockedMemoryLimit(std::string_view limits) {
  // "Max locked memory         8388608              8388608              bytes"
  auto line = FieldLine(limits, "Max locked memory");
  if (!line) return std::nullopt;
  std::string_view rest = *line;
  std::string_view soft = NextWord(rest);
  if (soft == "unlimited") return LockLimit{true, 0};
  auto bytes = Number<std::uint64_t>(soft, 10);
  if (!bytes) return std::nullopt;
  return LockLimit{false, *bytes};
}

std::string LimitText(const LockLimit& limit) {
  if (limit.unlimited) return "unlimited";
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (limit.bytes < 1024) return fmt::format("{} bytes", limit.bytes);
  double value = static_cast<double>(limit.bytes);
  std::size_t unit = 0;
  for (value /= 1024; value >= 1024 && unit + 1 < std::size(kUnits); value /= 1024) ++unit;
  return fmt::format("{:g} {}", value, kUnits[unit]);
}

MemoryLockProbe ProbeMemoryLock(pid_t pid, const std::string& proc_root, std::string_view log_text) {
  MemoryLockProbe probe;
  probe.pid = pid;
  std::vector<std::string> failures = LastRunProblemsHolding(log_text, kLockFailureText);
  probe.log_failures = static_cast<int>(failures.size());
  if (!failures.empty()) probe.last_log_failure = failures.back();
  if (pid <= 0) return probe;

  const std::string folder = fmt::format("{}/{}", proc_root, pid);
  auto status = utils::ReadFileToBytes(folder + "/status");
  auto limits = utils::ReadFileToBytes(folder + "/limits");
  if (!status || !limits) {
    probe.read_error = (!status ? status.error() : limits.error()).Text();
    return probe;
  }
  std::optional<std::uint64_t> caps = ParseEffectiveCapabilities(*status);
  probe.limit = ParseLockedMemoryLimit(*limits);
  if (!caps || !probe.limit) {
    probe.read_error = !caps ? fmt::format("{}/status holds no effective capability set", folder)
                             : fmt::format("{}/limits holds no locked-memory limit", folder);
    probe.limit.reset();
    return probe;
  }
  probe.cap_ipc_lock = ((*caps >> kCapIpcLock) & 1u) != 0;
  return probe;
}

}  // namespace orvexa::ctl
