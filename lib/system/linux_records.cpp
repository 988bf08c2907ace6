// The machine's records from Linux sources, read below a root folder. The
// files are read here; their texts go to the parsers of linux_parse.h.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/system/linux_parse.h"
#include "lib/system/records.h"
#include "lib/utils/files.h"

namespace orvexa::system {
namespace {

namespace fs = std::filesystem;

using parse::BaseName;
using parse::DevNo;
using parse::MountEntry;
using parse::StartsWith;
using parse::StripNewline;

constexpr int kMaxStackDepth = 16;

// A block device as sysfs shows it: a whole device /sys/block/<disk>, or a
// partition /sys/block/<disk>/<name>.
struct BlockRef {
  std::string name;
  std::string disk;
  bool partition = false;
};

class LinuxRecords final : public Records {
 public:
  LinuxRecords(std::string root, std::shared_ptr<OsCalls> os)
      : root_(root.empty() ? "/" : std::move(root)), os_(std::move(os)) {}

  Result<std::vector<Win32_OperatingSystem>> OperatingSystem(unsigned select) override {
    Win32_OperatingSystem row;
    if ((select & kOsCaptionVersion) != 0) {
      std::string path = Path("/etc/os-release");
      auto text = ReadIfExists(path);
      if (!text) return Fail(text.error());
      if (!*text) {
        path = Path("/usr/lib/os-release");
        text = ReadIfExists(path);
        if (!text) return Fail(text.error());
        if (!*text)
          return Failf("no os-release: neither {} nor {} exists", Path("/etc/os-release"), path);
      }
      auto values = parse::ParseOsRelease(path, **text);
      if (!values) return Fail(values.error());
      row.Caption = (*values)["PRETTY_NAME"];
      row.Version = (*values)["VERSION_ID"];
    }
    if ((select & kOsLastBootUpTime) != 0) {
      auto boot = BootTime();
      if (!boot) return Fail(boot.error());
      row.LastBootUpTime = *boot;
    }
    if ((select & kOsSystemDrive) != 0) row.SystemDrive = kSystemDrive;
    return std::vector<Win32_OperatingSystem>{std::move(row)};
  }

  Result<std::vector<Win32_Processor>> Processor() override {
    const std::string path = Path("/proc/cpuinfo");
    auto text = utils::ReadFileToBytes(path);
    if (!text) return Fail(text.error());
    return parse::ParseCpuInfo(path, *text);
  }

  Result<std::vector<Win32_ComputerSystem>> ComputerSystem() override {
    const std::string path = Path("/proc/meminfo");
    auto text = utils::ReadFileToBytes(path);
    if (!text) return Fail(text.error());
    return parse::ParseMemInfo(path, *text);
  }

  Result<std::vector<Win32_ComputerSystemProduct>> ComputerSystemProduct() override {
    Win32_ComputerSystemProduct row;
    auto serial = ReadIfExists(Path("/sys/class/dmi/id/product_serial"));
    if (!serial) return Fail(serial.error());
    if (*serial) row.IdentifyingNumber = StripNewline(std::move(**serial));
    auto uuid = ProductUuid();
    if (!uuid) return Fail(uuid.error());
    row.UUID = std::move(*uuid);
    return std::vector<Win32_ComputerSystemProduct>{std::move(row)};
  }

  Result<std::vector<Win32_LogicalDisk>> LogicalDisk() override {
    auto st = os_->StatFs(root_);
    if (!st) return Fail(st.error());
    return std::vector<Win32_LogicalDisk>{parse::LogicalDiskRow(*st)};
  }

  Result<std::vector<Win32_EncryptableVolume>> EncryptableVolume(
      const std::string& drive) override {
    auto block = BlockAt(drive);
    if (!block) return Fail(block.error());
    std::vector<Win32_EncryptableVolume> rows;
    if (!*block) return rows;
    bool encrypted = false;
    auto walked = WalkDown(**block, 0, [&](const BlockRef& whole, bool) -> Result<void> {
      auto uuid = ReadIfExists(Path("/sys/block/" + whole.name + "/dm/uuid"));
      if (!uuid) return Fail(uuid.error());
      if (*uuid && StartsWith(**uuid, "CRYPT-")) encrypted = true;
      return Ok();
    });
    if (!walked) return Fail(walked.error());
    rows.push_back(Win32_EncryptableVolume{encrypted ? 1u : 0u});
    return rows;
  }

  Result<std::vector<Win32_NetworkAdapterConfiguration>> NetworkAdapterConfiguration() override {
    auto addrs = os_->InterfaceAddresses();
    if (!addrs) return Fail(addrs.error());
    return parse::AdapterRows(*addrs);
  }

