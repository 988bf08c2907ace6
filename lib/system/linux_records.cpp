// The machine's records from Linux sources, read below a root folder.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/system/records.h"
#include "lib/utils/files.h"

namespace orvexa::system {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxStackDepth = 16;

struct DevNo {
  unsigned major = 0;
  unsigned minor = 0;
  friend bool operator==(const DevNo&, const DevNo&) = default;
};

// A block device as sysfs shows it: a whole device /sys/block/<disk>, or a
// partition /sys/block/<disk>/<name>.
struct BlockRef {
  std::string name;
  std::string disk;
  bool partition = false;
};

struct MountEntry {
  DevNo dev;
  std::string source;
};

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// A sysfs attribute without its closing line end.
std::string StripNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <typename T>
bool ParseUnsigned(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// 8-4-4-4-12 hexadecimal digits.
bool IsUuidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The value of one os-release assignment: quoted or bare, with backslash
// escapes, as a shell would read it.
Result<std::string> UnquoteOsReleaseValue(std::string_view v) {
  std::string out;
  std::size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (c == '"' || c == '\'') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        if (v[i] == c) {
          closed = true;
          ++i;
          break;
        }
        if (c == '"' && v[i] == '\\' && i + 1 < v.size()) {
          out.push_back(v[i + 1]);
          i += 2;
          continue;
        }
        out.push_back(v[i++]);
      }
      if (!closed) return Fail("unterminated quote");
    } else if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[i + 1]);
      i += 2;
    } else if (c == ' ' || c == '\t') {
      return Fail("unquoted white space");
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> ParseOsRelease(const std::string& path,
                                                          std::string_view text) {
  std::map<std::string, std::string> values;
  int n = 0;
  for (std::string_view raw : SplitLines(text)) {
    ++n;
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    std::string_view key = eq == std::string_view::npos ? std::string_view() : line.substr(0, eq);
    bool key_ok = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!key_ok) return Failf("{}: line {} is not an assignment", path, n);
    auto value = UnquoteOsReleaseValue(line.substr(eq + 1));
    if (!value) return Failf("{}: line {}: {}", path, n, value.error());
    values[std::string(key)] = std::move(*value);
  }
  return values;
}

// "key : value" blocks separated by blank lines (/proc/cpuinfo); the first
// occurrence of a key in a block counts.
using Block = std::map<std::string, std::string, std::less<>>;

Result<std::vector<Block>> ParseBlocks(const std::string& path, std::string_view text) {
  std::vector<Block> blocks(1);
  int n = 0;
  for (std::string_view raw : SplitLines(text)) {
    ++n;
    if (TrimSpace(raw).empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    std::size_t colon = raw.find(':');
    if (colon == std::string_view::npos) return Failf("{}: line {} has no ':'", path, n);
    std::string key(TrimSpace(raw.substr(0, colon)));
    if (key.empty()) return Failf("{}: line {} has no key", path, n);
    blocks.back().emplace(std::move(key), std::string(TrimSpace(raw.substr(colon + 1))));
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

// Octal escapes of /proc/self/mountinfo ("\040" for a space).
std::string UnescapeMountField(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    fields.push_back(line.substr(i, j - i));
    i = j;
  }
  return fields;
}

bool ParseDevNo(std::string_view text, DevNo& out) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return ParseUnsigned(text.substr(0, colon), out.major) &&
         ParseUnsigned(text.substr(colon + 1), out.minor);
}

// The serial number in a SCSI "unit serial number" page (VPD page 0x80).
Result<std::string> ParseVpdSerial(const std::string& path, std::string_view page) {
  if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) {
    return Failf("{}: not a unit serial number page", path);
  }
  std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(page[2])) << 8) |
                    static_cast<unsigned char>(page[3]);
  if (4 + len > page.size()) return Failf("{}: the page is cut short", path);
  return std::string(page.substr(4, len));
}

