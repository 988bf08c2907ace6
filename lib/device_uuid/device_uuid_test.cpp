#include "lib/device_uuid/device_uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "lib/system/testing/fake_machine.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::device_uuid {
namespace {

using system::testing::CaptureLog;
using system::testing::FakeMachine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the file's raw bytes, so the tests see the stored text without going through the loader. A
// file that cannot be opened reads as "", which differs from any text expected here.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- JSON form and file ---

TEST(SignatureJson, KeysInOrderAndEmptyListsAsNull) {
  // The serial's trailing spaces are part of the value and must survive in the JSON text.
  DeviceSignature ds{"4c4c4544-0042-3510-8052-b4c04f564433",
                     {"S4EWNX0N123456      "},
                     {"3c:7c:3f:1a:2b:3c", "a4:b1:c1:d2:e3:f4"}};
  EXPECT_EQ(
      Marshal(ds),
      R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f564433","disk_uuids":["S4EWNX0N123456      "],)"
      R"("mac_addrs":["3c:7c:3f:1a:2b:3c","a4:b1:c1:d2:e3:f4"]})");
  EXPECT_EQ(Marshal(DeviceSignature{"u", {}, {}}),
            R"({"bios_uuid":"u","disk_uuids":null,"mac_addrs":null})");
  // Parsing what Marshal wrote must give back an equal signature, which ties the two directions
  // together.
  EXPECT_EQ(Unmarshal(Marshal(ds)).value(), ds);
}

TEST(SignatureJson, Unmarshal) {
  // `want` counts only for the cases that parse, and `want_error` is a part of the message for
  // those that fail. Parser messages are matched just by "parse error", as their details belong to
  // the JSON library.
  struct Case {
    const char* text;
    bool ok;
    DeviceSignature want;  // when ok
    std::string want_error;
  } cases[] = {
      {R"({"bios_uuid":"U","disk_uuids":null,"mac_addrs":null})", true, {"U", {}, {}}, ""},
      {R"({"mac_addrs":["m"],"bios_uuid":"U","disk_uuids":["d"],"extra":1})", true,
       {"U", {"d"}, {"m"}}, ""},
      {R"({"bios_uuid":"U","disk_uuids":[],"mac_addrs":[]})", true, {"U", {}, {}}, ""},
      // Missing keys and nulls read as empty, as everywhere in the agent.
      {R"({"bios_uuid":"U","mac_addrs":["m"]})", true, {"U", {}, {"m"}}, ""},
      {R"({"bios_uuid":"U","disk_uuids":["d"]})", true, {"U", {"d"}, {}}, ""},
      {R"({"disk_uuids":["d"],"mac_addrs":null})", true, {"", {"d"}, {}}, ""},
      {R"({"bios_uuid":null})", true, {}, ""},
      {"{}", true, {}, ""},
      {"null", true, {}, ""},
      // Only text that is not JSON, or a value of the wrong type, fails.
      {"", false, {}, "parse error"},
      {R"({"bios_uuid":"U","disk_uuids":null,"mac_addrs":)", false, {}, "parse error"},
      {"[1,2]", false, {}, "not a JSON object"},
      {R"({"bios_uuid":7,"disk_uuids":null,"mac_addrs":null})", false, {},
       "\"bios_uuid\" is not a string"},
      {R"({"bios_uuid":"U","disk_uuids":"d","mac_addrs":null})", false, {},
       "\"disk_uuids\" is not a list"},
      {R"({"bios_uuid":"U","disk_uuids":null,"mac_addrs":[1]})", false, {},
       "\"mac_addrs\" holds an entry that is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ds = Unmarshal(c.text);
    // On a mismatch the message shows what came back instead: the parsed signature or the error.
    // ASSERT ends the test here, because the lines below read the value or the error that this
    // check has established.
    ASSERT_EQ(ds.has_value(), c.ok) << (ds ? Marshal(*ds) : ds.error().Text());
    if (c.ok) {
      EXPECT_EQ(*ds, c.want);
    } else {
      EXPECT_THAT(ds.error().Text(), HasSubstr(c.want_error));
    }
  }
}

TEST(SignatureFile, SaveAndLoad) {
  orvexa::testing::TempDir dir;
  const std::string path = dir / kDeviceSignatureFile;
  DeviceSignature ds{"b", {"disk"}, {}};
  ASSERT_TRUE(SaveToFile(path, ds).has_value());
  EXPECT_EQ(ReadAll(path), R"({"bios_uuid":"b","disk_uuids":["disk"],"mac_addrs":null})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The signature is for the owner alone, so the bits are compared exactly and any group or other
  // access fails.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The empty address list was stored as null and must come back as an empty list for this
  // equality to hold.
  EXPECT_EQ(LoadFromFile(path).value(), ds);

  // Replaced whole.
  ASSERT_TRUE(SaveToFile(path, DeviceSignature{"c", {}, {}}).has_value());
  // The second text is shorter than the first, so a write that did not replace the whole content
  // would leave a tail behind.
  EXPECT_EQ(ReadAll(path), R"({"bios_uuid":"c","disk_uuids":null,"mac_addrs":null})");
}

TEST(SignatureFile, LoadFailures) {
  orvexa::testing::TempDir dir;
  auto missing = LoadFromFile(dir / "nothing");
  ASSERT_FALSE(missing.has_value());
  // The error kind has to survive LoadFromFile, so that a caller can recognise a missing file
  // without reading the message.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_THAT(missing.error().Text(), HasSubstr("no such file or directory"));

  // The temporary stream closes at the end of the statement, so the text is in the file before it
  // is loaded.
  std::ofstream(dir / "damaged") << R"({"bios_uuid":"b","disk_)";
  auto damaged = LoadFromFile(dir / "damaged");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_THAT(damaged.error().Text(),
              HasSubstr("invalid device signature in " + (dir / "damaged")));

  // A file without the address list is no failure: no address can be shared.
  std::ofstream(dir / "short") << R"({"bios_uuid":"b","disk_uuids":["d"]})";
  auto short_file = LoadFromFile(dir / "short");
  ASSERT_TRUE(short_file.has_value()) << short_file.error().Text();
  // The missing key leaves MacAddrs empty, and the two fields that were present are still filled.
  EXPECT_EQ(*short_file, (DeviceSignature{"b", {"d"}, {}}));
}

// --- Comparison ---

TEST(CompareSignature, ScoreTable) {
  // Two stored addresses let a case keep one and lose the other. The number in each name is the
  // score: 50 for the BIOS, 25 for an address, 25 for the disk. The last case scores 25 + 25 = 50
  // because BIOS-1 and bios-1 differ byte for byte, which is why collection lower-cases the UUID.
  const DeviceSignature stored{"bios-1", {"disk-1"}, {"aa:aa:aa:aa:aa:01", "aa:aa:aa:aa:aa:02"}};
  struct Case {
    const char* name;
    DeviceSignature now;
    bool changed;
  } cases[] = {
      {"same hardware (100)", stored, false},
      {"a new adapter added, the old ones kept (100)",
       {"bios-1", {"disk-1"}, {"aa:aa:aa:aa:aa:01", "aa:aa:aa:aa:aa:02", "bb:bb:bb:bb:bb:01"}},
       false},
      {"system disk replaced, one adapter kept (75)",
       {"bios-1", {"disk-2"}, {"aa:aa:aa:aa:aa:02"}},
       false},
      {"adapters replaced, disk kept (75)", {"bios-1", {"disk-1"}, {"cc:cc:cc:cc:cc:01"}}, false},
      {"same BIOS, every adapter and the disk replaced (50)",
       {"bios-1", {"disk-2"}, {"cc:cc:cc:cc:cc:01"}},
       true},
      {"main board replaced, disk and adapters kept (50)",
       {"bios-2", {"disk-1"}, {"aa:aa:aa:aa:aa:01"}},
       true},
      {"new BIOS, one trait kept (25)", {"bios-2", {"disk-1"}, {}}, true},
      {"nothing kept (0)", {"bios-2", {"disk-2"}, {"cc:cc:cc:cc:cc:01"}}, true},
      {"BIOS UUID in another letter case", {"BIOS-1", {"disk-1"}, stored.MacAddrs}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function returns true for a change, so the expected value is `changed` and not "same".
    EXPECT_EQ(CompareSignature(stored, c.now), c.changed);
  }
}

// A trait that neither signature has counts as kept: a root on no disk, a
// container without network hardware, stays unchanged from start to start.
TEST(CompareSignature, TraitsNeitherSideHas) {
  struct Case {
    const char* name;
    DeviceSignature stored, now;
    bool changed;
  } cases[] = {
      {"no disk on either side (100)", {"bios-1", {}, {"m1"}}, {"bios-1", {}, {"m1"}}, false},
      {"no disk and no adapter on either side (100)", {"bios-1", {}, {}}, {"bios-1", {}, {}}, false},
      {"no disk, adapters replaced (75)", {"bios-1", {}, {"m1"}}, {"bios-1", {}, {"m2"}}, false},
      {"a disk now where there was none (50)", {"bios-1", {}, {}}, {"bios-1", {"disk-1"}, {"m1"}}, true},
      {"another BIOS, nothing on either side (50)", {"bios-1", {}, {}}, {"bios-2", {}, {}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareSignature(c.stored, c.now), c.changed);
  }
}

TEST(CompareSignature, StoredAddressesNull) {
  // A stored signature without addresses can reach 75 at most, so it stays unchanged only while
  // both the BIOS and the disk match.
  auto stored =
      Unmarshal(R"({"bios_uuid":"bios-1","disk_uuids":["disk-1"],"mac_addrs":null})").value();
  EXPECT_FALSE(CompareSignature(stored, {"bios-1", {"disk-1"}, {"aa:aa:aa:aa:aa:01"}}));  // 75
  EXPECT_TRUE(CompareSignature(stored, {"bios-1", {"disk-2"}, {"aa:aa:aa:aa:aa:01"}}));   // 50
}

TEST(CompareSignature, LogsBothSignatures) {
  CaptureLog log("lib_device_uuid");
  // The result is dropped on purpose: this test is about the log lines. The second signature has
  // no disk, to show that an empty list prints as [].
  CompareSignature({"bios-1", {"disk-1"}, {"m1", "m2"}}, {"bios-2", {}, {"m1"}});
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("level=info msg=\"Compare Signature:\""));
  EXPECT_THAT(text, HasSubstr("msg=\"old: {bios-1 [disk-1] [m1 m2]}\""));
  EXPECT_THAT(text, HasSubstr("msg=\"new: {bios-2 [] [m1]}\""));
}

TEST(Intersection, EntriesOfTheFirstListInOrder) {
  // The order c, a comes from the first list, although the second has a before c, and the repeated
  // a is kept twice.
  EXPECT_THAT(intersection({"c", "a", "b", "a"}, {"a", "c"}), ElementsAre("c", "a", "a"));
  EXPECT_TRUE(intersection({"A"}, {"a"}).empty());
  EXPECT_TRUE(intersection({}, {"a"}).empty());
  EXPECT_TRUE(intersection({"a"}, {}).empty());
}

// --- Collection on fixture trees ---

TEST(CollectOnFixture, StandardMachine) {
  FakeMachine m;
  m.Standard();
  // The records are kept in a variable because collection takes them by reference. Tests that pass
  // *m.Records() directly rely on the temporary living until the end of the full expression.
  auto rec = m.Records();
  DeviceSignature ds;
  auto r = CollectDeviceSignature(*rec, ds);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ds.BiosUuid, "4c4c4544-0042-3510-8052-b4c04f564433");  // lower case
  EXPECT_THAT(ds.DiskUuids, ElementsAre("S4EWNX0N123456      "));  // spaces as reported
  // lo's all-zero address is left out; upper-case text becomes lower case.
  EXPECT_THAT(ds.MacAddrs, ElementsAre("3c:7c:3f:1a:2b:3c", "a4:b1:c1:d2:e3:f4"));
}

TEST(CollectOnFixture, BiosUuidWithoutDmi) {
  FakeMachine m;
  m.Standard();
  m.Remove("/sys/class/dmi");
  // Without the firmware's folder the UUID comes from the machine id: its 32 hex digits are split
  // 8-4-4-4-12 and lower-cased, and the newline is dropped.
  m.Write("/etc/machine-id", "0123456789ABCDEF0123456789ABCDEF\n");
  EXPECT_EQ(GetBiosUuid(*m.Records()).value(), "01234567-89ab-cdef-0123-456789abcdef");
  // With both sources gone there is nothing left to build a UUID from, and that is an error rather
  // than an empty UUID.
  m.Remove("/etc/machine-id");
  auto none = GetBiosUuid(*m.Records());
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Text(), HasSubstr("no product UUID"));
}

TEST(CollectOnFixture, SystemDiskSerial) {
  struct Case {
    const char* name;
    std::function<void(FakeMachine&)> setup;
    std::string want;
    std::string want_error;
  } cases[] = {
      {"virtio disk with its own serial",
       [](FakeMachine& m) {
         m.MountRoot("254:0", "/dev/vda");
         m.BlockDevice("vda", "254:0", true);
         m.Write("/sys/block/vda/serial", "876633096601344");
       },
       "876633096601344", ""},
      {"SATA disk, serial from the unit serial number page",
       [](FakeMachine& m) {
         m.MountRoot("8:1", "/dev/sda1");
         m.BlockDevice("sda", "8:0", true);
         m.Partition("sda", "sda1", "8:1", 1);
         m.Write("/sys/block/sda/device/vpd_pg80",
                 std::string("\x00\x80\x00\x0d", 4) + "  WD-WCC4N123");
       },
       "  WD-WCC4N123", ""},
      {"root on dm-crypt over LVM: the disk under the stack",
       [](FakeMachine& m) {
         m.MountRoot("253:1", "/dev/mapper/vg-root");
         m.BlockDevice("sda", "8:0", true);
         m.Write("/sys/block/sda/device/serial", "SDA-SERIAL\n");
         m.Partition("sda", "sda3", "8:3", 3);
         m.DmDevice("dm-0", "253:0", "CRYPT-LUKS2-abc-sda3_crypt", {"sda3"});
         m.DmDevice("dm-1", "253:1", "LVM-xyz", {"dm-0"});
       },
       "SDA-SERIAL", ""},
      {"volume spanning two disks: the first one",
       [](FakeMachine& m) {
         m.MountRoot("253:0", "/dev/mapper/vg-root");
         m.BlockDevice("sdb", "8:16", true);
         m.Write("/sys/block/sdb/device/serial", "SDB\n");
         m.Partition("sdb", "sdb1", "8:17", 1);
         m.BlockDevice("sdc", "8:32", true);
         m.Write("/sys/block/sdc/device/serial", "SDC\n");
         m.Partition("sdc", "sdc1", "8:33", 1);
         m.DmDevice("dm-0", "253:0", "LVM-span", {"sdc1", "sdb1"});
       },
       "SDB", ""},
      {"virtual disk without serial: the empty serial, unchanged",
       [](FakeMachine& m) {
         m.MountRoot("254:0", "/dev/vda");
         m.BlockDevice("vda", "254:0", true);
         m.Write("/sys/block/vda/serial", "");
       },
       "", ""},
      {"virtual disk without any serial attribute",
       [](FakeMachine& m) {
         m.MountRoot("254:0", "/dev/vda");
         m.BlockDevice("vda", "254:0", true);
       },
       "", ""},
      {"another disk's serial page damaged: only the system disk counts",
       [](FakeMachine& m) {
         m.BlockDevice("sdb", "8:16", true);
         m.Write("/sys/block/sdb/device/vpd_pg80", std::string("\x00\x80\x00\x40", 4) + "short");
       },
       "S4EWNX0N123456      ", ""},
      {"another disk's serial unreadable: only the system disk counts",
       [](FakeMachine& m) {
         m.BlockDevice("sdb", "8:16", true);
         m.Mkdir("/sys/block/sdb/device/serial");  // reading a folder fails
       },
       "S4EWNX0N123456      ", ""},
      {"system disk's serial unreadable",
       [](FakeMachine& m) {
         m.Remove("/sys/block/nvme0n1/device/serial");
         m.Mkdir("/sys/block/nvme0n1/device/serial");
       },
       "", "nvme0n1/device/serial"},
      {"damaged serial page",
       [](FakeMachine& m) {
         m.MountRoot("8:0", "/dev/sda");
         m.BlockDevice("sda", "8:0", true);
         m.Write("/sys/block/sda/device/vpd_pg80", std::string("\x00\x80\x00\x40", 4) + "short");
       },
       "", "vpd_pg80: the page is cut short"},
      {"root on a device that is no disk", [](FakeMachine& m) { m.MountRoot("7:0", "/dev/loop0"); },
       "", "Cannot find disk /dev/loop0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.Standard();
    c.setup(m);
    auto disks = GetDiskUuids(*m.Records());
    if (c.want_error.empty()) {
      ASSERT_TRUE(disks.has_value()) << disks.error().Text();
      EXPECT_THAT(*disks, ElementsAre(c.want));
    } else {
      ASSERT_FALSE(disks.has_value());
      EXPECT_THAT(disks.error().Text(), HasSubstr(c.want_error));
    }
  }
}

// A root that lies on no disk signs without a disk serial: the list is
// empty, written as null, and the other traits are collected as ever.
TEST(CollectOnFixture, RootOnNoDiskGivesNoDiskSerials) {
  struct Case {
    const char* name;
    std::function<void(FakeMachine&)> setup;
  } cases[] = {
      {"overlay", [](FakeMachine& m) { m.MountRoot("0:45", "overlay", "overlay"); }},
      {"tmpfs", [](FakeMachine& m) { m.MountRoot("0:31", "rootfs", "tmpfs"); }},
      {"9p share", [](FakeMachine& m) { m.MountRoot("0:52", "hostroot", "9p"); }},
      {"nfs", [](FakeMachine& m) { m.MountRoot("0:53", "192.168.1.5:/export/root", "nfs4"); }},
      {"a container's directory root on a disk it cannot see",
       [](FakeMachine& m) {
         m.Write("/proc/self/mountinfo",
                 "411 390 0:38 /var/lib/machines/deb / rw,relatime shared:150 - btrfs "
                 "/dev/mapper/host-root rw,space_cache=v2,subvol=/@\n"
                 "412 411 0:67 / /proc rw,nosuid - proc proc rw\n");
       }},
      {"a mount source with no block device",
       [](FakeMachine& m) { m.MountRoot("0:2", "/dev/root", "ext4"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.Standard();
    c.setup(m);
    auto serial = GetSystemVolumeDiskUuid(*m.Records());
    ASSERT_FALSE(serial.has_value());
    EXPECT_TRUE(Is(serial.error(), ErrNoSystemDisk)) << serial.error().Text();
    EXPECT_EQ(serial.error().Text(), "the system volume / lies on no disk");
    auto disks = GetDiskUuids(*m.Records());
    ASSERT_TRUE(disks.has_value()) << disks.error().Text();
    EXPECT_TRUE(disks->empty());
    DeviceSignature ds;
    auto r = CollectDeviceSignature(*m.Records(), ds);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(Marshal(ds), R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f564433","disk_uuids":null,)"
                           R"("mac_addrs":["3c:7c:3f:1a:2b:3c","a4:b1:c1:d2:e3:f4"]})");
  }
}

// What cannot be read is no missing disk: it stays an error.
TEST(CollectOnFixture, UnreadableMountsOrDisksStayErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeMachine&)> setup;
    std::string want_error;
  } cases[] = {
      {"mount table unreadable",
       [](FakeMachine& m) {
         m.Remove("/proc/self/mountinfo");
         m.Mkdir("/proc/self/mountinfo");  // reading a folder fails
       },
       "mountinfo"},
      {"block devices unlistable under a named source",
       [](FakeMachine& m) {
         m.MountRoot("0:33", "/dev/nvme0n1p2", "btrfs");
         m.Remove("/sys/block");
       },
       "list "},
      {"the system disk's serial unreadable",
       [](FakeMachine& m) {
         m.Remove("/sys/block/nvme0n1/device/serial");
         m.Mkdir("/sys/block/nvme0n1/device/serial");
       },
       "nvme0n1/device/serial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.Standard();
    c.setup(m);
    DeviceSignature ds;
    auto r = CollectDeviceSignature(*m.Records(), ds);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(Is(r.error(), ErrNoSystemDisk));
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want_error));
  }
}

TEST(CollectOnFixture, MacAddressesInInterfaceOrder) {
  FakeMachine m;
  // The second argument is the interface index, and results follow it rather than the names or the
  // order of these calls: zz0 (2), ib0 (4), aa0 (5). lo and tun0 contribute nothing. ib0's address
  // of 20 bytes is kept whole, and the upper-case 0A comes out as 0a.
  m.NetInterface("zz0", 2, "02:00:00:00:00:0A");
  m.NetInterface("aa0", 5, "02:00:00:00:00:0b");
  m.NetInterface("lo", 1, "00:00:00:00:00:00");
  m.NetInterface("tun0", 3, "");  // no hardware address
  m.NetInterface("ib0", 4, "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0f:3a:b1");
  EXPECT_THAT(GetMacAddrs(*m.Records()).value(),
              ElementsAre("02:00:00:00:00:0a",
                          "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0f:3a:b1",
                          "02:00:00:00:00:0b"));
}

// Interfaces can disappear while they are being listed, so an entry whose files are gone is
// skipped instead of failing the call. An address that exists but cannot be read or parsed is an
// error, as the next test shows.
TEST(CollectOnFixture, MacAddressesSkipEntriesThatAreNoInterfaceOrVanish) {
  struct Case {
    const char* name;
    std::function<void(FakeMachine&)> setup;
  } cases[] = {
      {"bonding_masters of a loaded bonding driver",
       [](FakeMachine& m) { m.Write("/sys/class/net/bonding_masters", "bond0\n"); }},
      {"link left by an interface removed after the listing",
       [](FakeMachine& m) {
         // The link's target does not exist in the fake tree, as when the interface went away
         // after its name was listed.
         m.Symlink("../../devices/virtual/net/veth9", "/sys/class/net/veth9");
       }},
      {"folder emptied by an interface removed after the listing",
       [](FakeMachine& m) { m.Mkdir("/sys/class/net/veth9"); }},
      {"address gone after the index was read",
       [](FakeMachine& m) { m.Write("/sys/class/net/veth9/ifindex", "7\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    // One healthy interface stands beside each odd entry: its address must still be reported, and
    // nothing else with it.
    m.NetInterface("eth0", 2, "02:00:00:00:00:01");
    c.setup(m);
    auto macs = GetMacAddrs(*m.Records());
    ASSERT_TRUE(macs.has_value()) << macs.error().Text();
    EXPECT_THAT(*macs, ElementsAre("02:00:00:00:00:01"));
  }
}

TEST(CollectOnFixture, MacAddressFailures) {
  // These cases start from a machine without the standard files, so each one holds just the fault
  // that it sets up. In the first, the folder of interfaces itself does not exist.
  struct Case {
    const char* name;
    std::function<void(FakeMachine&)> setup;
    std::string want_error;
  } cases[] = {
      {"no interface folder", [](FakeMachine&) {}, "list "},
      {"address garbage", [](FakeMachine& m) { m.NetInterface("eth0", 2, "zz:00"); },
       "eth0/address: not a hardware address"},
      {"address truncated", [](FakeMachine& m) { m.NetInterface("eth0", 2, "02:00:00:0"); },
       "eth0/address: not a hardware address"},
      {"address unreadable",
       [](FakeMachine& m) {
         // The address path exists but is a folder, so reading it fails in another way than a
         // vanished file does, and the error must reach the caller.
         m.Write("/sys/class/net/eth0/ifindex", "2\n");
         m.Mkdir("/sys/class/net/eth0/address");  // reading a folder fails
       },
       "eth0/address"},
      {"index garbage",
       [](FakeMachine& m) {
         // The address is valid here; a bad index is enough to fail the call, because the
         // interface order depends on it.
         m.NetInterface("eth0", 2, "02:00:00:00:00:01");
         m.Write("/sys/class/net/eth0/ifindex", "two\n");
       },
       "eth0/ifindex: not an interface index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    c.setup(m);
    auto macs = GetMacAddrs(*m.Records());
    ASSERT_FALSE(macs.has_value());
    EXPECT_THAT(macs.error().Text(), HasSubstr(c.want_error));
  }
}

TEST(CollectOnFixture, PartialResultsOnFailure) {
  {
    SCOPED_TRACE("BIOS UUID fails: nothing collected");
    FakeMachine m;
    m.Standard();
    m.Remove("/sys/class/dmi");
    // Both sources have to go, since the machine id would otherwise supply the UUID.
    m.Remove("/etc/machine-id");
    // The old values show that `ds` is cleared before the first step, and not only after a
    // success.
    DeviceSignature ds{"stale", {"stale"}, {"stale"}};
    auto r = CollectDeviceSignature(*m.Records(), ds);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(ds, DeviceSignature{});
  }
  {
    SCOPED_TRACE("disk fails: the BIOS UUID is kept");
    FakeMachine m;
    m.Standard();
    // The root still names the block device 259:2, but its disk has left the tree. The BIOS step
    // has already run by then, so its result stays.
    m.Remove("/sys/block/nvme0n1");
    DeviceSignature ds;
    auto r = CollectDeviceSignature(*m.Records(), ds);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), HasSubstr("block device 259:2 of / is not in"));
    EXPECT_EQ(ds, (DeviceSignature{"4c4c4544-0042-3510-8052-b4c04f564433", {}, {}}));
  }
  {
    SCOPED_TRACE("addresses fail: BIOS UUID and disk are kept");
    FakeMachine m;
    m.Standard();
    // The addresses are collected last, so a failure here leaves the other two fields filled.
    m.Remove("/sys/class/net");
    DeviceSignature ds;
    auto r = CollectDeviceSignature(*m.Records(), ds);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(ds, (DeviceSignature{
                      "4c4c4544-0042-3510-8052-b4c04f564433", {"S4EWNX0N123456      "}, {}}));
  }
}

TEST(CollectOnFixture, ProcessWideRecordsCanBeReplaced) {
  FakeMachine m;
  m.Standard();
  // The overload without a records argument must now read the fake machine.
  system::SetDefaultRecords(m.Records());
  DeviceSignature ds;
  auto r = CollectDeviceSignature(ds);
  // The fake is taken out before the first ASSERT, because a failing ASSERT leaves the test at
  // once and later tests would go on reading the fake machine.
  system::SetDefaultRecords(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ds.BiosUuid, "4c4c4544-0042-3510-8052-b4c04f564433");
}

// --- This machine, for real ---

TEST(SignatureOnThisMachine, Collects) {
  DeviceSignature ds;
  auto r = CollectDeviceSignature(ds);
  std::cout << "signature of this machine: " << Marshal(ds) << "\n";
  if (!r) std::cout << "  collection error: " << r.error().Text() << "\n";
  auto extents = GetVolumeDiskExtents(kSystemRoot);
  if (extents) {
    for (const auto& e : *extents) std::cout << "  system volume extent: disk " << e.Disk << "\n";
  }
  auto bios = GetBiosUuid();
  ASSERT_TRUE(bios.has_value()) << bios.error().Text();
  EXPECT_EQ(bios->size(), 36u);
  // A root on a device that is no disk (a loop device) cannot be signed; say so.
  if (!r) GTEST_SKIP() << "this machine has no signature: " << r.error().Text();
  EXPECT_EQ(ds.BiosUuid, *bios);
  // A system volume on no disk signs without a disk serial.
  EXPECT_EQ(ds.DiskUuids.size(), extents && extents->empty() ? 0u : 1u);
}

}  // namespace
}  // namespace orvexa::device_uuid
