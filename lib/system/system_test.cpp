/*
 * Checks the inventory provider at two levels and then on the machine that runs the tests. The
 * fixture tests build a small tree of /proc, /sys and /etc files, read it through real record
 * parsing and so cover the whole path from file text to answer. The rule tests replace the records
 * with a fake that answers from plain fields, which isolates the choices Manager makes from the
 * rows it gets. That fake can also hold its queries, so the time-out path can be driven without a
 * slow source. The last test prints what the real sources give and asserts little about the
 * values.
 */
#include "lib/system/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "lib/system/testing/fake_machine.h"

namespace orvexa::system {
namespace {

using testing::Addr;
using testing::CaptureLog;
using testing::FakeMachine;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// --- On fixture trees ---

TEST(InventoryOnFixture, StandardMachine) {
  // The usual order in these tests is to build the machine, fill it with Standard, change single
  // files, and then make the Manager from its records.
  FakeMachine m;
  m.Standard();
  Manager mgr(m.Records());

  EXPECT_EQ(mgr.Hostname().value(), "fixture-host");
  // The platform name stays the same although the operating system record checked below names a
  // Linux distribution; the two answers are independent.
  EXPECT_EQ(mgr.Platform(), "Windows");

  cpuInfo cpu = mgr.CpuInfo().value();
  EXPECT_EQ(cpu.Name, "AMD Ryzen 5 5600G with Radeon Graphics");
  EXPECT_EQ(cpu.PhysicalCores, 2u);
  EXPECT_EQ(cpu.LogicalCores, 4u);

  // The source gives kilobytes and the answer is in bytes: 8048576 * 1024 = 8241741824. That is
  // beyond 32 bits, hence the ull suffix.
  EXPECT_EQ(mgr.Memory().value(), 8048576ull * 1024);

  hwIdInfo hw = mgr.HwIdInfo().value();
  EXPECT_EQ(hw.SN, "B5RVD43");
  EXPECT_EQ(hw.Uuid, "4C4C4544-0042-3510-8052-B4C04F564433");  // as reported

  osInfo os = mgr.OsInfo().value();
  EXPECT_EQ(os.Name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os.Version, "12");

  EXPECT_EQ(mgr.Uptime().value(), 1700000000u);

  storageInfo st = mgr.StorageInfo().value();
  // Blocks times block size: 1000000 * 4096 = 4096000000 bytes in total and 750000 * 4096 =
  // 3072000000 in use. The LL suffix is needed because the product does not fit a 32-bit int.
  EXPECT_EQ(st.Total, 1'000'000LL * 4096);
  EXPECT_EQ(st.Usage, 750'000LL * 4096);
  // The size must be asked for the root of the fixture tree. A path outside it would measure the
  // disk of the machine running the test.
  EXPECT_THAT(m.os->statfs_paths, ::testing::Each(m.Root()));

  EXPECT_FALSE(mgr.IsDiskEncrypted().value());
  EXPECT_EQ(mgr.PrimaryIP().value(), "192.168.1.20");
  EXPECT_EQ(mgr.GetSystemVolumeUuid().value(), "1b7c5f0e-2d3a-4f6b-9c8d-0e1f2a3b4c5d");
  EXPECT_EQ(mgr.getSystemDrive().value(), "/");
}

// Goes through the interface pointer alone, which is how code that knows just ISystemVolumeUuid
// gets the identifier, and expects the same value as a direct call.
TEST(InventoryOnFixture, ReachableAsTheDeviceKeySource) {
  FakeMachine m;
  m.Standard();
  std::shared_ptr<crypto::ISystemVolumeUuid> source = std::make_shared<Manager>(m.Records());
  EXPECT_EQ(source->GetSystemVolumeUuid().value(), "1b7c5f0e-2d3a-4f6b-9c8d-0e1f2a3b4c5d");
}

// The UUID is looked for in the DMI file, then the hypervisor file, then machine-id. A missing
// file moves the search on, but a file that is present and malformed ends it with an error. The
// garbage, truncated and empty DMI cases prove this by having a good machine-id that must not be
// used.
TEST(InventoryOnFixture, ProductUuidFallsBackOnlyWhenASourceIsMissing) {
  struct Case {
    const char* name;
    // nullopt leaves the file out of the tree, while an empty string creates an empty file. The
    // two lead to different results: the first falls back, the second is an error.
    std::optional<std::string> dmi, hypervisor, machine_id;
    std::string want_uuid;  // empty: an error
    std::string want_error;
  } cases[] = {
      {"dmi", "4c4c4544-0042-3510-8052-b4c04f564433\n", "ec2a1b2c-0000-1111-2222-333344445555\n",
       "0123456789abcdef0123456789abcdef\n", "4c4c4544-0042-3510-8052-b4c04f564433", ""},
      {"hypervisor", std::nullopt, "ec2a1b2c-0000-1111-2222-333344445555\n",
       "0123456789abcdef0123456789abcdef\n", "ec2a1b2c-0000-1111-2222-333344445555", ""},
      {"machine id", std::nullopt, std::nullopt, "0123456789abcdef0123456789abcdef\n",
       "01234567-89ab-cdef-0123-456789abcdef", ""},
      {"none", std::nullopt, std::nullopt, std::nullopt, "", "no product UUID"},
      {"dmi garbage", "not-a-uuid\n", std::nullopt, "0123456789abcdef0123456789abcdef\n", "",
       "product_uuid: not a UUID"},
      {"dmi truncated", "4c4c4544-0042-35", std::nullopt, "0123456789abcdef0123456789abcdef\n", "",
       "product_uuid: not a UUID"},
      {"dmi empty", "", std::nullopt, "0123456789abcdef0123456789abcdef\n", "",
       "product_uuid: not a UUID"},
      {"machine id uninitialized", std::nullopt, std::nullopt, "uninitialized\n", "",
       "machine-id: not a machine ID"},
      {"machine id empty", std::nullopt, std::nullopt, "", "", "machine-id: not a machine ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard is not called here, so the tree has no UUID source besides those the case writes.
    FakeMachine m;
    if (c.dmi) m.Write("/sys/class/dmi/id/product_uuid", *c.dmi);
    if (c.hypervisor) m.Write("/sys/hypervisor/uuid", *c.hypervisor);
    if (c.machine_id) m.Write("/etc/machine-id", *c.machine_id);
    Manager mgr(m.Records());
    auto hw = mgr.HwIdInfo();
    if (c.want_uuid.empty()) {
      ASSERT_FALSE(hw.has_value());
      EXPECT_THAT(hw.error().Text(), HasSubstr(c.want_error));
    } else {
      ASSERT_TRUE(hw.has_value()) << hw.error().Text();
      EXPECT_EQ(hw->Uuid, c.want_uuid);
      EXPECT_EQ(hw->SN, "");  // no DMI serial in these trees
    }
  }
}

TEST(InventoryOnFixture, MachineWithoutDmi) {
  FakeMachine m;
  m.Standard();
  m.Remove("/sys/class/dmi");
  Manager mgr(m.Records());
  hwIdInfo hw = mgr.HwIdInfo().value();
  EXPECT_EQ(hw.SN, "");
  // Machine-id holds 32 hexadecimal digits without dashes. They are grouped 8-4-4-4-12 to take the
  // UUID form, so 0123456789abcdef0123456789abcdef becomes this value.
  EXPECT_EQ(hw.Uuid, "01234567-89ab-cdef-0123-456789abcdef");
}

TEST(InventoryOnFixture, UnreadableSerialIsAnError) {
  FakeMachine m;
  m.Standard();
  // The file has to go first so that a folder can take its name. A serial that is absent gives an
  // empty SN, as the test above shows; one that exists but cannot be read must fail the call
  // instead of passing for an empty one.
  m.Remove("/sys/class/dmi/id/product_serial");
  m.Mkdir("/sys/class/dmi/id/product_serial");  // reading a folder fails
  Manager mgr(m.Records());
  auto hw = mgr.HwIdInfo();
  ASSERT_FALSE(hw.has_value());
  EXPECT_THAT(hw.error().Text(), HasSubstr("product_serial"));
}

// One disk's unreadable or damaged serial stays in its own row and does not
// fail the query.
TEST(InventoryOnFixture, DiskDriveRowsCarryTheirOwnSerialTrouble) {
  FakeMachine m;
  m.Standard();
  m.BlockDevice("sdb", "8:16", true);
  // The length 4 is given because the header starts with a zero byte, and without it the string
  // would end there and be empty. The last two header bytes announce 0x0040 = 64 bytes of serial,
  // but just the 5 bytes of "short" follow, so the page counts as cut short.
  m.Write("/sys/block/sdb/device/vpd_pg80", std::string("\x00\x80\x00\x40", 4) + "short");
  m.BlockDevice("sdc", "8:32", true);
  m.Mkdir("/sys/block/sdc/device/serial");  // reading a folder fails
  m.BlockDevice("vdd", "254:48", true);     // no serial at all
  auto rows = m.Records()->DiskDrive();
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  // One disk from Standard and the three added above. This must stop the test on a mismatch,
  // because the loop below indexes the rows by position.
  ASSERT_EQ(rows->size(), 4u);
  struct Want {
    const char* device;
    const char* serial;
    const char* error;  // empty: none
  } want[] = {
      {"/dev/nvme0n1", "S4EWNX0N123456      ", ""},
      {"/dev/sdb", "", "vpd_pg80: the page is cut short"},
      {"/dev/sdc", "", "sdc/device/serial"},
      {"/dev/vdd", "", ""},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const Win32_DiskDrive& row = (*rows)[i];
    SCOPED_TRACE(want[i].device);
    EXPECT_EQ(row.DeviceID, want[i].device);
    // The serial is compared with its padding: the NVMe row keeps the trailing spaces of its
    // source, so trimming is left to whoever uses the record.
    EXPECT_EQ(row.SerialNumber, want[i].serial);
    // Wrapped in a string_view to compare the text; comparing the const char* with "" directly
    // would compare addresses.
    if (std::string_view(want[i].error).empty()) {
      EXPECT_FALSE(row.SerialError.has_value());
    } else {
      ASSERT_TRUE(row.SerialError.has_value());
      EXPECT_THAT(row.SerialError->Text(), HasSubstr(want[i].error));
    }
  }
}

TEST(InventoryOnFixture, RootOnDmCrypt) {
  // Debian's encrypted install: an LVM volume on a LUKS container on sda3.
  FakeMachine m;
  m.Standard();
  // The root device is dm-1, the LVM volume, which is not itself encrypted. The answer has to come
  // from walking down the stack: dm-1 is built on dm-0, whose uuid starts with CRYPT-, and dm-0 is
  // built on sda3.
  m.MountRoot("253:1", "/dev/mapper/vg-root");
  m.BlockDevice("sda", "8:0", true);
  m.Partition("sda", "sda3", "8:3", 3);
  m.DmDevice("dm-0", "253:0", "CRYPT-LUKS2-9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e-sda3_crypt", {"sda3"});
  m.DmDevice("dm-1", "253:1", "LVM-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789", {"dm-0"});
  Manager mgr(m.Records());
  EXPECT_TRUE(mgr.IsDiskEncrypted().value());

  // The same stack without the crypt layer.
  m.Write("/sys/block/dm-0/dm/uuid", "LVM-pv-only\n");
  // The same Manager gives a new answer after the file has changed, so the stack is read again on
  // each call. A cached answer would still be true here.
  EXPECT_FALSE(mgr.IsDiskEncrypted().value());
}

TEST(InventoryOnFixture, RootNotOnABlockDevice) {
  FakeMachine m;
  m.Standard();
  // Major number 0 marks a file system without a block device of its own, as with the overlay of a
  // container.
  m.MountRoot("0:45", "overlay", "overlay");
  Manager mgr(m.Records());
  CaptureLog log("lib_system");
  // The two operations treat the same situation differently. Encryption has no volume to judge and
  // answers false with a log line, while the volume identifier has no sensible default and becomes
  // an error.
  EXPECT_FALSE(mgr.IsDiskEncrypted().value());
  EXPECT_THAT(log.Text(), HasSubstr("IsDiskEncrypted: no data"));
  auto uuid = mgr.GetSystemVolumeUuid();
  ASSERT_FALSE(uuid.has_value());
  EXPECT_EQ(uuid.error().Text(), "Cannot find system volume '/'");
}

TEST(InventoryOnFixture, BtrfsRootFoundThroughItsMountSource) {
  FakeMachine m;
  m.Standard();
  // Btrfs reports a device number with major 0 in the mount table, here 0:33, which matches no
  // block device. The device must be found through the mount source /dev/nvme0n1p2 instead, whose
  // number is 259:2. The UUID below is registered under that number, so getting it back proves the
  // detour.
  m.MountRoot("0:33", "/dev/nvme0n1p2", "btrfs");
  m.os->uuids["259:2"] = std::optional<std::string>("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  Manager mgr(m.Records());
  EXPECT_EQ(mgr.GetSystemVolumeUuid().value(), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  EXPECT_FALSE(mgr.IsDiskEncrypted().value());
}

TEST(InventoryOnFixture, SystemVolumeUuid) {
  struct Case {
    const char* name;
    // There are three outcomes in layers: no entry makes the probe fail, an entry holding an empty
    // optional is a volume without a UUID, and an entry with text is a volume with one. A volume
    // without a UUID is reported as not found, whereas a failed probe keeps its own error.
    std::optional<Result<std::optional<std::string>>> probe;  // nullopt: no entry (probe fails)
    std::string want;
    std::string want_error;
  } cases[] = {
      {"uuid",
       Result<std::optional<std::string>>(
           std::optional<std::string>("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")),
       "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", ""},
      {"no uuid", Result<std::optional<std::string>>(std::optional<std::string>()), "",
       "Cannot find system volume '/'"},
      {"short uuid", Result<std::optional<std::string>>(std::optional<std::string>("ABCD-1234")),
       "", "DeviceID length is not 49 '\\\\?\\Volume{ABCD-1234}\\'"},
      {"probe fails", std::nullopt, "", "probe 259:2: no such device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.Standard();
    // The table must be emptied first, as emplace leaves an existing entry in place and the value
    // of the case would be ignored. It also creates the missing entry that the last case needs.
    m.os->uuids.clear();
    if (c.probe) m.os->uuids.emplace("259:2", *c.probe);
    Manager mgr(m.Records());
    auto got = mgr.GetSystemVolumeUuid();
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

TEST(InventoryOnFixture, PrimaryIp) {
  struct Case {
    const char* name;
    // An empty address stands for an adapter entry that carries none. As the case names show, the
    // optional arguments of Addr mark an adapter that is down, an address without a mask, and a
    // loopback adapter.
    std::vector<InterfaceAddress> addrs;
    std::string want;
  } cases[] = {
      {"adapter without addresses does not disturb",
       {Addr("eth0", ""), Addr("eth1", ""), Addr("eth1", "10.0.0.7"), Addr("eth1", "fe80::1")},
       "10.0.0.7"},
      {"ipv6 listed first",
       {Addr("eth0", ""), Addr("eth0", "fe80::1"), Addr("eth0", "10.0.0.7")},
       ""},
      {"address of a down adapter is not primary",
       {Addr("eth1", "10.0.0.8", false), Addr("eth0", "10.0.0.7")},
       "10.0.0.7"},
      {"adapter down", {Addr("eth0", "10.0.0.7", false)}, ""},
      {"loopback only", {Addr("lo", "127.0.0.1", true, true, true)}, ""},
      {"address without mask", {Addr("eth0", "10.0.0.7", true, false)}, ""},
      {"first listed interface address wins",
       {Addr("eth0", "10.0.0.7"), Addr("eth1", "192.168.5.5")},
       "10.0.0.7"},
      {"no interfaces", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.os->addresses = c.addrs;
    Manager mgr(m.Records());
    auto ip = mgr.PrimaryIP();
    // Finding no primary address is a normal answer, an empty string, and must not come back as an
    // error.
    ASSERT_TRUE(ip.has_value()) << ip.error().Text();
    EXPECT_EQ(*ip, c.want);
  }
}

TEST(InventoryOnFixture, EmptySourcesGiveZeroValuesAndNoDataLines) {
  FakeMachine m;
  m.Standard();
  m.Write("/proc/cpuinfo", "");
  // The file is well formed but lacks the MemTotal line. That counts as no data and gives zero,
  // unlike a MemTotal line that is present and damaged, which is an error in the bad-sources test.
  m.Write("/proc/meminfo", "MemFree: 100 kB\n");
  Manager mgr(m.Records());
  // The capture has to exist before the calls, because the log lines are written while they run.
  CaptureLog log("lib_system");
  cpuInfo cpu = mgr.CpuInfo().value();
  EXPECT_EQ(cpu.Name, "");
  EXPECT_EQ(cpu.PhysicalCores, 0u);
  EXPECT_EQ(mgr.Memory().value(), 0u);
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("level=error msg=\"CpuInfo: no data\""));
  EXPECT_THAT(text, HasSubstr("level=error msg=\"Memory: no data\""));
}

TEST(InventoryOnFixture, StorageWithoutSizeIsZero) {
  FakeMachine m;
  m.Standard();
  // A file system that reports no blocks gives zeros and not an error, whatever its block size.
  m.os->fs = FsStats{0, 0, 4096};
  Manager mgr(m.Records());
  storageInfo st = mgr.StorageInfo().value();
  EXPECT_EQ(st.Total, 0);
  EXPECT_EQ(st.Usage, 0);
}

TEST(InventoryOnFixture, CpuInfoWithoutTopologyLines) {
  // Virtual machines and other architectures may leave out the package lines.
  FakeMachine m;
  m.Write("/proc/cpuinfo",
          "processor\t: 0\nmodel name\t: Virtual CPU\n\n"
          "processor\t: 1\nmodel name\t: Virtual CPU\n\n"
          "processor\t: 2\nmodel name\t: Virtual CPU\n");
  Manager mgr(m.Records());
  cpuInfo cpu = mgr.CpuInfo().value();
  EXPECT_EQ(cpu.Name, "Virtual CPU");
  // Without package and core lines each processor entry counts as a core of its own, so three
  // entries give three cores and three logical processors.
  EXPECT_EQ(cpu.PhysicalCores, 3u);
  EXPECT_EQ(cpu.LogicalCores, 3u);
}

TEST(InventoryOnFixture, FirstProcessorPackageCounts) {
  FakeMachine m;
  std::string text;
  // Builds two packages with two cores each. Processors 0 to 3 get (package, core) = (0,0), (1,0),
  // (0,1), (1,1), so the packages alternate in the file and package 0 owns processors 0 and 2.
  for (int i = 0; i < 4; ++i) {
    text += "processor : " + std::to_string(i) +
            "\nmodel name : Xeon\nphysical id : " + std::to_string(i % 2) +
            "\ncore id : " + std::to_string(i / 2) + "\n\n";
  }
  m.Write("/proc/cpuinfo", text);
  Manager mgr(m.Records());
  cpuInfo cpu = mgr.CpuInfo().value();
  EXPECT_EQ(cpu.PhysicalCores, 2u);  // core ids 0 and 1 in package 0
  // Processors 1 and 3 belong to package 1 and are left out, although the file lists four.
  EXPECT_EQ(cpu.LogicalCores, 2u);
}

TEST(InventoryOnFixture, OsReleaseFallsBackToUsrLib) {
  FakeMachine m;
  m.Standard();
  // The second location is consulted because the first is missing. Standard supplies no copy
  // there, which is why removing the /etc file alone is enough for the "missing everywhere" case
  // further down.
  m.Remove("/etc/os-release");
  m.Write("/usr/lib/os-release", "PRETTY_NAME='Arch Linux'\nID=arch\n");
  Manager mgr(m.Records());
  osInfo os = mgr.OsInfo().value();
  EXPECT_EQ(os.Name, "Arch Linux");
  // The file has no version line, as is usual for rolling distributions, and the version is then
  // empty. The single quotes around the name are taken off.
  EXPECT_EQ(os.Version, "");
}

// Bad sources: each case damages one file of a standard machine and names
// the operation that must fail, and a piece of its error text.
TEST(InventoryOnFixture, BadSourcesGiveErrorsWithTheirCause) {
  struct Case {
    const char* name;
    std::function<void(FakeMachine&)> damage;
    std::function<Error(Manager&)> op;
    std::string want;
  };
  // These helpers read the error without first checking for a value, so each may be paired only
  // with damage that makes its operation fail.
  auto cpu = [](Manager& mg) { return mg.CpuInfo().error(); };
  auto mem = [](Manager& mg) { return mg.Memory().error(); };
  auto os = [](Manager& mg) { return mg.OsInfo().error(); };
  auto up = [](Manager& mg) { return mg.Uptime().error(); };
  auto enc = [](Manager& mg) { return mg.IsDiskEncrypted().error(); };
  auto vol = [](Manager& mg) { return mg.GetSystemVolumeUuid().error(); };
  auto storage = [](Manager& mg) { return mg.StorageInfo().error(); };
  auto host = [](Manager& mg) { return mg.Hostname().error(); };
  auto ip = [](Manager& mg) { return mg.PrimaryIP().error(); };
  Case cases[] = {
      {"cpuinfo missing", [](FakeMachine& m) { m.Remove("/proc/cpuinfo"); }, cpu,
       "/proc/cpuinfo: no such file or directory"},
      {"cpuinfo garbage", [](FakeMachine& m) { m.Write("/proc/cpuinfo", "\x01\x02garbage\n"); },
       cpu, "cpuinfo: line 1 has no ':'"},
      {"cpuinfo truncated mid-line",
       [](FakeMachine& m) { m.Write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD\nsibl"); },
       cpu, "cpuinfo: line 3 has no ':'"},
      {"cpuinfo bad count",
       [](FakeMachine& m) { m.Write("/proc/cpuinfo", "processor : 0\ncpu cores : two\n"); }, cpu,
       "cpu cores is not a number"},
      {"meminfo missing", [](FakeMachine& m) { m.Remove("/proc/meminfo"); }, mem,
       "/proc/meminfo: no such file or directory"},
      {"meminfo truncated", [](FakeMachine& m) { m.Write("/proc/meminfo", "MemTotal:     80485"); },
       mem, "MemTotal is not a size in kB"},
      {"meminfo garbage", [](FakeMachine& m) { m.Write("/proc/meminfo", "MemTotal: lots kB\n"); },
       mem, "MemTotal is not a size in kB"},
      {"os-release missing everywhere", [](FakeMachine& m) { m.Remove("/etc/os-release"); }, os,
       "no os-release"},
      {"os-release unterminated quote",
       [](FakeMachine& m) { m.Write("/etc/os-release", "PRETTY_NAME=\"Debian\nID=debian\n"); }, os,
       "line 1: unterminated quote"},
      {"os-release garbage", [](FakeMachine& m) { m.Write("/etc/os-release", "<html>\n"); }, os,
       "line 1 is not an assignment"},
      {"stat without btime", [](FakeMachine& m) { m.Write("/proc/stat", "cpu 1 2 3\n"); }, up,
       "no btime line"},
      {"stat bad btime", [](FakeMachine& m) { m.Write("/proc/stat", "btime 17000x\n"); }, up,
       "btime is not a time"},
      {"mountinfo missing", [](FakeMachine& m) { m.Remove("/proc/self/mountinfo"); }, enc,
       "mountinfo: no such file or directory"},
      {"mountinfo garbage", [](FakeMachine& m) { m.Write("/proc/self/mountinfo", "rootfs / x\n"); },
       enc, "line 1 is not a mount entry"},
      {"nothing mounted at /",
       [](FakeMachine& m) {
         // A valid entry, so parsing succeeds and the search for the root is what fails. The
         // fourth field is the root inside the mounted file system and the fifth is the mount
         // point; taking the "/" of the fourth for the mount point would find a root here by
         // mistake.
         m.Write("/proc/self/mountinfo", "22 21 0:20 / /proc rw,nosuid - proc proc rw\n");
       },
       vol, "nothing is mounted at /"},
      {"root device not in sysfs", [](FakeMachine& m) { m.Remove("/sys/block/nvme0n1"); }, enc,
       "block device 259:2 of / is not in"},
      {"sysfs dev garbage", [](FakeMachine& m) { m.Write("/sys/block/loop0/dev", "seven\n"); }, enc,
       "loop0/dev: not a device number"},
      {"slave missing",
       [](FakeMachine& m) {
         m.MountRoot("253:0", "/dev/mapper/root");
         // The top device already carries a CRYPT- uuid, yet the answer must be an error: a stack
         // that cannot be followed to its end is not judged by the part that was found.
         m.DmDevice("dm-0", "253:0", "CRYPT-LUKS2-x", {"sdz1"});
       },
       enc, "dm-0 is built on sdz1, which is not in"},
      {"statvfs fails",
       [](FakeMachine& m) { m.os->fs = Fail(Error("statvfs /: input/output error")); }, storage,
       "statvfs /: input/output error"},
      {"gethostname fails",
       [](FakeMachine& m) { m.os->hostname = Fail(Error("gethostname: boom")); }, host,
       "gethostname: boom"},
      {"getifaddrs fails",
       [](FakeMachine& m) { m.os->addresses = Fail(Error("getifaddrs: no buffer space")); }, ip,
       "getifaddrs: no buffer space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own machine, so damage from one does not reach the next.
    FakeMachine m;
    m.Standard();
    // Must come after Standard, which would otherwise write the good files over the damaged ones.
    c.damage(m);
    Manager mgr(m.Records());
    EXPECT_THAT(c.op(mgr).Text(), HasSubstr(c.want));
  }
}

// --- On fake records: the rules above the sources ---

// Records answered from fields; a query can be held until released.
class FakeRecords final : public Records {
 public:
  // The default is one row whose last field, the system drive, is "/". Tests that need no
  // operating system record have to empty this field themselves.
  Result<std::vector<Win32_OperatingSystem>> os =
      std::vector<Win32_OperatingSystem>{{"", {}, "", "/"}};
  // This default and those below are successful queries with no rows, which is a different case
  // from a failed query. A test sets what it needs and may change it between calls.
  Result<std::vector<Win32_Processor>> processors = std::vector<Win32_Processor>{};
  Result<std::vector<Win32_ComputerSystem>> systems = std::vector<Win32_ComputerSystem>{};
  Result<std::vector<Win32_ComputerSystemProduct>> products =
      std::vector<Win32_ComputerSystemProduct>{};
  Result<std::vector<Win32_LogicalDisk>> disks = std::vector<Win32_LogicalDisk>{};
  Result<std::vector<Win32_EncryptableVolume>> encryptable = std::vector<Win32_EncryptableVolume>{};
  Result<std::vector<Win32_NetworkAdapterConfiguration>> adapters =
      std::vector<Win32_NetworkAdapterConfiguration>{};
  Result<std::vector<Win32_Volume>> volumes = std::vector<Win32_Volume>{};
  Result<std::vector<InterfaceAddress>> addresses = std::vector<InterfaceAddress>{};
  // The drive passed to the latest EncryptableVolume query, so a test can check which drive was
  // asked about.
  std::string encryptable_drive;

  // Makes every query wait until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    // Several queries may be waiting at once, each on its own thread, so all of them have to be
    // woken.
    cv_.notify_all();
  }
  int Finished() const { return finished_.load(); }

  Result<std::vector<Win32_OperatingSystem>> OperatingSystem(unsigned) override {
    return Answer(os);
  }
  Result<std::vector<Win32_Processor>> Processor() override { return Answer(processors); }
  Result<std::vector<Win32_ComputerSystem>> ComputerSystem() override { return Answer(systems); }
  Result<std::vector<Win32_ComputerSystemProduct>> ComputerSystemProduct() override {
    return Answer(products);
  }
  Result<std::vector<Win32_LogicalDisk>> LogicalDisk() override { return Answer(disks); }
  Result<std::vector<Win32_EncryptableVolume>> EncryptableVolume(
      const std::string& drive) override {
    // Stored before the wait and outside the lock, so a test should read it after the query has
    // returned.
    encryptable_drive = drive;
    return Answer(encryptable);
  }
  Result<std::vector<Win32_NetworkAdapterConfiguration>> NetworkAdapterConfiguration() override {
    return Answer(adapters);
  }
  Result<std::vector<Win32_Volume>> Volume() override { return Answer(volumes); }
  // The queries that answer "not used" play no part in the rule tests. If a tested operation came
  // to depend on one, the test would show this text.
  Result<std::vector<Win32_DiskDrive>> DiskDrive() override { return Fail("not used"); }
  Result<std::vector<DiskExtent>> VolumeDiskExtents(const std::string&) override {
    return Fail("not used");
  }
  Result<std::string> Hostname() override { return Fail("not used"); }
  // Bypasses Answer, so it is neither held nor counted. This fits Manager, which reads the address
  // list outside the time-out wrapper: a held answer here would block the caller with nothing to
  // end the wait.
  Result<std::vector<InterfaceAddress>> InterfaceAddresses() override { return addresses; }
  Result<std::vector<NetInterface>> NetInterfaces() override { return Fail("not used"); }

 private:
  template <typename T>
  T Answer(const T& value) {
    std::unique_lock lock(mu_);
    // The predicate lets a query pass at once when nothing is held and guards against spurious
    // wake-ups.
    cv_.wait(lock, [&] { return !held_; });
    lock.unlock();
    // Counted after the wait, so Finished tells how many queries got past the hold and not how
    // many were started.
    finished_.fetch_add(1);
    // Returns a copy, which leaves the field in place for the next query.
    return value;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  // Atomic because query threads raise it after giving up the mutex while the test thread polls
  // it.
  std::atomic<int> finished_{0};
};

TEST(InventoryRules, EmptyRecordsGiveZeroValuesAndLogLines) {
  auto rec = std::make_shared<FakeRecords>();
  // The fake's default row would supply a system drive, so it has to go for the operating system
  // answers and the drive to have no data.
  rec->os = std::vector<Win32_OperatingSystem>{};
  Manager mgr(rec);
  CaptureLog log("lib_system");

  EXPECT_EQ(mgr.CpuInfo().value().Name, "");
  EXPECT_EQ(mgr.Memory().value(), 0u);
  EXPECT_EQ(mgr.HwIdInfo().value().Uuid, "");
  EXPECT_EQ(mgr.OsInfo().value().Name, "");
  EXPECT_EQ(mgr.Uptime().value(), 0u);
  EXPECT_EQ(mgr.getSystemDrive().value(), "/");
  storageInfo st = mgr.StorageInfo().value();
  EXPECT_EQ(st.Total, 0);
  EXPECT_FALSE(mgr.IsDiskEncrypted().value());
  EXPECT_EQ(mgr.PrimaryIP().value(), "");
  // The one operation here that fails on empty records: zero, false or an empty string will do
  // elsewhere, but an invented volume identifier would not.
  auto vol = mgr.GetSystemVolumeUuid();
  ASSERT_FALSE(vol.has_value());
  EXPECT_EQ(vol.error().Text(), "Cannot find system volume '/'");

  std::string text = log.Text();
  for (const char* line : {"CpuInfo: no data", "Memory: no data", "HwIdInfo: no data",
                           "OsInfo: no data", "Uptime: no data", "getSystemDrive: no data"}) {
    EXPECT_THAT(text, HasSubstr(std::string("level=error msg=\"") + line + "\"")) << line;
  }
  // Missing encryption data is logged as info, a milder level than the error lines above.
  EXPECT_THAT(text, HasSubstr("level=info msg=\"IsDiskEncrypted: no data\""));
}

TEST(InventoryRules, SystemDriveFromTheOperatingSystemRecord) {
  auto rec = std::make_shared<FakeRecords>();
  rec->os = std::vector<Win32_OperatingSystem>{{"", {}, "", "D:"}};
  // For drive D: the first row is another drive, the next two have an empty and an unreadable
  // size, and the fourth is taken: 5000 in total less 1500 free gives 3500 used. The last row also
  // fits but comes too late.
  rec->disks = std::vector<Win32_LogicalDisk>{
      {"/", "1000", 100}, {"D:", "", 0}, {"D:", "x12", 0}, {"D:", "5000", 1500}, {"D:", "9", 1}};
  // The trailing row with 0 does not undo the 1 before it; the drive still counts as encrypted.
  rec->encryptable = std::vector<Win32_EncryptableVolume>{{1}, {0}};
  // The volume of "/" comes first on purpose, so taking the first row instead of matching the
  // drive would give the wrong UUID.
  rec->volumes =
      std::vector<Win32_Volume>{{"/", "\\\\?\\Volume{11111111-1111-1111-1111-111111111111}\\"},
                                {"D:", "\\\\?\\Volume{22222222-2222-2222-2222-222222222222}\\"}};
  Manager mgr(rec);

  storageInfo st = mgr.StorageInfo().value();  // rows without a size are passed over
  EXPECT_EQ(st.Total, 5000);
  EXPECT_EQ(st.Usage, 3500);
  EXPECT_TRUE(mgr.IsDiskEncrypted().value());
  EXPECT_EQ(rec->encryptable_drive, "D:");
  EXPECT_EQ(mgr.GetSystemVolumeUuid().value(), "22222222-2222-2222-2222-222222222222");

  // No operating system record: the drive falls back to "/".
  rec->os = std::vector<Win32_OperatingSystem>{};
  EXPECT_EQ(mgr.StorageInfo().value().Total, 1000);
  EXPECT_EQ(mgr.IsDiskEncrypted().value(), true);
  EXPECT_EQ(rec->encryptable_drive, "/");
  EXPECT_EQ(mgr.GetSystemVolumeUuid().value(), "11111111-1111-1111-1111-111111111111");
}

TEST(InventoryRules, QueryFailuresAreReturned) {
  auto rec = std::make_shared<FakeRecords>();
  // A failed query is not the same as an empty one. With no rows the drive falls back to "/", but
  // here the failure stops each operation that needs the drive, and its text arrives unchanged.
  rec->os = Fail(Error("os query failed"));
  Manager mgr(rec);
  EXPECT_EQ(mgr.StorageInfo().error().Text(), "os query failed");
  EXPECT_EQ(mgr.IsDiskEncrypted().error().Text(), "os query failed");
  EXPECT_EQ(mgr.GetSystemVolumeUuid().error().Text(), "os query failed");
  EXPECT_EQ(mgr.OsInfo().error().Text(), "os query failed");
}

TEST(InventoryRules, NoEncryptionProviderMeansNotEncrypted) {
  auto rec = std::make_shared<FakeRecords>();
  Manager mgr(rec);
  // The outer text says nothing about a missing provider; it is the cause in the chain that turns
  // this failure into "not encrypted". The second failure lacks that cause and is passed on, so a
  // refused query is not mistaken for an unencrypted disk.
  rec->encryptable = Fail(Error("query failed").WithCause(ErrNoVolumeEncryption));
  EXPECT_FALSE(mgr.IsDiskEncrypted().value());
  rec->encryptable = Fail(Error("access denied"));
  EXPECT_EQ(mgr.IsDiskEncrypted().error().Text(), "access denied");
}

// A volume path has 11 characters up to and including the brace, 36 of UUID and 2 to close it, 49
// in all. Without the final backslash it has 48 and is refused. The "-extra" path has 55 and
// yields the 36 characters after the brace. Letter case is kept.
TEST(InventoryRules, VolumePathLength) {
  struct Case {
    std::string device_id;
    std::string want;
    std::string want_error;
  } cases[] = {
      {"\\\\?\\Volume{3b1e2c4d-5f6a-4b7c-8d9e-0f1a2b3c4d5e}\\",
       "3b1e2c4d-5f6a-4b7c-8d9e-0f1a2b3c4d5e", ""},
      {"\\\\?\\Volume{3B1E2C4D-5F6A-4B7C-8D9E-0F1A2B3C4D5E}\\",
       "3B1E2C4D-5F6A-4B7C-8D9E-0F1A2B3C4D5E", ""},
      {"\\\\?\\Volume{3b1e2c4d-5f6a-4b7c-8d9e-0f1a2b3c4d5e}", "",
       "DeviceID length is not 49 '\\\\?\\Volume{3b1e2c4d-5f6a-4b7c-8d9e-0f1a2b3c4d5e}'"},
      {"\\\\?\\Volume{3b1e2c4d-5f6a-4b7c-8d9e-0f1a2b3c4d5e-extra}\\",
       "3b1e2c4d-5f6a-4b7c-8d9e-0f1a2b3c4d5e", ""},
      {"", "", "DeviceID length is not 49 ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_id);
    auto rec = std::make_shared<FakeRecords>();
    rec->volumes = std::vector<Win32_Volume>{{"/", c.device_id}};
    Manager mgr(rec);
    auto got = mgr.GetSystemVolumeUuid();
    if (c.want_error.empty()) {
      EXPECT_EQ(got.value(), c.want);
    } else {
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

TEST(InventoryRules, PrimaryIpRules) {
  auto rec = std::make_shared<FakeRecords>();
  rec->adapters = std::vector<Win32_NetworkAdapterConfiguration>{
      {{}, true},
      {{"10.1.1.1", "10.1.1.2"}, true},
      {{"172.16.0.9"}, false},
      {{"192.168.7.7"}, true},
  };
  Manager mgr(rec);
  rec->addresses =
      std::vector<InterfaceAddress>{Addr("a", "172.16.0.9"), Addr("b", "10.1.1.2"),
                                    Addr("c", "::ffff:192.168.7.7"), Addr("d", "10.1.1.1")};
  EXPECT_EQ(mgr.PrimaryIP().value(), "192.168.7.7");  // a mapped form counts as IPv4

  rec->addresses = Fail(Error("netlink gone"));
  EXPECT_EQ(mgr.PrimaryIP().error().Text(), "Failed to get Primary IP, netlink gone");

  // The address list is still failing, so getting the adapter error shows that the adapters are
  // queried first. That error comes back as it is, whereas the address error gets a prefix.
  rec->adapters = Fail(Error("adapter query failed"));
  EXPECT_EQ(mgr.PrimaryIP().error().Text(), "adapter query failed");
}

TEST(InventoryRules, QueriesThatDoNotAnswerTimeOut) {
  struct Op {
    const char* name;
    std::function<Result<void>(Manager&)> call;
  };
  // Reduces results of different types to success or failure, so that all operations fit one
  // table.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return Fail(r.error());
    return Ok();
  };
  Op ops[] = {
      {"CpuInfo", [&](Manager& m) { return drop(m.CpuInfo()); }},
      {"Memory", [&](Manager& m) { return drop(m.Memory()); }},
      {"HwIdInfo", [&](Manager& m) { return drop(m.HwIdInfo()); }},
      {"OsInfo", [&](Manager& m) { return drop(m.OsInfo()); }},
      {"Uptime", [&](Manager& m) { return drop(m.Uptime()); }},
      {"StorageInfo", [&](Manager& m) { return drop(m.StorageInfo()); }},
      {"IsDiskEncrypted", [&](Manager& m) { return drop(m.IsDiskEncrypted()); }},
      {"PrimaryIP", [&](Manager& m) { return drop(m.PrimaryIP()); }},
      {"GetSystemVolumeUuid", [&](Manager& m) { return drop(m.GetSystemVolumeUuid()); }},
  };
  auto rec = std::make_shared<FakeRecords>();
  rec->Hold();
  // A short limit keeps the test quick, as every operation below has to wait it out once.
  Manager mgr(rec, 30ms);
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    auto start = std::chrono::steady_clock::now();
    auto r = op.call(mgr);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrQueryTimeout)) << r.error().Text();
    EXPECT_THAT(r.error().Text(), HasSubstr("timed out after 0.03s"));
    // A generous bound for a busy machine; it shows that the caller is let go while the query is
    // still held.
    EXPECT_LT(took, 2s);
  }
  // The held queries finish once released; their late results go nowhere.
  rec->Release();
  for (int i = 0; i < 500 && rec->Finished() < 9; ++i) std::this_thread::sleep_for(10ms);
  // Each of the nine operations started one query and gave up on it. StorageInfo, IsDiskEncrypted
  // and GetSystemVolumeUuid stop at the system drive query, and PrimaryIP at the adapters, so
  // their second source is not reached.
  EXPECT_EQ(rec->Finished(), 9);
}

TEST(QueryTimeout, ResultInTimeAndLateResultDropped) {
  auto ok = RunWithTimeout<int>("quick", 5s, [] { return Result<int>(7); });
  EXPECT_EQ(ok.value(), 7);
  // An error from the query itself is passed through as it is and is not dressed up as a time-out.
  auto failed = RunWithTimeout<int>("failing", 5s, [] { return Result<int>(Fail("boom")); });
  EXPECT_EQ(failed.error().Text(), "boom");

  // Both flags are shared and captured by value because the thread outlives the RunWithTimeout
  // call. References to locals could dangle if the test ended first.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto late = RunWithTimeout<int>("slow read", 20ms, [gate, done] {
    while (!gate->load()) std::this_thread::sleep_for(1ms);
    done->store(true);
    return Result<int>(8);
  });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "slow read timed out after 0.02s");
  gate->store(true);
  // Polls for up to 500 * 5 ms = 2.5 s and stops as soon as the thread is done.
  for (int i = 0; i < 500 && !done->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done->load());  // the thread handed its result over without a reader
}

// --- This machine, for real ---

TEST(InventoryOnThisMachine, ReadsTheRealSources) {
  Manager mgr;
  auto show = [](const char* what, const auto& r, auto print) {
    if (r) {
      std::cout << "  " << what << ": " << print(*r) << "\n";
    } else {
      std::cout << "  " << what << ": error: " << r.error().Text() << "\n";
    }
  };
  // All answers are collected and printed before the first assertion, so a failing machine still
  // shows its full inventory.
  auto host = mgr.Hostname();
  auto cpu = mgr.CpuInfo();
  auto mem = mgr.Memory();
  auto hw = mgr.HwIdInfo();
  auto os = mgr.OsInfo();
  auto boot = mgr.Uptime();
  auto st = mgr.StorageInfo();
  auto enc = mgr.IsDiskEncrypted();
  auto ip = mgr.PrimaryIP();
  auto vol = mgr.GetSystemVolumeUuid();
  std::cout << "inventory of this machine:\n";
  show("Hostname", host, [](const std::string& s) { return s; });
  std::cout << "  Platform: " << mgr.Platform() << "\n";
  show("CpuInfo", cpu, [](const cpuInfo& c) {
    return fmt::format("{} ({} cores, {} logical)", c.Name, c.PhysicalCores, c.LogicalCores);
  });
  show("Memory", mem, [](std::uint64_t v) { return std::to_string(v); });
  show("HwIdInfo", hw,
       [](const hwIdInfo& h) { return fmt::format("SN '{}', UUID {}", h.SN, h.Uuid); });
  show("OsInfo", os, [](const osInfo& o) { return fmt::format("{} / {}", o.Name, o.Version); });
  show("Uptime (boot time)", boot, [](std::uint64_t v) { return std::to_string(v); });
  show("StorageInfo", st,
       [](const storageInfo& s) { return fmt::format("total {} used {}", s.Total, s.Usage); });
  show("IsDiskEncrypted", enc, [](bool b) { return std::string(b ? "true" : "false"); });
  // The quotes make an empty address visible, which is a valid answer on a machine without a
  // suitable adapter.
  show("PrimaryIP", ip, [](const std::string& s) { return "'" + s + "'"; });
  show("GetSystemVolumeUuid", vol, [](const std::string& s) { return s; });

  // Asserts what an ordinary machine can be expected to have. Hardware identifiers, encryption,
  // address and volume UUID depend on the machine and on the rights of the test process, so they
  // are printed but not checked.
  ASSERT_TRUE(host.has_value()) << host.error().Text();
  EXPECT_FALSE(host->empty());
  ASSERT_TRUE(mem.has_value()) << mem.error().Text();
  EXPECT_GT(*mem, 0u);
  ASSERT_TRUE(boot.has_value()) << boot.error().Text();
  EXPECT_GT(*boot, 0u);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_GT(st->Total, 0);
  EXPECT_GT(st->Usage, 0);
  EXPECT_TRUE(cpu.has_value());
  EXPECT_TRUE(os.has_value());
}

}  // namespace
}  // namespace orvexa::system
