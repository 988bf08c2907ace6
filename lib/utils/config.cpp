#include "lib/utils/config.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "lib/base/text.h"
#include "lib/logger/logger.h"
#include "lib/utils/files.h"
#include "lib/utils/log.h"

namespace orvexa::utils {

namespace {

// Held during file access as well, so that a reader cannot cache old content over a value just
// set.
std::mutex g_config_lock;
std::map<std::string, std::string> g_configs;

std::mutex g_device_status_lock;
std::string g_device_status = kStatusInit;

}  // namespace

Result<std::string> ProgramDataFolder() {
  const char* env = std::getenv("PROGRAMDATA");
  std::string base = (env != nullptr && env[0] != '\0') ? env : "/var/lib";
  if (base.empty()) return Fail("unable to find program data path");
  // A relative path would depend on the working directory of the process.
  if (base.front() != '/') {
    Error cause(fmt::format("PROGRAMDATA '{}' is not an absolute path", base));
    return Fail(WrapF(cause, "unable to find program data path ({})", cause));
  }
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) {
    Error cause = PathError("stat", base, errno);
    return Fail(WrapF(cause, "unable to find program data path ({})", cause));
  }
  if (!S_ISDIR(st.st_mode)) {
    Error cause(fmt::format("'{}' is not a folder", base));
    return Fail(WrapF(cause, "unable to find program data path ({})", cause));
  }
  return base;
}

// Only the base folder is checked; the returned path itself need not exist.
Result<std::string> GetDataFolder(const std::string& subfolder) {
  auto base = ProgramDataFolder();
  if (!base) return Fail(base.error());
  std::string folder = JoinPath(JoinPath(*base, "Quorvane"), "OrvexaAgent");
  if (subfolder.empty()) return folder;
  return JoinPath(folder, subfolder);
}

Result<std::string> GetConfig(const std::string& name) {
  std::lock_guard lock(g_config_lock);
  // A cached item hides later changes to its file or to PROGRAMDATA until ResetConfigCache. Failed
  // reads are not cached, so a missing item is looked for again on the next call.
  if (auto it = g_configs.find(name); it != g_configs.end()) return it->second;
  auto path = GetDataFolder(name);
  if (!path) return Fail(path.error());
  auto content = ReadFileToBytes(*path);
  if (!content) return Fail(content.error());
  g_configs[name] = *content;
  return *content;
}

Result<void> SetConfig(const std::string& name, const std::string& value) {
  std::lock_guard lock(g_config_lock);
  auto path = GetDataFolder(name);
  if (!path) return Fail(path.error());
  if (auto r = WriteFile(*path, value, 0600); !r) return r;
  g_configs[name] = value;
  return Ok();
}

bool ParseDecimalInt(const std::string& text, std::int64_t& out) {
  std::optional<std::int64_t> n = ParseDecimal(text);
  if (!n) return false;
  out = *n;
  return true;
}

// The default is returned as given, even if it is below the minimum. Content is not trimmed, so
// "60" followed by a line end yields the default.
std::int64_t GetConfigNumber(const std::string& name, std::int64_t def, std::int64_t min) {
  auto value = GetConfig(name);
  if (!value) return def;
  std::int64_t n = 0;
  if (!ParseDecimalInt(*value, n) || n < min) return def;
  return n;
}

std::int64_t LongestPeriod(std::chrono::steady_clock::duration unit) {
  using Duration = std::chrono::steady_clock::duration;
  // Half the range for the period, the other half for the clock's own
  // reading (it counts from boot).
  const Duration longest = Duration::max() / 2;
  // Avoids dividing by zero; the answer 0 makes GetConfigPeriod turn down every positive count.
  if (unit <= Duration::zero()) return 0;
  // With a 64-bit nanosecond clock and a unit of one second this is 4611686018.
  return longest / unit;
}

std::int64_t GetConfigPeriod(const std::string& name, std::int64_t def, std::int64_t min,
                             std::chrono::steady_clock::duration unit) {
  std::int64_t n = GetConfigNumber(name, def, min);
  // Compares counts, because multiplying n by the unit could overflow.
  if (n > LongestPeriod(unit)) return def;
  return n;
}

std::string_view SecondFactorName(SecondFactorSetting setting) {
  switch (setting) {
    case SecondFactorSetting::kOff: return "off";
    case SecondFactorSetting::kTotp: return "totp";
    case SecondFactorSetting::kTotpRequired: return "totp_required";
    case SecondFactorSetting::kInvalid: break;
  }
  return "";
}

SecondFactorSetting ParseSecondFactor(std::string_view value) {
  const std::string_view word = TrimSpace(value);
  for (SecondFactorSetting s :
       {SecondFactorSetting::kOff, SecondFactorSetting::kTotp, SecondFactorSetting::kTotpRequired}) {
    if (word == SecondFactorName(s)) return s;
  }
  return SecondFactorSetting::kInvalid;
}

void ResetConfigCache() {
  std::lock_guard lock(g_config_lock);
  g_configs.clear();
}

std::string GetDeviceStatus() {
  std::lock_guard lock(g_device_status_lock);
  return g_device_status;
}

Result<void> ReloadDeviceStatus() {
  // Held from the read to the assignment, so a concurrent SetDeviceStatus cannot be overwritten
  // with older content. On failure the status in memory stays as it was.
  std::lock_guard lock(g_device_status_lock);
  log.Info("ReloadDeviceStatus");
  auto path = GetDataFolder(kDeviceStatusFile);
  if (!path) return Fail(path.error());
  auto content = ReadFileToBytes(*path);
  if (!content) return Fail(content.error());
  g_device_status = *content;
  log.Info("ReloadDeviceStatus success, deviceStatus = {}", g_device_status);
  return Ok();
}

Result<void> SetDeviceStatus(const std::string& status) {
  std::lock_guard lock(g_device_status_lock);
  log.Info("SetDeviceStatus {}", status);
  auto path = GetDataFolder(kDeviceStatusFile);
  if (!path) return Fail(path.error());
  if (auto r = WriteFile(*path, status, 0644); !r) return r;
  g_device_status = status;
  // By now the status is stored in the file and in memory, so a failure here is logged and the
  // call still succeeds.
  if (!SetFilePermForCredProvider(*path, 0600)) {
    log.Error("Failed to change device_status to proper permission");
  }
  return Ok();
}

void ResetDeviceStatusForTest() {
  std::lock_guard lock(g_device_status_lock);
  g_device_status = kStatusInit;
}

}  // namespace orvexa::utils
