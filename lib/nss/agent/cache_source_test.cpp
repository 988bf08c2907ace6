#include "lib/nss/agent/cache_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "lib/nss/agent/testing/etc_fixture.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::nss::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using wire::CachedGroup;
using wire::CachedUser;

// The table's entries: what the agent made for directory users (marked),
// and every way an entry can be left out or take a default.
constexpr const char* kTable = R"({
  "accounts": [
    {"name": "dana", "full_name": "Dana Doe", "enabled": true, "uid": 200001,
     "groups": ["Users", "Administrators"], "directory_user": true, "verifier": "SECRET-VERIFIER"},
    {"name": "erin", "full_name": "Erin", "enabled": false, "uid": 200002, "groups": ["Users"],
     "directory_user": true, "gid": 100, "home": "/srv/erin", "shell": "/bin/zsh"},
    {"name": "frank", "full_name": "Frank", "enabled": true, "uid": 200003, "groups": ["Users"]},
    {"name": "alice", "full_name": "", "enabled": true, "uid": 200004, "groups": [], "directory_user": true},
    {"name": "gina", "full_name": "", "enabled": true, "uid": 1000, "groups": [], "directory_user": true},
    {"name": "hank", "full_name": "Hank", "enabled": true, "uid": 200005, "groups": ["Helpdesk"],
     "directory_user": true, "gid": 200100},
    {"name": "ivan", "full_name": "Ivan: the first", "enabled": true, "uid": 200006, "groups": [],
     "directory_user": true, "gid": "x", "home": "relative/ivan", "shell": "/bin/sh\nx"},
    {"name": "wheel", "full_name": "", "enabled": true, "uid": 200007, "groups": [], "directory_user": true},
    {"name": "Dana", "full_name": "", "enabled": true, "uid": 200008, "groups": [], "directory_user": true},
    {"name": "jo", "full_name": "", "enabled": true, "uid": 200001, "groups": [], "directory_user": true},
    {"name": "kim", "full_name": "", "enabled": true, "groups": [], "directory_user": true},
    {"name": "lee", "full_name": "", "enabled": true, "uid": 200009, "groups": [], "directory_user": "yes"},
    {"name": "guest", "full_name": "", "enabled": true, "uid": 200010, "groups": [], "directory_user": true},
    {"name": "max", "full_name": "", "enabled": true, "uid": 200011, "groups": [], "directory_user": true,
     "gid": 0}
  ],
  "groups": {"Helpdesk": ["Administrators"]},
  "sessions": []
})";

user::platform::AccountTable Table(const char* text = kTable) {
  auto table = user::platform::ParseAccountTable(text, "local-accounts.json");
  EXPECT_TRUE(table) << table.error().Text();
  return table ? *table : user::platform::AccountTable{};
}

TEST(BuildLocalAccounts, PublishesTheDirectoryUsersThatTheMachineDoesNotHold) {
  testing::EtcFixture etc;
  SystemAccountFiles files(etc.Path());
  auto system = files.Current();
  ASSERT_TRUE(system) << system.error().Text();
  const auto table = Table();
  LocalAccounts accounts = BuildLocalAccounts(&table, **system, "sudo");

  EXPECT_THAT(accounts.content.users,
              ElementsAre(CachedUser{"dana", 200001, 200001, "Dana Doe", "/home/dana", "/bin/bash", -1, {100, 27}},
                          CachedUser{"erin", 200002, 100, "Erin", "/srv/erin", "/bin/zsh", 1, {100}},
                          // Administrators through Helpdesk's nesting; gid 200100 is /etc/group's.
                          CachedUser{"hank", 200005, 200100, "Hank", "/home/hank", "/bin/bash", -1, {27}},
                          // Keys that do not fit take the defaults; a full name that does not fit is left out.
                          // ("wheel" is a group of the machine's: never published.)
                          CachedUser{"ivan", 200006, 200006, "", "/home/ivan", "/bin/bash", -1, {}},
                          CachedUser{"max", 200011, 200011, "", "/home/max", "/bin/bash", -1, {}}));
  // Private groups only where the gid and the name are the user's own.
  EXPECT_THAT(accounts.content.groups,
              ElementsAre(CachedGroup{"dana", 200001, {}}, CachedGroup{"ivan", 200006, {}},
                          CachedGroup{"max", 200011, {}}));

  EXPECT_TRUE(accounts.IsTableAccount("frank"));
  EXPECT_TRUE(accounts.IsTableAccount("FRANK"));
  EXPECT_FALSE(accounts.IsTableAccount("zed"));
  EXPECT_EQ(accounts.FindUser("frank"), nullptr);
  ASSERT_NE(accounts.FindUser("dana"), nullptr);
  EXPECT_EQ(accounts.FindUser("DANA"), nullptr);
  EXPECT_TRUE(accounts.table_uids.contains(200003));  // frank's, not published
  EXPECT_FALSE(accounts.table_uids.contains(100));
  EXPECT_TRUE(accounts.table_gids.contains(100));     // erin's "gid"
  EXPECT_TRUE(accounts.table_gids.contains(200003));
  EXPECT_TRUE(accounts.table_gids.contains(0));       // max's "gid", unusable but taken

  // Nothing but the public fields reaches the file.
  const std::string bytes = wire::EncodeCache(accounts.content);
  EXPECT_EQ(bytes.find("SECRET"), std::string::npos);
}