  Result<std::vector<Win32_Volume>> Volume() override {
    auto block = BlockAt(kSystemDrive);
    if (!block) return Fail(block.error());
    std::vector<Win32_Volume> rows;
    if (!*block) return rows;
    auto dev = ReadDevNo("/sys/block/" + DevPath(**block) + "/dev");
    if (!dev) return Fail(dev.error());
    if (!*dev) return Failf("block device {} has no dev attribute", (*block)->name);
    auto uuid = os_->FilesystemUuid((*dev)->major, (*dev)->minor);
    if (!uuid) return Fail(uuid.error());
    if (!*uuid) return rows;
    rows.push_back(Win32_Volume{kSystemDrive, "\\\\?\\Volume{" + **uuid + "}\\"});
    return rows;
  }

  Result<std::vector<Win32_DiskDrive>> DiskDrive() override {
    auto names = ListDir("/sys/block");
    if (!names) return Fail(names.error());
    std::vector<Win32_DiskDrive> rows;
    for (const std::string& disk : *names) {
      if (!utils::IsDirExist(Path("/sys/block/" + disk + "/device"))) continue;
      Win32_DiskDrive row;
      row.DeviceID = "/dev/" + disk;
      if (auto serial = DiskSerial(disk)) {
        row.SerialNumber = std::move(*serial);
      } else {
        row.SerialError = serial.error();
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Result<std::vector<DiskExtent>> VolumeDiskExtents(const std::string& volume) override {
    auto block = BlockAt(volume);
    if (!block) return Fail(block.error());
    std::vector<DiskExtent> extents;
    if (!*block) return extents;
    auto walked = WalkDown(**block, 0, [&](const BlockRef& whole, bool leaf) -> Result<void> {
      if (!leaf) return Ok();
      bool seen = std::any_of(extents.begin(), extents.end(),
                              [&](const DiskExtent& e) { return e.Disk == whole.name; });
      if (!seen) extents.push_back(DiskExtent{whole.name});
      return Ok();
    });
    if (!walked) return Fail(walked.error());
    return extents;
  }

  Result<std::string> Hostname() override { return os_->Hostname(); }

  Result<std::vector<InterfaceAddress>> InterfaceAddresses() override {
    return os_->InterfaceAddresses();
  }

  Result<std::vector<NetInterface>> NetInterfaces() override {
    auto names = ListDir("/sys/class/net");
    if (!names) return Fail(names.error());
    std::vector<NetInterface> out;
    for (const std::string& name : *names) {
      auto ni = ReadNetInterface(name);
      if (!ni) return Fail(ni.error());
      if (*ni) out.push_back(std::move(**ni));
    }
    std::stable_sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) {
      return a.Index < b.Index;
    });
    return out;
  }

 private:
  // `rel` (an absolute path of the machine) below the root folder.
  std::string Path(std::string_view rel) const {
    std::string_view root = root_;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    return std::string(root) + std::string(rel);
  }

  // The file's content, or nullopt when it does not exist.
  static Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
    auto text = utils::ReadFileToBytes(path);
    if (text) return std::optional<std::string>(std::move(*text));
    if (Is(text.error(), ErrNotExist)) return std::optional<std::string>();
    return Fail(text.error());
  }

  // One entry of /sys/class/net, or nullopt when it is no interface (a plain
  // file such as bonding_masters, a folder without an index) or when the
  // interface goes away while it is read. Unreadable or damaged attributes
  // of an interface that is still there are errors.
  Result<std::optional<NetInterface>> ReadNetInterface(const std::string& name) const {
    const std::string dir = Path("/sys/class/net/" + name);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::optional<NetInterface>();
    NetInterface ni;
    ni.Name = name;
    const std::string index_path = dir + "/ifindex";
    auto index = utils::ReadFileToBytes(index_path);
    if (!index) {
      if (InterfaceGone(index.error(), dir)) return std::optional<NetInterface>();
      return Fail(index.error());
    }
    auto parsed_index = parse::ParseIfIndex(index_path, *index);
    if (!parsed_index) return Fail(parsed_index.error());
    ni.Index = *parsed_index;
    const std::string addr_path = dir + "/address";
    auto addr = utils::ReadFileToBytes(addr_path);
    if (!addr) {
      if (InterfaceGone(addr.error(), dir)) return std::optional<NetInterface>();
      return Fail(addr.error());
    }
    auto bytes = parse::ParseHardwareAddr(addr_path, parse::TrimSpace(*addr));
    if (!bytes) return Fail(bytes.error());
    ni.HardwareAddr = std::move(*bytes);
    return std::optional<NetInterface>(std::move(ni));
  }

