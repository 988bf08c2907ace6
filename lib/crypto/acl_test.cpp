#include "lib/crypto/acl.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/user/testing/machine_account_ids.h"
#include "lib/crypto/testing/acl_bits.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::crypto {
namespace {

using orvexa::testing::DataFolderSandbox;

using testing::EntryBits;
using testing::UserBits;

class AclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetConfigCache();
    ASSERT_TRUE(utils::WriteFile(sandbox_.ProgramData() + "/local-accounts.json",
                                 R"({"accounts": [
      {"name": "vantorixaccount", "enabled": true, "uid": 990, "groups": ["Users"]},
      {"name": "alice", "enabled": true, "uid": 1001, "groups": ["Users"]},
      {"name": "nouid", "enabled": true, "groups": ["Users"]}]})"));
    file_ = sandbox_.File("store.db");
    ASSERT_TRUE(utils::WriteFile(file_, "x", 0644));
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  }

  DataFolderSandbox sandbox_;
  user::MachineAccountIds account_ids_;
  std::string file_;
};

TEST_F(AclTest, PermissionsFromAccessMasks) {
  EXPECT_EQ(PosixPerms(GENERIC_ALL), 7u);
  EXPECT_EQ(PosixPerms(GENERIC_READ | GENERIC_WRITE), 6u);
  EXPECT_EQ(PosixPerms(0xC0000000), 6u);
  EXPECT_EQ(PosixPerms(GENERIC_READ), 4u);
  EXPECT_EQ(PosixPerms(GENERIC_EXECUTE), 1u);
  EXPECT_EQ(PosixPerms(0), 0u);
}

TEST_F(AclTest, MergeKeepsEntriesAndGrantsAdd) {
  ASSERT_TRUE(ApplyACL(file_, false, true, {GrantUid(1002, GENERIC_READ, NO_INHERITANCE)}));
  ASSERT_TRUE(ApplyACL(file_, false, true, {GrantName("ALICE", 0xC0000000, NO_INHERITANCE)}));
  EXPECT_EQ(UserBits(file_, 1002), 4u);
  EXPECT_EQ(UserBits(file_, 1001), 6u);
  EXPECT_EQ(EntryBits(file_, ACL_TYPE_ACCESS, ACL_MASK), 6u);
  EXPECT_EQ(EntryBits(file_, ACL_TYPE_ACCESS, ACL_USER_OBJ), 6u);
  EXPECT_EQ(EntryBits(file_, ACL_TYPE_ACCESS, ACL_OTHER), 4u);
  // A grant adds to what the trustee has.
  ASSERT_TRUE(ApplyACL(file_, false, true, {GrantUid(1001, GENERIC_EXECUTE, NO_INHERITANCE)}));
  EXPECT_EQ(UserBits(file_, 1001), 7u);
  // Set replaces, revoke removes.
  ExplicitAccess set = GrantUid(1001, GENERIC_READ, NO_INHERITANCE);
  set.mode = AccessMode::kSet;
  ExplicitAccess revoke = GrantUid(1002, 0, NO_INHERITANCE);
  revoke.mode = AccessMode::kRevoke;
  ASSERT_TRUE(ApplyACL(file_, false, false, {set, revoke}));
  EXPECT_EQ(UserBits(file_, 1001), 4u);
  EXPECT_EQ(UserBits(file_, 1002), std::nullopt);
}

TEST_F(AclTest, ReplaceStartsFromAnEmptyList) {
  ASSERT_TRUE(ApplyACL(file_, false, true, {GrantUid(1002, GENERIC_READ, NO_INHERITANCE)}));
  ASSERT_TRUE(ApplyACL(file_, true, false, {GrantUid(1001, GENERIC_ALL, NO_INHERITANCE)}));
  EXPECT_EQ(UserBits(file_, 1001), 7u);
  EXPECT_EQ(UserBits(file_, 1002), std::nullopt);
  EXPECT_EQ(EntryBits(file_, ACL_TYPE_ACCESS, ACL_USER_OBJ), 6u);  // the owner keeps its bits
  EXPECT_EQ(EntryBits(file_, ACL_TYPE_ACCESS, ACL_GROUP_OBJ), 0u);
  EXPECT_EQ(EntryBits(file_, ACL_TYPE_ACCESS, ACL_OTHER), 0u);
}