TEST(BuildLocalAccounts, TheAdministratorsGroupIsTheConfiguredOne) {
  testing::EtcFixture etc;
  SystemAccountFiles files(etc.Path());
  auto system = files.Current();
  ASSERT_TRUE(system);
  const auto table = Table();
  const struct {
    const char* admin_group;
    std::vector<std::uint32_t> dana_groups;
  } cases[] = {{"sudo", {100, 27}}, {"wheel", {100, 10}}, {"no-such-group", {100}}};
  for (const auto& c : cases) {
    LocalAccounts accounts = BuildLocalAccounts(&table, **system, c.admin_group);
    ASSERT_NE(accounts.FindUser("dana"), nullptr);
    EXPECT_EQ(accounts.FindUser("dana")->groups, c.dana_groups) << c.admin_group;
  }
}

TEST(CacheSource, ReadsTheTableFileAndTheItemAndPublishesNoUserForTheSystemBackend) {
  testing::EtcFixture etc;
  orvexa::testing::TempDir dir;
  const std::string table_path = dir / "local-accounts.json";
  auto system = std::make_shared<SystemAccountFiles>(etc.Path());
  auto store = std::make_shared<user::platform::FileAccountStore>(table_path);
  std::string admin_item = "wheel\n";
  CacheSource source(store, system, [&](const std::string& name) -> Result<std::string> {
    if (name != "admin_group") return Fail("unexpected item");
    if (admin_item.empty()) return Fail(MakeError("no such item").WithCause(ErrNotExist));
    return admin_item;
  });

  // No table file yet: nothing to publish, and not an error.
  auto none = source.Build();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_THAT((*none)->content.users, IsEmpty());

  std::ofstream(table_path) << kTable;
  auto built = source.Build();
  ASSERT_TRUE(built) << built.error().Text();
  ASSERT_NE((*built)->FindUser("dana"), nullptr);
  EXPECT_EQ((*built)->FindUser("dana")->groups, (std::vector<std::uint32_t>{100, 10}));
  admin_item.clear();
  built = source.Build();
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->FindUser("dana")->groups, (std::vector<std::uint32_t>{100, 27}));

  std::ofstream(table_path) << "{not json";
  EXPECT_FALSE(source.Build());

  CacheSource system_backend(nullptr, system, [](const std::string&) -> Result<std::string> { return "sudo"; });
  auto machine = system_backend.Build();
  ASSERT_TRUE(machine);
  EXPECT_THAT((*machine)->content.users, IsEmpty());
  EXPECT_THAT((*machine)->content.groups, IsEmpty());
  EXPECT_FALSE((*machine)->IsTableAccount("dana"));

  ASSERT_EQ(::unlink((etc.Path() + "/group").c_str()), 0);
  EXPECT_FALSE(source.Build());
}

}  // namespace
}  // namespace orvexa::nss::agent
