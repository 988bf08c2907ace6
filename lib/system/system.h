// The system inventory: host name, processor, memory, hardware identifiers,
// operating system, boot time, system drive size and use, drive encryption,
// primary network address and the identifier of the system volume.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/system_volume.h"
#include "lib/system/records.h"
#include "lib/system/timeout.h"
#include "lib/base/error.h"

namespace orvexa::system {

// The platform name the agent reports to the server.
inline constexpr const char* kPlatform = "Windows";

struct cpuInfo {
  std::string Name;
  std::uint32_t PhysicalCores = 0;
  std::uint32_t LogicalCores = 0;
};

struct hwIdInfo {
  std::string SN;  // identifying number
  std::string Uuid;
};

struct osInfo {
  std::string Name;
  std::string Version;
};

struct storageInfo {
  std::int64_t Total = 0;  // bytes
  std::int64_t Usage = 0;  // bytes
};

// The inventory provider. It holds no state of its own: copies share the
// records they read, and one value serves every thread.
//
// Every operation but Hostname, PrimaryIP's address list and
// GetSystemVolumeUuid's volume list runs its query through the time-out
// wrapper: after `query_timeout` the caller gets an error wrapping
// ErrQueryTimeout and the query thread lives on unobserved.
class Manager final : public crypto::ISystemVolumeUuid {
 public:
  // This machine's records, queries limited to kQueryTimeout.
  Manager();
  explicit Manager(std::shared_ptr<Records> records, Duration query_timeout = kQueryTimeout);

  Result<std::string> Hostname();
  std::string Platform();
  Result<cpuInfo> CpuInfo();
  // Total physical memory in bytes.
  Result<std::uint64_t> Memory();
  Result<hwIdInfo> HwIdInfo();
  Result<osInfo> OsInfo();
  // The last boot time, in seconds since 1970-01-01 UTC.
  Result<std::uint64_t> Uptime();
  Result<storageInfo> StorageInfo();
  Result<bool> IsDiskEncrypted();
  // The primary IPv4 address in dotted form, or "".
  Result<std::string> PrimaryIP();
  // The 36-character UUID of the system volume, in the letter case reported.
  Result<std::string> GetSystemVolumeUuid() override;

  // The system drive; kSystemDrive when the operating system record is empty.
  Result<std::string> getSystemDrive();

 private:
  // Runs `query` on the records through the time-out wrapper.
  template <typename Row>
  Result<std::vector<Row>> wmiQuery(std::string_view what,
                                    std::function<Result<std::vector<Row>>(Records&)> query);

  std::shared_ptr<Records> records_;
  Duration query_timeout_;
};

}  // namespace orvexa::system
