/*
 * Answers questions about the machine by reducing rows from Records to single values. Row queries
 * mostly run through wmiQuery, which applies the manager's time limit; the host name, the
 * interface address list and the volume rows are read directly, without it. Query errors are
 * passed up to the caller. Where just the first row matters, an empty list is no error: it is
 * logged and answered with a default. Storage, encryption and volume lookups first resolve the
 * system drive, then use its name to select their rows.
 */
#include "lib/system/system.h"

#include <set>
#include <utility>

#include "lib/logger/logger.h"
#include "lib/system/log.h"
#include "lib/utils/config.h"

namespace orvexa::system {

Manager::Manager() : Manager(DefaultRecords()) {}

Manager::Manager(std::shared_ptr<Records> records, Duration query_timeout)
    : records_(std::move(records)), query_timeout_(query_timeout) {}

// Callers name Row explicitly, since it cannot be deduced from a lambda passed as std::function.
template <typename Row>
Result<std::vector<Row>> Manager::wmiQuery(
    std::string_view what, std::function<Result<std::vector<Row>>(Records&)> query) {
  // The task holds its own reference to the records and captures no `this`, so it does not depend
  // on the manager's lifetime should it still be running when the limit expires.
  std::shared_ptr<Records> records = records_;
  return RunWithTimeout<std::vector<Row>>(
      what, query_timeout_,
      [records = std::move(records), query = std::move(query)]() { return query(*records); });
}

Result<std::string> Manager::Hostname() { return records_->Hostname(); }

std::string Manager::Platform() { return kPlatform; }

// Selects the drive property alone, which spares reading the sources of the other properties. With
// no rows it falls back to kSystemDrive, so callers still get a name to match on.
Result<std::string> Manager::getSystemDrive() {
  auto rows = wmiQuery<Win32_OperatingSystem>(
      "query Win32_OperatingSystem", [](Records& r) { return r.OperatingSystem(kOsSystemDrive); });
  if (!rows) return Fail(rows.error());
  if (rows->empty()) {
    log.Error("getSystemDrive: no data");
    return std::string(kSystemDrive);
  }
  return rows->front().SystemDrive;
}

Result<cpuInfo> Manager::CpuInfo() {
  auto rows =
      wmiQuery<Win32_Processor>("query Win32_Processor", [](Records& r) { return r.Processor(); });
  if (!rows) return Fail(rows.error());
  if (rows->empty()) {
    log.Error("CpuInfo: no data");
    return cpuInfo{};
  }
  // Rows stand for physical packages and the first one is reported: with two packages of 8 cores
  // each, the core count is 8.
  const Win32_Processor& p = rows->front();
  return cpuInfo{p.Name, p.NumberOfCores, p.NumberOfLogicalProcessors};
}

Result<std::uint64_t> Manager::Memory() {
  auto rows = wmiQuery<Win32_ComputerSystem>("query Win32_ComputerSystem",
                                             [](Records& r) { return r.ComputerSystem(); });
  if (!rows) return Fail(rows.error());
  if (rows->empty()) {
    log.Error("Memory: no data");
    return std::uint64_t{0};
  }
  return rows->front().TotalPhysicalMemory;
}

Result<hwIdInfo> Manager::HwIdInfo() {
  auto rows = wmiQuery<Win32_ComputerSystemProduct>(
      "query Win32_ComputerSystemProduct", [](Records& r) { return r.ComputerSystemProduct(); });
  if (!rows) return Fail(rows.error());
  if (rows->empty()) {
    log.Error("HwIdInfo: no data");
    return hwIdInfo{};
  }
  return hwIdInfo{rows->front().IdentifyingNumber, rows->front().UUID};
}

Result<osInfo> Manager::OsInfo() {
  auto rows = wmiQuery<Win32_OperatingSystem>("query Win32_OperatingSystem", [](Records& r) {
    return r.OperatingSystem(kOsCaptionVersion);
  });
  if (!rows) return Fail(rows.error());
  if (rows->empty()) {
    log.Error("OsInfo: no data");
    return osInfo{};
  }
  return osInfo{rows->front().Caption, rows->front().Version};
}

// The result is the moment of boot in seconds since 1970, not the time elapsed since then.
Result<std::uint64_t> Manager::Uptime() {
  auto rows = wmiQuery<Win32_OperatingSystem>("query Win32_OperatingSystem", [](Records& r) {
    return r.OperatingSystem(kOsLastBootUpTime);
  });
  if (!rows) return Fail(rows.error());
  if (rows->empty()) {
    log.Error("Uptime: no data");
    return std::uint64_t{0};
  }
  std::int64_t secs = rows->front().LastBootUpTime.time_since_epoch().count();
  // Checked before the cast, which would turn -1 into 18446744073709551615.
  if (secs < 0) return Failf("the last boot time {} lies before 1970", secs);
  return static_cast<std::uint64_t>(secs);
}

Result<storageInfo> Manager::StorageInfo() {
  auto drive = getSystemDrive();
  if (!drive) return Fail(drive.error());
  auto rows = wmiQuery<Win32_LogicalDisk>("query Win32_LogicalDisk",
                                          [](Records& r) { return r.LogicalDisk(); });
  if (!rows) return Fail(rows.error());
  for (const Win32_LogicalDisk& disk : *rows) {
    if (disk.DeviceID != *drive) continue;
    std::int64_t total = 0;
    // A size that does not parse, such as the empty string of a drive that reports none, skips the
    // row; if no other row matches, the result is a default storageInfo, not an error.
    if (!utils::ParseDecimalInt(disk.Size, total)) continue;
    // The difference wraps like the platform's 64-bit arithmetic.
    auto usage = static_cast<std::int64_t>(static_cast<std::uint64_t>(total) - disk.FreeSpace);
    // A total of 1000 with 400 free gives a usage of 600; 100 with 150 free gives -50. Subtracting
    // as unsigned avoids undefined signed overflow.
    return storageInfo{total, usage};
  }
  return storageInfo{};
}

Result<bool> Manager::IsDiskEncrypted() {
  auto drive = getSystemDrive();
  if (!drive) return Fail(drive.error());
  auto rows = wmiQuery<Win32_EncryptableVolume>(
      "query Win32_EncryptableVolume",
      [drive = *drive](Records& r) { return r.EncryptableVolume(drive); });
  if (!rows) {
    // This one error means the platform cannot encrypt volumes, hence a plain false. Others are
    // passed on, so a failed query is not mistaken for an unencrypted disk.
    if (Is(rows.error(), ErrNoVolumeEncryption)) return false;
    return Fail(rows.error());
  }
  if (rows->empty()) {
    log.Info("IsDiskEncrypted: no data");
    return false;
  }
  return rows->front().ProtectionStatus == 1;
}

Result<std::string> Manager::PrimaryIP() {
  auto rows = wmiQuery<Win32_NetworkAdapterConfiguration>(
      "query Win32_NetworkAdapterConfiguration",
      [](Records& r) { return r.NetworkAdapterConfiguration(); });
  if (!rows) return Fail(rows.error());
  std::set<std::string> first_addresses;
  for (const Win32_NetworkAdapterConfiguration& a : *rows) {
    if (a.IPEnabled && !a.IPAddress.empty()) first_addresses.insert(a.IPAddress.front());
  }
  auto addrs = records_->InterfaceAddresses();
  if (!addrs) {
    Error cause = addrs.error();
    return Fail(WrapF(cause, "Failed to get Primary IP, {}", cause));
  }
  for (const InterfaceAddress& a : *addrs) {
    if (!a.Address || !a.HasMask) continue;
    auto v4 = a.Address->To4();
    if (!v4 || v4->IsLoopback()) continue;
    std::string text = v4->String();
    // The comparison is textual, so an adapter whose first address is plain IPv6 cannot match the
    // IPv4 text built here.
    if (first_addresses.contains(text)) return text;
  }
  return std::string();
}

Result<std::string> Manager::GetSystemVolumeUuid() {
  auto drive = getSystemDrive();
  if (!drive) return Fail(drive.error());
  auto rows = records_->Volume();
  if (!rows) return Fail(rows.error());
  for (const Win32_Volume& v : *rows) {
    if (v.DriveLetter != *drive) continue;
    if (v.DeviceID.size() > 48) return v.DeviceID.substr(11, 36);
    return Failf("DeviceID length is not 49 '{}'", v.DeviceID);
  }
  return Failf("Cannot find system volume '{}'", *drive);
}

}  // namespace orvexa::system
