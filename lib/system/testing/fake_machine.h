// Test support: a machine made of a fixture tree and fake OS calls, and a
// capture of one component logger's lines.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/logger/logger.h"
#include "lib/system/records.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::system::testing {

// An interface address entry: `ip` empty gives a link-level entry.
inline InterfaceAddress Addr(std::string iface, std::string_view ip, bool up = true,
                             bool mask = true, bool loopback = false) {
  InterfaceAddress a;
  a.Interface = std::move(iface);
  a.Up = up;
  a.Loopback = loopback;
  if (!ip.empty()) a.Address = IpAddress::Parse(ip);
  a.HasMask = a.Address.has_value() && mask;
  return a;
}

// OS calls answered from fields the test sets.
class FakeOsCalls final : public OsCalls {
 public:
  Result<std::string> hostname = std::string("fixture-host");
  Result<FsStats> fs = FsStats{1'000'000, 250'000, 4096};
  Result<std::vector<InterfaceAddress>> addresses = std::vector<InterfaceAddress>{};
  // Filesystem UUIDs by "major:minor"; a missing entry is a probe error.
  std::map<std::string, Result<std::optional<std::string>>> uuids;
  std::vector<std::string> statfs_paths;

  Result<std::string> Hostname() override { return hostname; }
  // How often StatFs was called; safe while other threads call it.
  std::size_t StatFsCalls() {
    std::lock_guard lock(mu_);
    return statfs_paths.size();
  }
  Result<FsStats> StatFs(const std::string& path) override {
    std::lock_guard lock(mu_);
    statfs_paths.push_back(path);
    return fs;
  }
  Result<std::vector<InterfaceAddress>> InterfaceAddresses() override { return addresses; }
  Result<std::optional<std::string>> FilesystemUuid(unsigned major, unsigned minor) override {
    std::string key = std::to_string(major) + ":" + std::to_string(minor);
    auto it = uuids.find(key);
    if (it == uuids.end()) return Failf("probe {}: no such device", key);
    return it->second;
  }

 private:
  std::mutex mu_;
};

// A fixture tree standing for a machine's root folder, with fake OS calls.
class FakeMachine {
 public:
  FakeMachine() : os(std::make_shared<FakeOsCalls>()) {}

  const std::string& Root() const { return dir_.Path(); }
  std::string Path(const std::string& machine_path) const { return dir_.Path() + machine_path; }