// "aa:bb:cc:dd:ee:ff" to its bytes; empty text to no bytes.
Result<std::string> ParseHardwareAddr(const std::string& path, std::string_view text) {
  std::string bytes;
  if (text.empty()) return bytes;
  std::size_t i = 0;
  while (true) {
    if (i + 2 > text.size() || !IsHex(text[i]) || !IsHex(text[i + 1])) {
      return Failf("{}: not a hardware address", path);
    }
    bytes.push_back(static_cast<char>(HexValue(text[i]) * 16 + HexValue(text[i + 1])));
    i += 2;
    if (i == text.size()) break;
    if (text[i] != ':') return Failf("{}: not a hardware address", path);
    ++i;
  }
  return bytes;
}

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
      auto values = ParseOsRelease(path, **text);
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
    auto blocks = ParseBlocks(path, *text);
    if (!blocks) return Fail(blocks.error());
    // Processors grouped by physical package, packages in order of appearance.
    std::vector<std::pair<std::string, std::vector<const Block*>>> packages;
    for (const Block& b : *blocks) {
      if (!b.contains("processor")) continue;
      auto id = b.find("physical id");
      std::string package = id != b.end() ? id->second : "";
      auto it = std::find_if(packages.begin(), packages.end(),
                             [&](const auto& p) { return p.first == package; });
      if (it == packages.end()) {
        packages.emplace_back(package, std::vector<const Block*>{});
        it = std::prev(packages.end());
      }
      it->second.push_back(&b);
    }
    std::vector<Win32_Processor> rows;
    for (const auto& [package, procs] : packages) {
      const Block& first = *procs.front();
      Win32_Processor row;
      if (auto it = first.find("model name"); it != first.end()) row.Name = it->second;
      auto count = static_cast<std::uint32_t>(procs.size());
      row.NumberOfLogicalProcessors = count;
      if (auto it = first.find("siblings"); it != first.end()) {
        if (!ParseUnsigned(std::string_view(it->second), row.NumberOfLogicalProcessors)) {
          return Failf("{}: siblings is not a number", path);
        }
      }
      row.NumberOfCores = count;
      if (auto it = first.find("cpu cores"); it != first.end()) {
        if (!ParseUnsigned(std::string_view(it->second), row.NumberOfCores)) {
          return Failf("{}: cpu cores is not a number", path);
        }
      } else {
        std::set<std::string> cores;
        for (const Block* p : procs) {
          if (auto it = p->find("core id"); it != p->end()) cores.insert(it->second);
        }
        if (!cores.empty()) row.NumberOfCores = static_cast<std::uint32_t>(cores.size());
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Result<std::vector<Win32_ComputerSystem>> ComputerSystem() override {
    const std::string path = Path("/proc/meminfo");
    auto text = utils::ReadFileToBytes(path);
    if (!text) return Fail(text.error());
    std::vector<Win32_ComputerSystem> rows;
    int n = 0;
    for (std::string_view line : SplitLines(*text)) {
      ++n;
      if (TrimSpace(line).empty()) continue;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Failf("{}: line {} has no ':'", path, n);
      if (line.substr(0, colon) != "MemTotal") continue;
      std::string_view value = TrimSpace(line.substr(colon + 1));
      std::size_t space = value.find(' ');
      std::uint64_t kib = 0;
      if (space == std::string_view::npos || TrimSpace(value.substr(space)) != "kB" ||
          !ParseUnsigned(value.substr(0, space), kib) || kib > UINT64_MAX / 1024) {
        return Failf("{}: MemTotal is not a size in kB", path);
      }
      rows.push_back(Win32_ComputerSystem{kib * 1024});
      break;
    }
    return rows;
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
    Win32_LogicalDisk row;
    row.DeviceID = kSystemDrive;
    unsigned __int128 size = static_cast<unsigned __int128>(st->Blocks) * st->FragmentSize;
    unsigned __int128 free = static_cast<unsigned __int128>(st->FreeBlocks) * st->FragmentSize;
    if (size != 0) row.Size = U128ToString(size);
    row.FreeSpace = free > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(free);
    return std::vector<Win32_LogicalDisk>{std::move(row)};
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
    std::vector<std::string> order;
    std::map<std::string, Win32_NetworkAdapterConfiguration> adapters;
    for (const InterfaceAddress& a : *addrs) {
      if (a.Loopback) continue;
      auto [it, added] = adapters.try_emplace(a.Interface);
      if (added) order.push_back(a.Interface);
      if (a.Up) it->second.IPEnabled = true;
      if (a.Address) it->second.IPAddress.push_back(a.Address->String());
    }
    std::vector<Win32_NetworkAdapterConfiguration> rows;
    for (const std::string& name : order) rows.push_back(std::move(adapters[name]));
    return rows;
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
    if (!ParseUnsigned(TrimSpace(*index), ni.Index) || ni.Index <= 0) {
      return Failf("{}: not an interface index", index_path);
    }
    const std::string addr_path = dir + "/address";
    auto addr = utils::ReadFileToBytes(addr_path);
    if (!addr) {
      if (InterfaceGone(addr.error(), dir)) return std::optional<NetInterface>();
      return Fail(addr.error());
    }
    auto bytes = ParseHardwareAddr(addr_path, TrimSpace(*addr));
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

  static std::string U128ToString(unsigned __int128 v) {
    std::string s;
    do {
      s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    std::reverse(s.begin(), s.end());
    return s;
  }

  Result<std::chrono::sys_seconds> BootTime() const {
    const std::string path = Path("/proc/stat");
    auto text = utils::ReadFileToBytes(path);
    if (!text) return Fail(text.error());
    for (std::string_view line : SplitLines(*text)) {
      if (!StartsWith(line, "btime ")) continue;
      std::int64_t secs = 0;
      if (!ParseUnsigned(TrimSpace(line.substr(6)), secs) || secs <= 0) {
        return Failf("{}: btime is not a time", path);
      }
      return std::chrono::sys_seconds(std::chrono::seconds(secs));
    }
    return Failf("{}: no btime line", path);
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
      std::string_view value = TrimSpace(**text);
      if (i < 2) {
        if (!IsUuidText(value)) return Failf("{}: not a UUID", sources[i]);
        return std::string(value);
      }
      if (value.size() != 32 || !std::all_of(value.begin(), value.end(), IsHex)) {
        return Failf("{}: not a machine ID", sources[i]);
      }
      std::string v(value);
      return v.substr(0, 8) + "-" + v.substr(8, 4) + "-" + v.substr(12, 4) + "-" + v.substr(16, 4) +
             "-" + v.substr(20);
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
    return ParseVpdSerial(vpd, **page);
  }

  // The dev attribute ("major:minor") of a file below the root, nullopt when
  // it does not exist.
  Result<std::optional<DevNo>> ReadDevNo(const std::string& rel) const {
    const std::string path = Path(rel);
    auto text = ReadIfExists(path);
    if (!text) return Fail(text.error());
    if (!*text) return std::optional<DevNo>();
    DevNo dev;
    if (!ParseDevNo(TrimSpace(**text), dev)) return Failf("{}: not a device number", path);
    return std::optional<DevNo>(dev);
  }

  // The last mount at `mount_point` (later mounts hide earlier ones).
  Result<MountEntry> MountAt(const std::string& mount_point) const {
    const std::string path = Path("/proc/self/mountinfo");
    auto text = utils::ReadFileToBytes(path);
    if (!text) return Fail(text.error());
    std::optional<MountEntry> found;
    int n = 0;
    for (std::string_view line : SplitLines(*text)) {
      ++n;
      if (TrimSpace(line).empty()) continue;
      auto f = SplitFields(line);
      auto sep = std::find(f.begin(), f.end(), std::string_view("-"));
      MountEntry entry;
      if (f.size() < 6 || sep - f.begin() < 6 || f.end() - sep < 3 ||
          !ParseDevNo(f[2], entry.dev)) {
        return Failf("{}: line {} is not a mount entry", path, n);
      }
      if (UnescapeMountField(f[4]) != mount_point) continue;
      entry.source = UnescapeMountField(*(sep + 2));
      found = std::move(entry);
    }
    if (!found) return Failf("{}: nothing is mounted at {}", path, mount_point);
    return *found;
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
