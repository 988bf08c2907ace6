#include "lib/nss/agent/name_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/nss/agent/testing/etc_fixture.h"

namespace orvexa::nss::agent {
namespace {

using ::testing::HasSubstr;

TEST(NameRules, AsksOnlyForNamesThatCanBeDirectoryUsers) {
  testing::EtcFixture etc;
  NameRules rules(std::make_shared<SystemAccountFiles>(etc.Path()));
  for (const char* good : {"carol", "carol.smith", "c@x", "zoë", "gd", "systemd", "x_y",
                           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" /* 32 bytes */}) {
    auto r = rules.Check(good);
    EXPECT_TRUE(r) << good << ": " << r.error().Text();
  }
  const struct {
    std::string name;
    const char* why;
  } refused[] = {
      {"", "empty"},
      {std::string(33, 'a'), "too long"},
      {"a\tb", "control character"},
      {std::string("a\0b", 3), "control character"},
      {"a\x7f", "control character"},
      {"a:b", "not a user name"},
      {"-x", "not a user name"},
      {"12345", "not a user name"},
      {"a\xff", "not a user name"},
      {"guest", "reserved"},
      {"GUEST", "reserved"},
      {"vantorixaccount", "reserved"},
      {"gdm", "display manager"},
      {"gdm-greeter", "display manager"},
      {"GDM3", "display manager"},
      {"systemd-network", "systemd"},
      {"Systemd-Timesync", "systemd"},
      {"_apt", "service's own"},
      {"root", "an account of the machine"},
      {"ROOT", "an account of the machine"},
      {"nobody", "an account of the machine"},
      {"alice", "an account of the machine"},  // "Alice" in passwd
  };
  for (const auto& c : refused) {
    auto r = rules.Check(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrNameRefused)) << c.name;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.why)) << c.name;
    for (char ch : r.error().Text()) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << c.name;
  }
}

TEST(NameRules, SeesChangesOfThePasswdFileAndRefusesAllWithoutIt) {
  testing::EtcFixture etc;
  NameRules rules(std::make_shared<SystemAccountFiles>(etc.Path()));
  EXPECT_TRUE(rules.Check("carol"));
  etc.Write("passwd", std::string(testing::kPasswd) + "carol:x:1001:1001::/home/carol:/bin/sh\n");
  EXPECT_FALSE(rules.Check("carol"));

  etc.Write("passwd", "");
  ASSERT_EQ(::unlink((etc.Path() + "/passwd").c_str()), 0);
  auto r = rules.Check("dave");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("cannot be read"));
}

}  // namespace
}  // namespace orvexa::nss::agent