  // Whether a failed read of an attribute in interface folder `dir` means the
  // interface is not there (any more): the attribute does not exist, the
  // kernel answers "no such device" or, for an interface being unregistered,
  // "invalid argument", or the folder itself has gone.
  static bool InterfaceGone(const Error& err, const std::string& dir) {
    if (Is(err, ErrNotExist) || Is(err, ErrnoError(ENODEV)) || Is(err, ErrnoError(ENXIO)) ||
        Is(err, ErrnoError(EINVAL))) {
      return true;
    }
    std::error_code ec;
    return !fs::is_directory(dir, ec);
  }

  // Entry names of a folder below the root, sorted.
  Result<std::vector<std::string>> ListDir(const std::string& rel) const {
    const std::string path = Path(rel);
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return Fail(PathError("list", path, ec.value()));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return Fail(PathError("list", path, ec.value()));
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<std::chrono::sys_seconds> BootTime() const {
    const std::string path = Path("/proc/stat");
    auto text = utils::ReadFileToBytes(path);
    if (!text) return Fail(text.error());
    return parse::ParseBootTime(path, *text);
  }

  // The product UUID: firmware, then hypervisor, then the machine ID. Only a
  // source that does not exist passes the turn on; an unreadable or damaged
  // one is an error, so the identity never flips between sources.
  Result<std::string> ProductUuid() const {
    const std::string sources[] = {Path("/sys/class/dmi/id/product_uuid"),
                                   Path("/sys/hypervisor/uuid"), Path("/etc/machine-id")};
    for (std::size_t i = 0; i < std::size(sources); ++i) {
      auto text = ReadIfExists(sources[i]);
      if (!text) return Fail(text.error());
      if (!*text) continue;
      if (i < 2) return parse::ParseUuidFile(sources[i], **text);
      return parse::ParseMachineId(sources[i], **text);
    }
    return Failf("no product UUID: none of {}, {}, {} exists", sources[0], sources[1], sources[2]);
  }

  // The serial number the disk reports, or "" when it reports none.
  Result<std::string> DiskSerial(const std::string& disk) const {
    for (const char* attr : {"/serial", "/device/serial"}) {
      auto text = ReadIfExists(Path("/sys/block/" + disk + attr));
      if (!text) return Fail(text.error());
      if (!*text) continue;
      std::string serial = StripNewline(std::move(**text));
      if (!serial.empty()) return serial;
    }
    const std::string vpd = Path("/sys/block/" + disk + "/device/vpd_pg80");
    auto page = ReadIfExists(vpd);
    if (!page) return Fail(page.error());
    if (!*page) return std::string();
    return parse::ParseVpdSerial(vpd, **page);
  }

  // The dev attribute ("major:minor") of a file below the root, nullopt when
  // it does not exist.
  Result<std::optional<DevNo>> ReadDevNo(const std::string& rel) const {
    const std::string path = Path(rel);
    auto text = ReadIfExists(path);
    if (!text) return Fail(text.error());
    if (!*text) return std::optional<DevNo>();
    auto dev = parse::ParseDevFile(path, **text);
    if (!dev) return Fail(dev.error());
    return std::optional<DevNo>(*dev);
  }

  // The last mount at `mount_point` (later mounts hide earlier ones).
  Result<MountEntry> MountAt(const std::string& mount_point) const {
    const std::string path = Path("/proc/self/mountinfo");
    auto text = utils::ReadFileToBytes(path);
    if (!text) return Fail(text.error());
    return parse::ParseMountAt(path, *text, mount_point);
  }

  // The block device of the filesystem mounted at `mount_point`; nullopt
  // when it lies on none (tmpfs, overlay, network filesystems).
  Result<std::optional<BlockRef>> BlockAt(const std::string& mount_point) const {
    auto mount = MountAt(mount_point);
    if (!mount) return Fail(mount.error());
    if (mount->dev.major != 0) {
      auto block = FindBlockByDev(mount->dev);
      if (!block) return Fail(block.error());
      if (!*block) {
        return Failf("block device {}:{} of {} is not in {}", mount->dev.major, mount->dev.minor,
                     mount_point, Path("/sys/block"));
      }
      return block;
    }
    // Filesystems such as btrfs show an anonymous device number; their
    // mount source names the block device.
    if (!StartsWith(mount->source, "/dev/")) return std::optional<BlockRef>();
    std::vector<std::string> names{BaseName(mount->source)};
    std::error_code ec;
    fs::path link = fs::read_symlink(Path(mount->source), ec);
    if (!ec) names.push_back(BaseName(link.string()));
    for (const std::string& name : names) {
      auto block = FindBlockByName(name);
      if (!block) return Fail(block.error());
      if (*block) return block;
    }
    return std::optional<BlockRef>();
  }

  // The /sys/block path piece of a block device ("sda" or "sda/sda2").
  static std::string DevPath(const BlockRef& b) {
    return b.partition ? b.disk + "/" + b.name : b.name;
  }

  // Partitions of a whole device: its subfolders that hold a partition file.
  Result<std::vector<std::string>> Partitions(const std::string& disk) const {
    auto entries = ListDir("/sys/block/" + disk);
    if (!entries) return Fail(entries.error());
    std::vector<std::string> parts;
    for (const std::string& e : *entries) {
      if (utils::IsFileExist(Path("/sys/block/" + disk + "/" + e + "/partition")))
        parts.push_back(e);
    }
    return parts;
  }

  Result<std::optional<BlockRef>> FindBlockByDev(DevNo dev) const {
    auto disks = ListDir("/sys/block");
    if (!disks) return Fail(disks.error());
    for (const std::string& disk : *disks) {
      auto d = ReadDevNo("/sys/block/" + disk + "/dev");
      if (!d) return Fail(d.error());
      if (*d && **d == dev) return std::optional<BlockRef>(BlockRef{disk, disk, false});
      auto parts = Partitions(disk);
      if (!parts) return Fail(parts.error());
      for (const std::string& part : *parts) {
        auto p = ReadDevNo("/sys/block/" + disk + "/" + part + "/dev");
        if (!p) return Fail(p.error());
        if (*p && **p == dev) return std::optional<BlockRef>(BlockRef{part, disk, true});
      }
    }
    return std::optional<BlockRef>();
  }

  Result<std::optional<BlockRef>> FindBlockByName(const std::string& name) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return std::optional<BlockRef>();
    }
    if (utils::IsDirExist(Path("/sys/block/" + name))) {
      return std::optional<BlockRef>(BlockRef{name, name, false});
    }
    auto disks = ListDir("/sys/block");
    if (!disks) return Fail(disks.error());
    for (const std::string& disk : *disks) {
      if (utils::IsFileExist(Path("/sys/block/" + disk + "/" + name + "/partition"))) {
        return std::optional<BlockRef>(BlockRef{name, disk, true});
      }
    }
    return std::optional<BlockRef>();
  }

