// The data folder, configuration items and the device status.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace orvexa::utils {

// Names of the data folder's items.
inline constexpr const char* kConfigTenant = "tenant";
inline constexpr const char* kConfigDomain = "domain";
inline constexpr const char* kConfigReportStatusPeriod = "report_status_period";
inline constexpr const char* kConfig2WaySyncPeriod = "2way_sync_period";
inline constexpr const char* kConfigAgentVersion = "agent_version";
inline constexpr const char* kConfigMaxUpgradeSize = "max_upgrade_size";
// One step of the server connection's reconnection back-off, in
// milliseconds (default: one second; at least 1).
inline constexpr const char* kConfigReconnectBackoffMs = "reconnect_backoff_ms";
// How many users of one "user" answer share a transaction of each store and
// a replacement of the account table (default 10000; at least 1). A stop
// ends an answer after the users of such a step.
inline constexpr const char* kConfigSyncBatchSize = "sync_batch_size";
// The first wait, in milliseconds, of the slowed checks after a run of
// failed sign-ins of one name (default 2000; at least 1); it doubles with
// each further failure up to a minute.
inline constexpr const char* kConfigSigninThrottleMs = "signin_throttle_ms";
// Whether a sign-in needs a one-time code after the password: "off" (the
// default when the item is missing), "totp" (users whose record carries a
// key) or "totp_required" (every directory user; one without a key is
// refused). See SecondFactorSetting.
inline constexpr const char* kConfigSigninSecondFactor = "signin_second_factor";
inline constexpr const char* kDeviceStatusFile = "device_status";

// Device status words.
inline constexpr const char* kStatusNewlyInstalled = "newly_installed";
inline constexpr const char* kStatusRebootNeeded = "reboot_needed";
inline constexpr const char* kStatusInit = "init";
inline constexpr const char* kStatusStaged = "staged";
inline constexpr const char* kStatusApproved = "approved";
inline constexpr const char* kStatusRemoved = "removed";
inline constexpr const char* kStatusDeviceUuidDuplicated = "device_uuid_duplicated";
inline constexpr const char* kStatusDeviceSignatureChanged = "device_signature_changed";

// The agent reports this machine once at its first start and then waits for
// its restart: "newly_installed" (not started since the enrolment) and
// "reboot_needed".
inline bool WaitsForRestart(std::string_view device_status) {
  return device_status == kStatusNewlyInstalled || device_status == kStatusRebootNeeded;
}

// The machine-wide application data folder: PROGRAMDATA when set and not
// empty, else /var/lib. Resolved anew on every call.
Result<std::string> ProgramDataFolder();

// The data folder (empty `subfolder`) or the data folder joined with
// `subfolder` ("data/verifier.db" names a file in the "data" subfolder).
// Creates nothing.
Result<std::string> GetDataFolder(const std::string& subfolder = "");

// The content of configuration item `name`, byte for byte, cached after the
// first successful read.
Result<std::string> GetConfig(const std::string& name);
// Writes the item whole (mode 0600) and, on success, updates the cache.
Result<void> SetConfig(const std::string& name, const std::string& value);
// A numeric item: `def` when the item is missing, not a decimal integer, or
// below `min`.
std::int64_t GetConfigNumber(const std::string& name, std::int64_t def, std::int64_t min);
// A period item counted in whole `unit`s (seconds, in the agent): `def` when
// GetConfigNumber would give the default, and also when the period is too
// long to wait for: its duration must fit in half the steady clock's range,
// so that a deadline of now plus the period can always be represented (a
// period whose duration or deadline overflows would come round at once).
std::int64_t GetConfigPeriod(const std::string& name, std::int64_t def, std::int64_t min,
                             std::chrono::steady_clock::duration unit);
// The longest period in `unit`s that GetConfigPeriod accepts.
std::int64_t LongestPeriod(std::chrono::steady_clock::duration unit);
// Decimal integer text as the configuration accepts it (optional sign, digits
// only, no spaces or line ends): ParseDecimal of lib/base/text.h.
bool ParseDecimalInt(const std::string& text, std::int64_t& out);
// The values of kConfigSigninSecondFactor. kInvalid is any other value: it
// is named in the log, and sign-ins then need the code as with
// kTotpRequired.
enum class SecondFactorSetting { kOff, kTotp, kTotpRequired, kInvalid };
// The item's value, white space around it ignored; the words are matched
// exactly (letter case included).
SecondFactorSetting ParseSecondFactor(std::string_view value);
// The word of a setting ("off", "totp", "totp_required"); empty for
// kInvalid.
std::string_view SecondFactorName(SecondFactorSetting setting);

// Test hook: forgets every cached item.
void ResetConfigCache();

// The in-memory device status ("init" before the file was read).
std::string GetDeviceStatus();
// Loads the status from `device_status` into memory.
Result<void> ReloadDeviceStatus();
// Writes the status to `device_status` and, when that succeeded, into memory.
Result<void> SetDeviceStatus(const std::string& status);
// Test hook: the in-memory status back to "init". Kept: the status is the
// process's one cached value, which the handlers and the service read.
void ResetDeviceStatusForTest();

}  // namespace orvexa::utils
