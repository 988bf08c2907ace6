#include "lib/device_uuid/device_uuid.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "lib/base/text.h"
#include "lib/device_uuid/log.h"
#include "lib/logger/logger.h"
#include "lib/utils/files.h"

namespace orvexa::device_uuid {

namespace {

// nullptr becomes JSON null, which StringListOrNull reads back as an empty list, so the round trip
// keeps the value.
nlohmann::ordered_json ListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return nlohmann::ordered_json(list);
}

// A missing key or a null reads as the empty list.
Result<std::vector<std::string>> StringListOrNull(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return Failf("\"{}\" is not a list", key);
  for (const auto& v : *it) {
    // One wrong entry fails the whole list, so the caller never gets a partly read one.
    if (!v.is_string()) return Failf("\"{}\" holds an entry that is not a string", key);
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Takes an address of any length, as not every interface has a six-byte one. The bytes 02 00 0a
// give "02:00:0a".
std::string FormatHardwareAddr(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(':');
    // Where char is signed, the byte 0xfe is -2 and would print with a minus sign; the cast makes
    // it "fe".
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

// Runs `fn` on the process-wide records, held for the call.
template <typename Fn>
auto WithDefaultRecords(Fn fn) {
  // The local shared pointer keeps the records alive even if the process-wide ones are replaced
  // while `fn` runs.
  std::shared_ptr<system::Records> records = system::DefaultRecords();
  return fn(*records);
}

}  // namespace

// ordered_json writes keys in the order they are added, so moving these lines changes the saved
// text.
nlohmann::ordered_json ToJson(const DeviceSignature& ds) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["bios_uuid"] = ds.BiosUuid;
  j["disk_uuids"] = ListOrNull(ds.DiskUuids);
  j["mac_addrs"] = ListOrNull(ds.MacAddrs);
  return j;
}

std::string Marshal(const DeviceSignature& ds) {
  // Invalid UTF-8 in a reported serial is replaced rather than thrown on.
  return ToJson(ds).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<DeviceSignature> Unmarshal(std::string_view text) {
  nlohmann::json j;
  // The parser reports bad text by throwing; the catch turns that into a failed Result, as callers
  // expect.
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  DeviceSignature ds;
  // A bare null counts as a signature with nothing in it, while an array or a number fails the
  // next test.
  if (j.is_null()) return ds;
  if (!j.is_object()) return Fail("the signature is not a JSON object");
  auto bios = j.find("bios_uuid");
  if (bios != j.end() && !bios->is_null()) {
    if (!bios->is_string()) return Fail("\"bios_uuid\" is not a string");
    ds.BiosUuid = bios->get<std::string>();
  }
  auto disks = StringListOrNull(j, "disk_uuids");
  if (!disks) return Fail(disks.error());
  ds.DiskUuids = std::move(*disks);
  auto macs = StringListOrNull(j, "mac_addrs");
  if (!macs) return Fail(macs.error());
  ds.MacAddrs = std::move(*macs);
  return ds;
}

// Doubled braces print as single ones, so the result looks like {bios-1 [disk-1] [m1 m2]}, and an
// empty list prints as [].
std::string ToString(const DeviceSignature& ds) {
  return fmt::format("{{{} [{}] [{}]}}", ds.BiosUuid, fmt::join(ds.DiskUuids, " "),
                     fmt::join(ds.MacAddrs, " "));
}

Result<std::string> GetBiosUuid(system::Records& records) {
  auto rows = records.ComputerSystemProduct();
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail("Wmi query Win32_ComputerSystemProduct return empty array");
  // CompareSignature compares the UUID byte for byte, so differences in letter case have to be
  // removed here.
  return ToLower(rows->front().UUID);
}

Result<std::string> GetBiosUuid() {
  return WithDefaultRecords([](system::Records& r) { return GetBiosUuid(r); });
}

Result<std::vector<system::DiskExtent>> GetVolumeDiskExtents(system::Records& records,
                                                             const std::string& path) {
  return records.VolumeDiskExtents(path);
}

Result<std::vector<system::DiskExtent>> GetVolumeDiskExtents(const std::string& path) {
  return WithDefaultRecords([&](system::Records& r) { return GetVolumeDiskExtents(r, path); });
}

Result<std::string> GetSystemVolumeDiskUuid(system::Records& records) {
  // The system root is itself the mount point of the system volume here.
  const std::string volume = kSystemRoot;
  auto extents = GetVolumeDiskExtents(records, volume);
  if (!extents) return Fail(extents.error());
  if (extents->empty()) {
    return Fail(WrapF(ErrNoSystemDisk, "the system volume {} lies on no disk", volume));
  }
  const std::string device = "/dev/" + extents->front().Disk;
  auto disks = records.DiskDrive();
  if (!disks) return Fail(disks.error());
  // Only the system disk's row counts: another disk whose serial cannot be
  // read does not matter here.
  for (const system::Win32_DiskDrive& d : *disks) {
    if (d.DeviceID != device) continue;
    if (d.SerialError) return Fail(*d.SerialError);
    // Unchanged, also when empty: many virtual disks have no serial.
    return d.SerialNumber;
  }
  return Failf("Cannot find disk {}", device);
}

Result<std::string> GetSystemVolumeDiskUuid() {
  return WithDefaultRecords([](system::Records& r) { return GetSystemVolumeDiskUuid(r); });
}

Result<std::vector<std::string>> GetDiskUuids(system::Records& records) {
  auto serial = GetSystemVolumeDiskUuid(records);
  if (Is(serial, ErrNoSystemDisk)) {
    // Nothing to name: the BIOS UUID and the hardware addresses sign alone.
    log.Info("{}: the signature holds no disk serial", serial.error().Text());
    return std::vector<std::string>{};
  }
  if (!serial) return Fail(serial.error());
  return std::vector<std::string>{std::move(*serial)};
}

Result<std::vector<std::string>> GetDiskUuids() {
  return WithDefaultRecords([](system::Records& r) { return GetDiskUuids(r); });
}

Result<std::vector<std::string>> GetMacAddrs(system::Records& records) {
  auto interfaces = records.NetInterfaces();
  if (!interfaces) return Fail(interfaces.error());
  std::vector<std::string> out;
  for (const system::NetInterface& ni : *interfaces) {
    // No bytes, or only zeros (the loopback's), identify no hardware.
    bool zero =
        std::all_of(ni.HardwareAddr.begin(), ni.HardwareAddr.end(), [](char c) { return c == 0; });
    // all_of is true for an empty range, so this one test also drops interfaces without an
    // address.
    if (zero) continue;
    out.push_back(FormatHardwareAddr(ni.HardwareAddr));
  }
  return out;
}

Result<std::vector<std::string>> GetMacAddrs() {
  return WithDefaultRecords([](system::Records& r) { return GetMacAddrs(r); });
}

Result<void> CollectDeviceSignature(system::Records& records, DeviceSignature& ds) {
  // Old values are cleared first, so after a failure `ds` holds only what this run collected.
  ds = DeviceSignature{};
  auto bios = GetBiosUuid(records);
  if (!bios) return Fail(bios.error());
  ds.BiosUuid = std::move(*bios);
  auto disks = GetDiskUuids(records);
  if (!disks) return Fail(disks.error());
  ds.DiskUuids = std::move(*disks);
  auto macs = GetMacAddrs(records);
  if (!macs) return Fail(macs.error());
  ds.MacAddrs = std::move(*macs);
  return Ok();
}

Result<void> CollectDeviceSignature(DeviceSignature& ds) {
  return WithDefaultRecords([&](system::Records& r) { return CollectDeviceSignature(r, ds); });
}

std::vector<std::string> intersection(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const std::string& x : a) {
    // The match is exact, and an entry repeated in `a` stays repeated in the result.
    if (std::find(b.begin(), b.end(), x) != b.end()) out.push_back(x);
  }
  return out;
}

namespace {

// Whether the two lists share an entry. A trait that neither signature has
// (a root that lies on no disk, a machine without network hardware) says
// nothing of a change and counts as shared: such a machine would otherwise
// count as changed at every start.
bool SharedTrait(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return true;
  return !intersection(a, b).empty();
}

}  // namespace

bool CompareSignature(const DeviceSignature& old_ds, const DeviceSignature& new_ds) {
  int score = 0;
  if (old_ds.BiosUuid == new_ds.BiosUuid) score += 50;
  if (SharedTrait(old_ds.MacAddrs, new_ds.MacAddrs)) score += 25;
  if (SharedTrait(old_ds.DiskUuids, new_ds.DiskUuids)) score += 25;
  log.Info("Compare Signature:");
  log.Info("old: {}", old_ds);
  log.Info("new: {}", new_ds);
  return score <= 50;
}

Result<void> SaveToFile(const std::string& path, const DeviceSignature& ds) {
  return utils::WriteFile(path, Marshal(ds), 0600);
}

Result<DeviceSignature> LoadFromFile(const std::string& path) {
  auto text = utils::ReadFileToBytes(path);
  // Read errors pass through as they are, so a caller can tell a missing file (ErrNotExist) from a
  // damaged one.
  if (!text) return Fail(text.error());
  auto ds = Unmarshal(*text);
  if (!ds) {
    Error cause = ds.error();
    return Fail(WrapF(cause, "invalid device signature in {} ({})", path, cause));
  }
  return ds;
}

}  // namespace orvexa::device_uuid
