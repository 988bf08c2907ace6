#include "lib/nss/wire/name_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvexa::nss::wire {
namespace {

bool Never(const std::string& name) { return NeverAskedName(name.data(), name.size()); }

static_assert(NeverAskedName("", 0) && NeverAskedName("gdm", 3) && !NeverAskedName("alice", 5),
              "the rule needs no runtime");

TEST(NeverAskedName, RefusesWhatCanNeverBeADirectoryUser) {
  const std::vector<std::string> refused = {
      "",
      std::string(kMaxAskedNameSize + 1, 'a'),
      std::string("a\0b", 3),
      "a\x01", "tab\there", "line\nend", "del\x7f",
      "a:b", "a,b", "two words", "a/b", "correct horse battery staple",
      "-", "-rf", "+nis", "~home",
      ".", "..",
      "0", "123456", "4294967295",
      "gdm", "gdm-greeter", "GDM", "Gdmx",
      "systemd-network", "SystemD-Timesync", "systemd-",
      "_apt", "_",
      "guest", "GUEST", "Guest",
      "vantorixaccount", "VantorixAccount",
  };
  for (const std::string& name : refused) EXPECT_TRUE(Never(name)) << name;
  EXPECT_TRUE(NeverAskedName(nullptr, 3));
}

TEST(NeverAskedName, LetsOtherNamesThrough) {
  const std::vector<std::string> asked = {
      "alice", "Alice", "bob.x@corp", "a", std::string(kMaxAskedNameSize, 'm'),
      "a-", "a+b", "a~", "a_b", "a.", "...", ".hidden", "a..b",
      "1a", "a1", "0x10",
      "gd", "gdx", "xgdm", "systemd", "systemdx", "systemd_x", "guests", "guest1", "myguest",
      "vantorixaccount2", "vantorix", "\xc3\xa9lodie",
  };
  for (const std::string& name : asked) EXPECT_FALSE(Never(name)) << name;
}

}  // namespace
}  // namespace orvexa::nss::wire
