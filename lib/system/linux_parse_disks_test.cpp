/*
 * Runs the disk parsers over literal text and bytes and checks either the parsed value or the
 * exact error text. Paths such as /mi are expected back only as the prefix of a message. Table
 * rows run under SCOPED_TRACE, so a failure names its row. An ASSERT guards the lines that read a
 * result's value or error and ends the whole test, while an EXPECT lets the later checks run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/system/linux_parse.h"

namespace orvexa::system::parse {
namespace {

// Two entries sit at /, and the later one, device 0:31, must be returned even though a blank line
// comes before it.
TEST(ParseMountAt, LastMountAtThePointWins) {
  // The C++ "\\040" is the four characters \040 in the text. The lookups use the decoded form, so
  // "/my home" must match the escaped mount point.
  const std::string text =
      "22 1 0:20 / /proc rw - proc proc rw\n"
      "25 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw\n"
      "\n"
      "30 25 0:31 / / rw - btrfs /dev/my\\040disk rw\n"
      "31 25 8:3 / /my\\040home rw - ext4 /dev/sda3 rw\n";
  struct Case {
    std::string point;
    DevNo dev;
    std::string source;
  };
  Case cases[] = {
      {"/", {0, 31}, "/dev/my disk"},
      {"/proc", {0, 20}, "proc"},
      {"/my home", {8, 3}, "/dev/sda3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    auto entry = ParseMountAt("/mi", text, c.point);
    ASSERT_TRUE(entry) << entry.error().Text();
    EXPECT_EQ(entry->dev, c.dev);
    EXPECT_EQ(entry->source, c.source);
  }
}

TEST(ParseMountAt, Errors) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  Case cases[] = {
      {"nothing mounted", "22 1 0:20 / /proc rw - proc proc rw\n", "/mi: nothing is mounted at /"},
      {"too few fields", "rootfs / x\n", "/mi: line 1 is not a mount entry"},
      {"no separator", "25 1 8:2 / / rw shared:1 ext4 /dev/sda2 rw\n",
       "/mi: line 1 is not a mount entry"},
      {"short after separator", "25 1 8:2 / / rw - ext4\n", "/mi: line 1 is not a mount entry"},
      {"bad device number", "x\n25 1 8-2 / / rw - ext4 /dev/sda2 rw\n",
       "/mi: line 1 is not a mount entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = ParseMountAt("/mi", c.text, "/");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().Text(), c.want);
  }
}

TEST(ParseDevFile, MajorAndMinor) {
  struct Case {
    std::string text;
    bool ok;
    DevNo want;
  };
  // White space around the number is accepted, but a missing part or a second colon is not.
  Case cases[] = {
      {"8:2\n", true, {8, 2}}, {" 259:0 ", true, {259, 0}}, {"8", false, {}},
      {"8:", false, {}},       {"a:1", false, {}},          {"8:2:1", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto dev = ParseDevFile("/d", c.text);
    ASSERT_EQ(bool(dev), c.ok);
    if (c.ok) {
      EXPECT_EQ(*dev, c.want);
    } else {
      EXPECT_EQ(dev.error().Text(), "/d: not a device number");
    }
  }
}

TEST(UnescapeMountField, OctalEscapes) {
  // Octal 040 is 4 * 8 = 32, a space, and 011 is 9, a tab.
  EXPECT_EQ(UnescapeMountField("a\\040b\\011c"), "a b\tc");
  EXPECT_EQ(UnescapeMountField("\\134"), "\\");
  EXPECT_EQ(UnescapeMountField("a\\04"), "a\\04");     // cut short
  // Octal 400 is 256, one more than a byte holds, so the text must stay as it is.
  EXPECT_EQ(UnescapeMountField("a\\400b"), "a\\400b");  // above \377
}

TEST(ParseVpdSerial, Pages) {
  struct Case {
    std::string name;
    std::string page;
    std::string want;
    std::string want_error;
  };
  // The explicit lengths keep the zero bytes, at which a plain C string would end. Bytes 2 and 3
  // give the serial's length, high byte first: 01 00 asks for 256 bytes where only two follow.
  Case cases[] = {
      {"serial", std::string("\x00\x80\x00\x04WD01", 8), "WD01", ""},
      {"empty serial", std::string("\x00\x80\x00\x00", 4), "", ""},
      {"extra bytes", std::string("\x00\x80\x00\x02WDxx", 8), "WD", ""},
      {"other page", std::string("\x00\x83\x00\x02WD", 6), "", "/v: not a unit serial number page"},
      {"too short", std::string("\x00\x80\x00", 3), "", "/v: not a unit serial number page"},
      {"cut short", std::string("\x00\x80\x01\x00WD", 6), "", "/v: the page is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto serial = ParseVpdSerial("/v", c.page);
    // An empty want_error means success, so an empty serial counts as a valid answer.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(serial);
      EXPECT_EQ(serial.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(serial) << serial.error().Text();
    EXPECT_EQ(*serial, c.want);
  }
}

TEST(LogicalDiskRow, SizesInBytes) {
  struct Case {
    FsStats st;
    std::string size;
    std::uint64_t free;
  };
  // The first row gives 100 * 4096 = 409600 and 40 * 4096 = 163840. With no blocks at all the size
  // is empty text, not "0".
  Case cases[] = {
      {{100, 40, 4096}, "409600", 163840},
      {{0, 0, 4096}, "", 0},
      // Beyond 64 bits: the size in full, the free space capped.
      {{UINT64_MAX, UINT64_MAX, 2}, "36893488147419103230", UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Win32_LogicalDisk row = LogicalDiskRow(c.st);
    EXPECT_EQ(row.DeviceID, "/");
    EXPECT_EQ(row.Size, c.size);
    EXPECT_EQ(row.FreeSpace, c.free);
  }
}

}  // namespace
}  // namespace orvexa::system::parse
