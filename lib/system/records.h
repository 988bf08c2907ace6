// The machine's inventory records and the operating-system calls under them.
//
// The inventory reads the machine through `Records`: one call is one query
// and answers a list of rows shaped like the management classes the agent's
// protocol speaks of. On Linux the rows come from files below a root folder
// (`/` on a real machine, a fixture tree in tests) and from the few calls of
// `OsCalls` (statvfs, getifaddrs, libblkid, gethostname).
//
// Linux sources, each read below the root folder:
//   Win32_OperatingSystem        /etc/os-release (PRETTY_NAME, VERSION_ID; /usr/lib/os-release
//                                when the first is missing), /proc/stat (btime); drive "/"
//   Win32_Processor              /proc/cpuinfo, one row per physical package
//   Win32_ComputerSystem         /proc/meminfo (MemTotal)
//   Win32_ComputerSystemProduct  /sys/class/dmi/id/product_serial; the UUID from
//                                /sys/class/dmi/id/product_uuid, else /sys/hypervisor/uuid,
//                                else /etc/machine-id shaped 8-4-4-4-12
//   Win32_LogicalDisk            statvfs of the root folder
//   Win32_EncryptableVolume      dm-crypt anywhere under the block device of "/"
//   Win32_NetworkAdapterConfiguration  getifaddrs, loopback interfaces left out
//   Win32_Volume                 the filesystem UUID of "/" (libblkid), as \\?\Volume{<uuid>}\ .
//   Win32_DiskDrive              /sys/block/<disk> with a device, serial from
//                                /sys/block/<disk>/serial, /sys/block/<disk>/device/serial or
//                                /sys/block/<disk>/device/vpd_pg80
//   volume disk extents          /proc/self/mountinfo and the /sys/block stack under it
//   network interfaces           /sys/class/net/<if>/{ifindex,address}, in index order; entries
//                                that are no interface (bonding_masters) or that vanish
//                                during the scan are passed over
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace orvexa::system {

// The system drive of this build: the root of the file tree.
inline constexpr const char* kSystemDrive = "/";

// --- Records ---

struct Win32_OperatingSystem {
  std::string Caption;
  std::chrono::sys_seconds LastBootUpTime{};
  std::string Version;
  std::string SystemDrive;
};

struct Win32_Processor {
  std::string Name;
  std::uint32_t NumberOfCores = 0;
  std::uint32_t NumberOfLogicalProcessors = 0;
};

struct Win32_ComputerSystem {
  std::uint64_t TotalPhysicalMemory = 0;
};

struct Win32_ComputerSystemProduct {
  std::string IdentifyingNumber;
  std::string UUID;
};

struct Win32_LogicalDisk {
  std::string DeviceID;
  std::string Size;  // decimal digits; empty when the drive reports no size
  std::uint64_t FreeSpace = 0;
};

struct Win32_EncryptableVolume {
  std::uint32_t ProtectionStatus = 0;  // 1: protection on
};

struct Win32_NetworkAdapterConfiguration {
  std::vector<std::string> IPAddress;
  bool IPEnabled = false;
};

struct Win32_Volume {
  std::string DriveLetter;
  std::string DeviceID;  // \\?\Volume{<uuid>}\ .
};

struct Win32_DiskDrive {
  std::string DeviceID;      // /dev/<disk>
  std::string SerialNumber;  // as the disk reports it; empty when it reports none
  // Set when the disk's serial could not be read (an unreadable attribute, a
  // malformed serial number page); SerialNumber is then empty. One disk's
  // trouble does not fail the query: a caller that needs this disk's serial
  // fails with it, the others pass the row over.
  std::optional<Error> SerialError;
};

// One piece of a volume on a disk.
struct DiskExtent {
  std::string Disk;  // the disk's kernel name, e.g. "sda"
};

// An IPv4 or IPv6 address.
struct IpAddress {
  bool V6 = false;
  std::array<std::uint8_t, 16> Bytes{};  // IPv4 uses the first four

  // Parses dotted IPv4 or IPv6 text.
  static std::optional<IpAddress> Parse(std::string_view text);
  // The IPv4 address of an IPv4 or IPv4-mapped IPv6 address.
  std::optional<IpAddress> To4() const;
  bool IsLoopback() const;
  std::string String() const;
};

// One entry of the machine's interface address list.
struct InterfaceAddress {
  std::string Interface;
  bool Up = false;
  bool Loopback = false;             // the interface is a loopback interface
  std::optional<IpAddress> Address;  // absent: a link-level entry without an IP address
  bool HasMask = false;
};

// A network interface and its hardware address.
struct NetInterface {
  std::string Name;
  int Index = 0;
  std::string HardwareAddr;  // raw bytes; empty when the interface has none
};

// Sizes of a mounted filesystem, as statvfs reports them.
struct FsStats {
  std::uint64_t Blocks = 0;
  std::uint64_t FreeBlocks = 0;
  std::uint64_t FragmentSize = 0;
};

// --- Seams ---

// The operating-system calls the Linux records make besides reading files.
class OsCalls {
 public:
  virtual ~OsCalls() = default;
  // gethostname.
  virtual Result<std::string> Hostname() = 0;
  // statvfs of `path`.
  virtual Result<FsStats> StatFs(const std::string& path) = 0;
  // getifaddrs, in the order the system lists them.
  virtual Result<std::vector<InterfaceAddress>> InterfaceAddresses() = 0;
  // The filesystem UUID on block device major:minor (libblkid); nullopt when
  // the filesystem carries none.
  virtual Result<std::optional<std::string>> FilesystemUuid(unsigned major, unsigned minor) = 0;
};

// The real calls.
std::shared_ptr<OsCalls> RealOsCalls();

// Which properties of Win32_OperatingSystem a query selects; the others stay
// empty and their sources are not read.
enum OsSelect : unsigned {
  kOsCaptionVersion = 1u << 0,
  kOsLastBootUpTime = 1u << 1,
  kOsSystemDrive = 1u << 2,
  kOsAll = kOsCaptionVersion | kOsLastBootUpTime | kOsSystemDrive,
};

// Returned by EncryptableVolume when the platform has no volume encryption
// facility at all; the drive then counts as not encrypted.
inline const Error ErrNoVolumeEncryption = Error::Named("volume encryption provider not available");

// The machine's records. Every call reads the machine anew; implementations
// hold no state that calls share, so one value serves every thread.
class Records {
 public:
  virtual ~Records() = default;
  virtual Result<std::vector<Win32_OperatingSystem>> OperatingSystem(unsigned select) = 0;
  virtual Result<std::vector<Win32_Processor>> Processor() = 0;
  virtual Result<std::vector<Win32_ComputerSystem>> ComputerSystem() = 0;
  virtual Result<std::vector<Win32_ComputerSystemProduct>> ComputerSystemProduct() = 0;
  virtual Result<std::vector<Win32_LogicalDisk>> LogicalDisk() = 0;
  // The encryptable volumes whose drive is `drive`.
  virtual Result<std::vector<Win32_EncryptableVolume>> EncryptableVolume(
      const std::string& drive) = 0;
  virtual Result<std::vector<Win32_NetworkAdapterConfiguration>> NetworkAdapterConfiguration() = 0;
  virtual Result<std::vector<Win32_Volume>> Volume() = 0;
  virtual Result<std::vector<Win32_DiskDrive>> DiskDrive() = 0;
  // The disks under the volume mounted at `volume`, first extent first; empty
  // when the volume lies on no block device.
  virtual Result<std::vector<DiskExtent>> VolumeDiskExtents(const std::string& volume) = 0;
  virtual Result<std::string> Hostname() = 0;
  virtual Result<std::vector<InterfaceAddress>> InterfaceAddresses() = 0;
  // Every network interface, up or down, in interface index order. Fails
  // only when the list of interfaces cannot be read or an interface's
  // attributes are unreadable or damaged; an interface that goes away while
  // it is read is left out.
  virtual Result<std::vector<NetInterface>> NetInterfaces() = 0;
};

// The Linux records of the machine whose files lie below `root`.
std::shared_ptr<Records> NewLinuxRecords(std::string root = "/",
                                         std::shared_ptr<OsCalls> os = RealOsCalls());

// The process-wide records of this machine (the Linux records below `/`),
// made on first use.
std::shared_ptr<Records> DefaultRecords();
// Test hook: replaces the process-wide records; nullptr restores the default.
void SetDefaultRecords(std::shared_ptr<Records> records);

}  // namespace orvexa::system