  // Writes a file of the machine (an absolute path), making its folders.
  void Write(const std::string& machine_path, std::string_view content) {
    std::filesystem::path p(Path(machine_path));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void Mkdir(const std::string& machine_path) {
    std::filesystem::create_directories(Path(machine_path));
  }
  void Remove(const std::string& machine_path) {
    std::error_code ec;
    std::filesystem::remove_all(Path(machine_path), ec);
  }
  void Symlink(const std::string& target, const std::string& machine_path) {
    std::filesystem::path p(Path(machine_path));
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

  // The root filesystem's mount entry: device "major:minor" and source.
  void MountRoot(const std::string& dev, const std::string& source,
                 const std::string& fstype = "ext4") {
    Write("/proc/self/mountinfo",
          "1 0 0:5 / /dev rw - devtmpfs udev rw\n"
          "21 1 " +
              dev + " / / rw,relatime shared:1 - " + fstype + " " + source +
              " rw,errors=remount-ro\n"
              "22 21 0:20 / /proc rw,nosuid - proc proc rw\n"
              "23 21 0:21 / /sys rw,nosuid - sysfs sysfs rw\n");
  }

  // A whole block device in /sys/block; `physical` gives it a device folder.
  void BlockDevice(const std::string& name, const std::string& dev, bool physical) {
    Write("/sys/block/" + name + "/dev", dev + "\n");
    Mkdir("/sys/block/" + name + "/holders");
    Mkdir("/sys/block/" + name + "/slaves");
    if (physical) Mkdir("/sys/block/" + name + "/device");
  }
  void Partition(const std::string& disk, const std::string& name, const std::string& dev,
                 int number) {
    Write("/sys/block/" + disk + "/" + name + "/dev", dev + "\n");
    Write("/sys/block/" + disk + "/" + name + "/partition", std::to_string(number) + "\n");
  }
  // A device-mapper device built on `slaves`.
  void DmDevice(const std::string& name, const std::string& dev, const std::string& dm_uuid,
                const std::vector<std::string>& slaves) {
    BlockDevice(name, dev, false);
    Write("/sys/block/" + name + "/dm/uuid", dm_uuid + "\n");
    for (const std::string& s : slaves) Write("/sys/block/" + name + "/slaves/" + s, "");
  }
  void NetInterface(const std::string& name, int index, const std::string& address) {
    Write("/sys/class/net/" + name + "/ifindex", std::to_string(index) + "\n");
    Write("/sys/class/net/" + name + "/address", address + "\n");
  }

  // A complete desktop: firmware identifiers, one processor package with two
  // cores and four threads, 8 GiB, Debian 12, the root filesystem on the
  // second partition of an NVMe disk, a wired and a wireless adapter.
  void Standard() {
    Write("/etc/os-release",
          "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
          "NAME=\"Debian GNU/Linux\"\n"
          "VERSION_ID=\"12\"\n"
          "VERSION=\"12 (bookworm)\"\n"
          "ID=debian\n");
    Write("/proc/stat",
          "cpu  10 0 20 300 0 0 0 0 0 0\n"
          "intr 12345\nctxt 6789\n"
          "btime 1700000000\n"
          "processes 42\n");
    std::string cpuinfo;
    for (int i = 0; i < 4; ++i) {
      cpuinfo += "processor\t: " + std::to_string(i) +
                 "\nvendor_id\t: AuthenticAMD\n"
                 "model name\t: AMD Ryzen 5 5600G with Radeon Graphics\n"
                 "physical id\t: 0\nsiblings\t: 4\ncore id\t\t: " +
                 std::to_string(i / 2) + "\ncpu cores\t: 2\nflags\t\t: fpu vme de\n\n";
    }
    Write("/proc/cpuinfo", cpuinfo);
    Write(
        "/proc/meminfo",
        "MemTotal:        8048576 kB\nMemFree:         1000000 kB\nMemAvailable:    4000000 kB\n");
    Write("/sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F564433\n");
    Write("/sys/class/dmi/id/product_serial", "B5RVD43\n");
    Write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");

    MountRoot("259:2", "/dev/nvme0n1p2");
    BlockDevice("nvme0n1", "259:0", true);
    Write("/sys/block/nvme0n1/device/serial", "S4EWNX0N123456      \n");
    Partition("nvme0n1", "nvme0n1p1", "259:1", 1);
    Partition("nvme0n1", "nvme0n1p2", "259:2", 2);
    BlockDevice("loop0", "7:0", false);
    os->uuids["259:2"] = std::optional<std::string>("1b7c5f0e-2d3a-4f6b-9c8d-0e1f2a3b4c5d");

    NetInterface("lo", 1, "00:00:00:00:00:00");
    NetInterface("enp3s0", 2, "3C:7C:3F:1A:2B:3C");
    NetInterface("wlp4s0", 3, "a4:b1:c1:d2:e3:f4");
    os->addresses = std::vector<InterfaceAddress>{
        Addr("lo", "", true, false, true),
        Addr("enp3s0", ""),
        Addr("wlp4s0", "", false),
        Addr("lo", "127.0.0.1", true, true, true),
        Addr("enp3s0", "192.168.1.20"),
        Addr("lo", "::1", true, true, true),
        Addr("enp3s0", "fe80::3e7c:3fff:fe1a:2b3c"),
    };
  }

  std::shared_ptr<system::Records> Records() const { return NewLinuxRecords(Root(), os); }

  std::shared_ptr<FakeOsCalls> os;

 private:
  orvexa::testing::TempDir dir_;
};

// Sends the lines of one component logger to a temporary file for the life
// of the object.
class CaptureLog {
 public:
  explicit CaptureLog(std::string_view component) {
    for (logger::CLogger* l : logger::Loggers()) {
      if (l->Component() == component) logger_ = l;
    }
    if (logger_ != nullptr) logger_->SetWriter(logger::WriterFor(dir_ / "captured.log"));
  }
  ~CaptureLog() {
    if (logger_ != nullptr) logger_->SetWriter(nullptr);
  }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::string Text() const {
    std::ifstream in(dir_ / "captured.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  orvexa::testing::TempDir dir_;
  logger::CLogger* logger_ = nullptr;
};

}  // namespace orvexa::system::testing
