#include "lib/user/new_account_facts.h"

#include <gtest/gtest.h>

#include "lib/user/linux/testing/fake_sessions.h"
#include "lib/user/linux/system_accounts.h"
#include "lib/user/testing/memory_user.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::user {
namespace {

class NewAccountFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(utils::WriteFile(etc_ / "passwd",
                                 "root:x:0:0:root:/root:/bin/bash\n"
                                 "alice:x:1000:1000::/home/alice:/bin/bash\n"
                                 "svc:x:998:997::/:/usr/sbin/nologin\n",
                                 0644));
    ASSERT_TRUE(utils::WriteFile(etc_ / "group", "root:x:0:\nalice:x:1000:\nstaff:x:1500:alice\n", 0644));
  }
  orvexa::testing::TempDir etc_;
};

// The machine's files always count; the table's entries only when the
// accounts are the table's (the system backend's are the files).
TEST_F(NewAccountFactsTest, TakenIdsAreTheFilesAndTheTablesEntries) {
  MemoryUser table;
  table.AddAccount("bob", true, {}, "", 200500);
  platform::AccountTable t = table.Table();
  t.accounts.back().extra = {{"directory_user", true}, {"gid", 300000}};
  table.MemoryStore().SetTable(t);
  table.AddAccount("nouid");

  auto taken = TakenAccountIds(table, etc_.Path());
  ASSERT_TRUE(taken) << taken.error().Text();
  for (std::uint32_t uid : {0u, 1000u, 998u, 200500u}) EXPECT_TRUE(taken->uid(uid)) << uid;
  for (std::uint32_t uid : {997u, 1500u, 300000u, 1001u}) EXPECT_FALSE(taken->uid(uid)) << uid;
  for (std::uint32_t gid : {0u, 1000u, 1500u, 997u, 200500u, 300000u}) EXPECT_TRUE(taken->gid(gid)) << gid;
  for (std::uint32_t gid : {998u, 1001u}) EXPECT_FALSE(taken->gid(gid)) << gid;
  // The file's numbers as the table reads them back.
  ASSERT_TRUE(utils::WriteFile(etc_ / "table.json", platform::SerializeAccountTable(table.Table()), 0644));
  platform::AccountLayer from_file(std::make_shared<platform::FileAccountStore>(etc_ / "table.json"));
  auto read_back = TakenAccountIds(from_file, etc_.Path());
  ASSERT_TRUE(read_back);
  EXPECT_TRUE(read_back->gid(300000));

  linux_accounts::SystemAccounts system({}, std::make_shared<linux_accounts::testing::FakeSessions>());
  auto files_only = TakenAccountIds(system, etc_.Path());
  ASSERT_TRUE(files_only);
  EXPECT_TRUE(files_only->uid(1000));
  EXPECT_FALSE(files_only->uid(200500));
  // The runs that subuid and subgid give users for their namespaces.
  ASSERT_TRUE(utils::WriteFile(etc_ / "subuid", "alice:400000:10\n", 0644));
  ASSERT_TRUE(utils::WriteFile(etc_ / "subgid", "alice:500000:10\n", 0644));
  auto with_subordinates = TakenAccountIds(system, etc_.Path());
  ASSERT_TRUE(with_subordinates);
  EXPECT_TRUE(with_subordinates->uid(400009));
  EXPECT_FALSE(with_subordinates->uid(400010));
  EXPECT_TRUE(with_subordinates->gid(500000));
  EXPECT_FALSE(with_subordinates->gid(400000));

  std::filesystem::remove(etc_ / "group");
  EXPECT_FALSE(TakenAccountIds(table, etc_.Path()));
}

TEST_F(NewAccountFactsTest, ANameClashesWithAnAccountOrGroupInAnyLetterCase) {
  for (const char* name : {"alice", "ALICE", "rOOT", "Staff", "svc"}) EXPECT_TRUE(*NameClashes(name, etc_.Path())) << name;
  for (const char* name : {"bob", "alice2", "roo"}) EXPECT_FALSE(*NameClashes(name, etc_.Path())) << name;
  std::filesystem::remove(etc_ / "group");
  EXPECT_FALSE(NameClashes("bob", etc_.Path()));
}

TEST_F(NewAccountFactsTest, TheUidRangeIsTheItemsOrTheDefaultWithTheReason) {
  struct Case {
    const char* item;  // null: no item
    std::uint32_t first;
    bool problem;
  } cases[] = {{nullptr, 200000, false}, {"300000-300009\n", 300000, false}, {"10-5", 200000, true},
               {"garbage", 200000, true}};
  for (const Case& c : cases) {
    orvexa::testing::DataFolderSandbox data;
    utils::ResetConfigCache();
    if (c.item != nullptr) {
      ASSERT_TRUE(utils::WriteFile(data.File(linux_accounts::kConfigUidRange), c.item));
    }
    std::string problem;
    EXPECT_EQ(ConfiguredIdRange(&problem).first, c.first) << (c.item ? c.item : "none");
    EXPECT_EQ(!problem.empty(), c.problem) << (c.item ? c.item : "none");
  }
  utils::ResetConfigCache();
}

TEST_F(NewAccountFactsTest, RegularRangeIsLoginDefsOrTheToolsDefaults) {
  EXPECT_EQ(RegularUidRange(etc_.Path()).min, 1000u);
  EXPECT_EQ(RegularUidRange(etc_.Path()).max, 60000u);
  ASSERT_TRUE(utils::WriteFile(etc_ / "login.defs", "UID_MIN 2000\nUID_MAX 0x10000\n", 0644));
  EXPECT_EQ(RegularUidRange(etc_.Path()).min, 2000u);
  EXPECT_EQ(RegularUidRange(etc_.Path()).max, 65536u);
}

}  // namespace
}  // namespace orvexa::user
