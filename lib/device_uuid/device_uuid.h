// The hardware signature: the firmware's product UUID, the serial number of
// the disk under the system volume and the hardware addresses of the network
// interfaces. It is kept in the data folder and compared at every start, so
// the agent notices when its installation turns up on other hardware. A
// system volume that lies on no disk (an overlay, tmpfs, 9p or NFS root, a
// container's directory root, a mount source without a block device) gives
// a signature without disk serials.
#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/system/records.h"
#include "lib/base/error.h"

namespace orvexa::device_uuid {

// The signature file's name in the data folder.
inline constexpr const char* kDeviceSignatureFile = "device_signature";
// The folder of the operating system; the volume that holds it is the
// system volume.
inline constexpr const char* kSystemRoot = "/";

struct DeviceSignature {
  std::string BiosUuid;                // lower case
  std::vector<std::string> DiskUuids;  // serial number of the system disk (one entry, none without a disk)
  std::vector<std::string> MacAddrs;   // lower-case colon form, in interface order

  friend bool operator==(const DeviceSignature&, const DeviceSignature&) = default;
};

// The JSON form: {"bios_uuid", "disk_uuids", "mac_addrs"} in this order, an
// empty list as null.
nlohmann::ordered_json ToJson(const DeviceSignature& ds);
// Compact JSON text of ToJson.
std::string Marshal(const DeviceSignature& ds);
// Parses the JSON form as the agent reads JSON everywhere: a missing key or a
// null leaves its field empty, unknown keys are ignored; text that is not
// JSON, or a value of the wrong type, is an error.
Result<DeviceSignature> Unmarshal(std::string_view text);
// The text form used in logs: {<bios uuid> [<disk> ...] [<mac> ...]}.
std::string ToString(const DeviceSignature& ds);

// The product UUID of the machine, in lower case.
Result<std::string> GetBiosUuid();
Result<std::string> GetBiosUuid(system::Records& records);

// The list of one entry made from GetSystemVolumeDiskUuid; the empty list
// when the system volume lies on no disk (ErrNoSystemDisk). Every other
// failure is returned.
Result<std::vector<std::string>> GetDiskUuids();
Result<std::vector<std::string>> GetDiskUuids(system::Records& records);

// The system volume lies on no block device, so on no disk to name.
inline const Error ErrNoSystemDisk = Error::Named("the system volume lies on no disk");

// The serial number of the disk that holds the system volume (the first disk
// when the volume spans several), as the disk reports it: unchanged, so ""
// for a disk that reports none. Fails with ErrNoSystemDisk when the volume
// lies on no disk.
Result<std::string> GetSystemVolumeDiskUuid();
Result<std::string> GetSystemVolumeDiskUuid(system::Records& records);

// The disks under the volume mounted at `path`, first extent first.
Result<std::vector<system::DiskExtent>> GetVolumeDiskExtents(const std::string& path);
Result<std::vector<system::DiskExtent>> GetVolumeDiskExtents(system::Records& records,
                                                             const std::string& path);

// The hardware addresses of every network interface, up or down, in
// interface order; interfaces without one (or with an all-zero one, such as
// the loopback) contribute nothing.
Result<std::vector<std::string>> GetMacAddrs();
Result<std::vector<std::string>> GetMacAddrs(system::Records& records);

// Collects the machine's signature into `ds`. On failure `ds` keeps what was
// collected before the failing step.
Result<void> CollectDeviceSignature(DeviceSignature& ds);
Result<void> CollectDeviceSignature(system::Records& records, DeviceSignature& ds);

// True when the signature counts as changed: the BIOS UUID is worth 50, a
// shared hardware address 25 and a shared disk serial 25; 50 or less is a
// change.
bool CompareSignature(const DeviceSignature& old_ds, const DeviceSignature& new_ds);

// The entries of `a`, in order, that equal some entry of `b`.
std::vector<std::string> intersection(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b);

// Writes the compact JSON form whole (mode 0600, flushed to disk).
Result<void> SaveToFile(const std::string& path, const DeviceSignature& ds);
Result<DeviceSignature> LoadFromFile(const std::string& path);

}  // namespace orvexa::device_uuid

template <>
struct fmt::formatter<orvexa::device_uuid::DeviceSignature> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvexa::device_uuid::DeviceSignature& ds, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(orvexa::device_uuid::ToString(ds), ctx);
  }
};