TEST_F(AclTest, FolderEntriesAreInheritedThroughTheDefaultList) {
  const std::string folder = sandbox_.File("data");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(ApplyACL(folder, false, true,
                       {GrantName("vantorixaccount", GENERIC_READ | GENERIC_WRITE,
                                  SUB_CONTAINERS_AND_OBJECTS_INHERIT),
                        GrantUid(1001, GENERIC_ALL, NO_INHERITANCE)}));
  EXPECT_EQ(UserBits(folder, 990), 6u);
  EXPECT_EQ(UserBits(folder, 1001), 7u);
  EXPECT_EQ(EntryBits(folder, ACL_TYPE_DEFAULT, ACL_USER, 990), 6u);
  EXPECT_EQ(EntryBits(folder, ACL_TYPE_DEFAULT, ACL_USER, 1001), std::nullopt);
  // A file made inside inherits the entry.
  const std::string inner = folder + "/new.db";
  int fd = ::open(inner.c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(UserBits(inner, 990), 6u);
  EXPECT_EQ(UserBits(inner, 1001), std::nullopt);

  // An entry that only children inherit leaves the folder's own list alone.
  ASSERT_TRUE(ApplyACL(folder, false, true,
                       {GrantUid(1003, GENERIC_READ,
                                 SUB_CONTAINERS_AND_OBJECTS_INHERIT | INHERIT_ONLY_ACE)}));
  EXPECT_EQ(UserBits(folder, 1003), std::nullopt);
  EXPECT_EQ(EntryBits(folder, ACL_TYPE_DEFAULT, ACL_USER, 1003), 4u);
  EXPECT_EQ(EntryBits(folder, ACL_TYPE_DEFAULT, ACL_USER, 990), 6u);
}

TEST_F(AclTest, BadEntriesChangeNothing) {
  ASSERT_TRUE(ApplyACL(file_, false, true, {GrantUid(1002, GENERIC_READ, NO_INHERITANCE)}));
  struct Case {
    const char* what;
    std::vector<ExplicitAccess> entries;
    const char* text;
  };
  ExplicitAccess deny = GrantUid(1001, GENERIC_READ, NO_INHERITANCE);
  deny.mode = AccessMode::kDeny;
  const Case cases[] = {
      {"unknown name",
       {GrantUid(1001, GENERIC_READ, NO_INHERITANCE), GrantName("ghost", GENERIC_READ, 0)},
       "unable to resolve the trustee 'ghost'"},
      {"no uid", {GrantName("nouid", GENERIC_READ, 0)}, "unable to resolve the trustee 'nouid'"},
      {"deny", {deny}, "deny entries cannot be expressed"},
  };
  for (const Case& c : cases) {
    auto r = ApplyACL(file_, false, true, c.entries);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
    EXPECT_EQ(UserBits(file_, 1001), std::nullopt) << c.what;
    EXPECT_EQ(UserBits(file_, 1002), 4u) << c.what;
  }
  SetAccountIdSource(nullptr);
  auto no_source = ApplyACL(file_, false, true, {GrantName("alice", GENERIC_READ, 0)});
  ASSERT_FALSE(no_source);
  EXPECT_NE(no_source.error().Text().find("unable to resolve the trustee 'alice' (no source of local account ids)"),
            std::string::npos)
      << no_source.error().Text();
  EXPECT_EQ(UserBits(file_, 1001), std::nullopt);
  auto missing = ApplyACL(sandbox_.File("nothing-here"), false, true,
                          {GrantUid(1001, GENERIC_READ, NO_INHERITANCE)});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

}  // namespace
}  // namespace orvexa::crypto
