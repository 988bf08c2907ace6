/*
 * Checks the network parsers on literal attribute texts and a hand-made address list, without
 * touching real interfaces. The two attribute tests share a pattern: a table of texts, each giving
 * a value or one fixed error message. The adapter test builds a single list whose entries
 * interleave, so that merging, order and the loopback filter are checked together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/system/linux_parse.h"

namespace orvexa::system::parse {
namespace {

TEST(ParseHardwareAddr, Addresses) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  };
  // Upper and lower case digits may mix. The lengths are passed because a zero byte would
  // otherwise end the string, leaving "00" with an empty wanted value.
  Case cases[] = {
      {"52:54:00:AB:cd:ef", true, std::string("\x52\x54\x00\xab\xcd\xef", 6)},
      {"", true, ""},
      {"00", true, std::string("\x00", 1)},
      {"52:54:", false, ""},
      {"5:54", false, ""},
      {"52-54", false, ""},
      {"zz:00", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto bytes = ParseHardwareAddr("/a", c.text);
    ASSERT_EQ(bool(bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(*bytes, c.want);
    } else {
      EXPECT_EQ(bytes.error().Text(), "/a: not a hardware address");
    }
  }
}

TEST(ParseIfIndex, PositiveNumbers) {
  struct Case {
    std::string text;
    int want;  // 0: an error
  };
  // Zero can mark an error here because a valid index is at least 1.
  Case cases[] = {{"2\n", 2}, {" 17 ", 17}, {"0\n", 0}, {"-3\n", 0}, {"x\n", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto index = ParseIfIndex("/i", c.text);
    if (c.want == 0) {
      ASSERT_FALSE(index);
      EXPECT_EQ(index.error().Text(), "/i: not an interface index");
    } else {
      ASSERT_TRUE(index) << index.error().Text();
      EXPECT_EQ(*index, c.want);
    }
  }
}

TEST(AdapterRows, OneRowPerInterfaceWithoutLoopback) {
  // A null ip leaves Address unset, as for an interface without an address.
  auto entry = [](std::string name, bool up, bool loopback, const char* ip) {
    InterfaceAddress a;
    a.Interface = std::move(name);
    a.Up = up;
    a.Loopback = loopback;
    if (ip != nullptr) a.Address = IpAddress::Parse(ip);
    return a;
  };
  // eth1 comes before eth0, so rows sorted by name would fail the checks below. eth0 is up first
  // and down later, and must stay enabled.
  std::vector<InterfaceAddress> addrs = {
      entry("lo", true, true, "127.0.0.1"), entry("eth1", false, false, nullptr),
      entry("eth0", true, false, "10.0.0.2"), entry("eth1", true, false, "fe80::1"),
      entry("eth0", false, false, "10.0.0.3"), entry("eth2", false, false, nullptr),
  };
  std::vector<Win32_NetworkAdapterConfiguration> rows = AdapterRows(addrs);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].IPAddress, std::vector<std::string>{"fe80::1"});
  EXPECT_TRUE(rows[0].IPEnabled);  // up in a later entry
  EXPECT_EQ(rows[1].IPAddress, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_TRUE(rows[1].IPEnabled);
  EXPECT_TRUE(rows[2].IPAddress.empty());
  EXPECT_FALSE(rows[2].IPEnabled);
  EXPECT_TRUE(AdapterRows({entry("lo", true, true, "::1")}).empty());
}

}  // namespace
}  // namespace orvexa::system::parse