  // Visits the whole device of `ref` and, depth first in name order, every
  // device it is built on (its slaves); `leaf` tells a device built on none.
  using Visit = std::function<Result<void>(const BlockRef& whole, bool leaf)>;
  Result<void> WalkDown(const BlockRef& ref, int depth, const Visit& visit) const {
    if (depth > kMaxStackDepth) return Failf("block device stack under {} is too deep", ref.name);
    BlockRef whole{ref.disk, ref.disk, false};
    std::vector<std::string> slaves;
    if (utils::IsDirExist(Path("/sys/block/" + whole.name + "/slaves"))) {
      auto listed = ListDir("/sys/block/" + whole.name + "/slaves");
      if (!listed) return Fail(listed.error());
      slaves = std::move(*listed);
    }
    auto visited = visit(whole, slaves.empty());
    if (!visited) return visited;
    for (const std::string& slave : slaves) {
      auto below = FindBlockByName(slave);
      if (!below) return Fail(below.error());
      if (!*below)
        return Failf("{} is built on {}, which is not in {}", whole.name, slave,
                     Path("/sys/block"));
      auto walked = WalkDown(**below, depth + 1, visit);
      if (!walked) return walked;
    }
    return Ok();
  }

  const std::string root_;
  const std::shared_ptr<OsCalls> os_;
};

std::mutex g_default_mu;
std::shared_ptr<Records> g_default;

}  // namespace

std::shared_ptr<Records> NewLinuxRecords(std::string root, std::shared_ptr<OsCalls> os) {
  return std::make_shared<LinuxRecords>(std::move(root), std::move(os));
}

std::shared_ptr<Records> DefaultRecords() {
  std::lock_guard lock(g_default_mu);
  if (!g_default) g_default = NewLinuxRecords("/", RealOsCalls());
  return g_default;
}

void SetDefaultRecords(std::shared_ptr<Records> records) {
  std::lock_guard lock(g_default_mu);
  g_default = std::move(records);
}

}  // namespace orvexa::system
