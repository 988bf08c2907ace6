// The pure parsers of the Linux inventory sources: each takes the text of one
// file (and the file's path, for the error texts) and gives the records or
// values in it, without touching the file system. The Linux records
// (linux_records.cpp) read the files and hand their texts here.
//
// Groups, one source file each:
//   linux_parse_text.cpp   shared text helpers (lines, fields, numbers, hex)
//   linux_parse_os.cpp     os-release, /proc/stat, /proc/cpuinfo, /proc/meminfo,
//                          product UUID and machine ID
//   linux_parse_disks.cpp  /proc/self/mountinfo, device numbers, serial number
//                          pages, sizes
//   linux_parse_net.cpp    interface index and hardware address, adapter rows
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/base/error.h"
#include "lib/system/records.h"

namespace orvexa::system::parse {

// --- Text ---

// Without leading and trailing spaces, tabs and line ends.
std::string_view TrimSpace(std::string_view s);
// A sysfs attribute without its closing line end.
std::string StripNewline(std::string s);
// The lines of `text`, split at '\n'; no empty last line for a closing '\n'.
std::vector<std::string_view> SplitLines(std::string_view text);
// The fields of a line separated by runs of spaces.
std::vector<std::string_view> SplitFields(std::string_view line);
bool StartsWith(std::string_view s, std::string_view prefix);
// The last piece of a slash-separated path ("sda2" of "/dev/sda2/").
std::string BaseName(std::string_view path);
bool IsHex(char c);
// The value of a hexadecimal digit (IsHex holds).
int HexValue(char c);

// A decimal number that is the whole of `s`.
template <typename T>
bool ParseUnsigned(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// --- Operating system, processors, memory, product ---

// The value of one os-release assignment: quoted or bare, with backslash
// escapes, as a shell would read it.
Result<std::string> UnquoteOsReleaseValue(std::string_view v);
// The assignments of an os-release file; comments and blank lines skipped.
Result<std::map<std::string, std::string>> ParseOsRelease(const std::string& path,
                                                          std::string_view text);

// "key : value" blocks separated by blank lines (/proc/cpuinfo); the first
// occurrence of a key in a block counts.
using Block = std::map<std::string, std::string, std::less<>>;
Result<std::vector<Block>> ParseBlocks(const std::string& path, std::string_view text);

// One processor row per physical package of /proc/cpuinfo, packages in order
// of appearance.
Result<std::vector<Win32_Processor>> ParseCpuInfo(const std::string& path, std::string_view text);

// The MemTotal line of /proc/meminfo as one row; no row when there is none.
Result<std::vector<Win32_ComputerSystem>> ParseMemInfo(const std::string& path,
                                                       std::string_view text);

// The boot time from the "btime" line of /proc/stat.
Result<std::chrono::sys_seconds> ParseBootTime(const std::string& path, std::string_view text);

// 8-4-4-4-12 hexadecimal digits.
bool IsUuidText(std::string_view s);
// A UUID file (product_uuid, hypervisor uuid): the UUID it holds.
Result<std::string> ParseUuidFile(const std::string& path, std::string_view text);
// /etc/machine-id: its 32 hexadecimal digits shaped 8-4-4-4-12.
Result<std::string> ParseMachineId(const std::string& path, std::string_view text);

// --- Disks and volumes ---

struct DevNo {
  unsigned major = 0;
  unsigned minor = 0;
  friend bool operator==(const DevNo&, const DevNo&) = default;
};

// "major:minor".
bool ParseDevNo(std::string_view text, DevNo& out);
// A dev attribute: "major:minor" with its line end.
Result<DevNo> ParseDevFile(const std::string& path, std::string_view text);

// Octal escapes of /proc/self/mountinfo ("\040" for a space).
std::string UnescapeMountField(std::string_view s);

// One mount: the device number and the mount source.
struct MountEntry {
  DevNo dev;
  std::string source;
};
// The last mount at `mount_point` in /proc/self/mountinfo (later mounts hide
// earlier ones).
Result<MountEntry> ParseMountAt(const std::string& path, std::string_view text,
                                const std::string& mount_point);

// The serial number in a SCSI "unit serial number" page (VPD page 0x80).
Result<std::string> ParseVpdSerial(const std::string& path, std::string_view page);

// An unsigned 128-bit number, for products of 64-bit sizes.
__extension__ typedef unsigned __int128 U128;
// Decimal digits of a 128-bit number.
std::string U128ToString(U128 v);
// The logical disk row of a filesystem's sizes: Size empty when the
// filesystem reports none, FreeSpace capped at 2^64-1.
Win32_LogicalDisk LogicalDiskRow(const FsStats& st);

// --- Network ---

// "aa:bb:cc:dd:ee:ff" to its bytes; empty text to no bytes.
Result<std::string> ParseHardwareAddr(const std::string& path, std::string_view text);
// An ifindex attribute: a positive number with its line end.
Result<int> ParseIfIndex(const std::string& path, std::string_view text);
// One adapter row per interface that is not a loopback, in order of first
// appearance, with its addresses; enabled when any entry is up.
std::vector<Win32_NetworkAdapterConfiguration> AdapterRows(
    const std::vector<InterfaceAddress>& addrs);

}  // namespace orvexa::system::parse
