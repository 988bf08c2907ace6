#include "lib/nss/agent/name_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/nss/agent/testing/etc_fixture.h"

namespace orvexa::nss::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
      // By their bytes alone, as the module refuses them.
      {"", "never a directory user"},
      {std::string(33, 'a'), "never a directory user"},
      {"a\tb", "never a directory user"},
      {std::string("a\0b", 3), "never a directory user"},
      {"a\x7f", "never a directory user"},
      {"a:b", "never a directory user"},
      {"correct horse battery staple", "never a directory user"},
      {"-x", "never a directory user"},
      {"12345", "never a directory user"},
      {"guest", "never a directory user"},
      {"GUEST", "never a directory user"},
      {"vantorixaccount", "never a directory user"},
      {"gdm", "never a directory user"},
      {"gdm-greeter", "never a directory user"},
      {"GDM3", "never a directory user"},
      {"systemd-network", "never a directory user"},
      {"Systemd-Timesync", "never a directory user"},
      {"_apt", "never a directory user"},
      // What the account tools refuse.
      {"a\xff", "not a user name"},
      // The machine's own.
      {"root", "an account of the machine"},
      {"ROOT", "an account of the machine"},
      {"nobody", "an account of the machine"},
      {"alice", "an account of the machine"},  // "Alice" in passwd
      {"sUDO", "a group of the machine"},       // sudo would take it for the administrators
      {"Wheel", "a group of the machine"},
  };
  for (const auto& c : refused) {
    auto r = rules.Check(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrNameRefused)) << c.name;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.why)) << c.name;
    // The reason goes to the log: the name, which may be a password typed
    // in its place, is not in it.
    if (c.name.size() > 2) {
      EXPECT_THAT(r.error().Text(), Not(HasSubstr(c.name))) << c.name;
    }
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
