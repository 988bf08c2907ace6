#include "lib/db/random_db.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/db/testing/db_test_support.h"
#include "lib/utils/config.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::db {
namespace {

using orvexa::testing::TempDir;
using testing::RawExec;
using testing::RawQuery;

// The full name is derived from the name, so "bob" becomes "bob Full"; the key lookup by full name
// relies on this.
RandomDbUserCtx Row(const std::string& id, const std::string& name, std::int64_t last_login = 0) {
  return RandomDbUserCtx{.UserID = id,
                         .Username = name,
                         .FullName = name + " Full",
                         .PwDirty = true,
                         .HashType = "bcrypt",
                         .HashMeta = "cost=10",
                         .LastLogin = last_login};
}

class RandomDbTest : public ::testing::Test {
 protected:
  // Under umask 022 SQLite would create the file as 0644, so the 0600 checked below has to come
  // from the store. The umask belongs to the whole process and is not restored.
  void SetUp() override {
    ::umask(022);
    ASSERT_TRUE(db_.InitWithPath(path_));
  }
  TempDir dir_;
  std::string path_ = dir_ / "random.db";
  randomDb db_;
};

TEST_F(RandomDbTest, FileIsOwnerOnlyAndInitOnce) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(db_.InitWithPath(dir_ / "other.db"));  // already open: nothing happens
  EXPECT_EQ(db_.Path(), path_);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other.db"));
}

TEST_F(RandomDbTest, InsertUserKeepsTheStoredLastLogin) {
  // No row is stored yet, so the given 5 is used.
  ASSERT_TRUE(db_.InsertUser({Row("u1", "alice", 5)}));
  EXPECT_EQ(db_.GetUser("u1", "")->LastLogin, 5);
  // The 99 must lose to the stored 5, while the other changed fields replace the old ones.
  RandomDbUserCtx changed = Row("u1", "alice", 99);
  changed.PwDirty = false;
  changed.FullName = "";
  ASSERT_TRUE(db_.InsertUser({changed, Row("u2", "bob", 7)}));
  auto alice = db_.GetUser("u1", "");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->LastLogin, 5);
  EXPECT_FALSE(alice->PwDirty);
  EXPECT_EQ(alice->FullName, "");
  EXPECT_EQ(db_.GetUser("u2", "")->LastLogin, 7);  // a new user takes the given value
  // GetUser reads NULL and empty text alike as "", so typeof is needed to show that the empty name
  // was stored as text.
  EXPECT_EQ(RawQuery(path_, "SELECT typeof(fullname) FROM user WHERE userid = 'u1'"), "text");
}

TEST_F(RandomDbTest, GetUserByIdOrName) {
  ASSERT_TRUE(db_.InsertUser({Row("u1", "Alice"), Row("o'neil", "oneil")}));
  auto by_name = db_.GetUser("", "aLICE");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(*by_name, Row("u1", "Alice"));
  // With an id given, the name takes no part in the lookup; the quote in the id is harmless
  // because it is bound.
  EXPECT_EQ(db_.GetUser("o'neil", "ignored")->Username, "oneil");
  // Ids compare with regard to case, unlike names, so "U1" does not find "u1".
  EXPECT_TRUE(Is(db_.GetUser("U1", "").error(), ErrorUserNotFound));
  EXPECT_TRUE(Is(db_.GetUser("", "nobody").error(), ErrorUserNotFound));
  EXPECT_TRUE(Is(db_.GetUser("", "' OR '1'='1").error(), ErrorUserNotFound));
  auto neither = db_.GetUser("", "");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().Text(), "need to specify userID or username");
  randomDb unopened;
  EXPECT_EQ(unopened.GetUser("", "").error().Text(), "need to specify userID or username");
}

TEST_F(RandomDbTest, NameCollisionReplacesTheOtherRow) {
  ASSERT_TRUE(db_.InsertUser({Row("u1", "alice", 3)}));
  // The ids differ, but the names are equal under NOCASE, so REPLACE removes u1's row to keep the
  // name unique.
  ASSERT_TRUE(db_.InsertUser({Row("u2", "ALICE", 4)}));
  EXPECT_TRUE(Is(db_.GetUser("u1", "").error(), ErrorUserNotFound));
  EXPECT_EQ(db_.GetUser("", "alice")->UserID, "u2");
}

TEST_F(RandomDbTest, UsernamesAreEveryStoredNameSortedBytewise) {
  EXPECT_EQ(*db_.Usernames(), std::vector<std::string>{});
  ASSERT_TRUE(db_.InsertUser({Row("u1", "bob"), Row("u2", "Alice"), Row("u3", "carol")}));
  EXPECT_EQ(*db_.Usernames(), (std::vector<std::string>{"Alice", "bob", "carol"}));
  randomDb unopened;
  EXPECT_FALSE(unopened.Usernames());
}

TEST_F(RandomDbTest, RandomKeys) {
  // The table is still empty: the error must show the query in its text and still match ErrNoRows.
  auto none = db_.RandomKeyByMaster();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "failed to find key, sql 'SELECT value FROM random WHERE type = ? LIMIT 1' (sql: no "
            "rows in result set)");
  EXPECT_TRUE(Is(none.error(), ErrNoRows));
  // The keys added below for u1 and u2 need these user rows for the join; the master key has no
  // user row and is found by its type.
  ASSERT_TRUE(db_.InsertUser({Row("u1", "alice"), Row("u2", "bob")}));
  ASSERT_EQ(RawExec(path_, "INSERT INTO random VALUES ('u1', x'00ff10', 2, 'aes-gcm');"
                           "INSERT INTO random VALUES ('master', x'0a00bb', 1, 'aes-gcm');"
                           "INSERT INTO random VALUES ('u2', x'02', 2, 'aes-gcm');"),
            "");
  // The values contain zero bytes, so the expected strings need an explicit length.
  EXPECT_EQ(*db_.RandomKeyByMaster(), std::string("\x0a\x00\xbb", 3));
  EXPECT_EQ(*db_.RandomKeyByUser("ALICE"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(*db_.RandomKeyByUser("bob full"), std::string("\x02", 1));  // by full name
  auto missing = db_.RandomKeyByUser("carol");
  ASSERT_FALSE(missing);
  // rfind with position 0 finds only a match at the very start, so this is a prefix test.
  EXPECT_EQ(missing.error().Text().rfind("failed to find key, sql 'SELECT random.value", 0), 0u);
  EXPECT_TRUE(Is(db_.RandomKeyByUser("' OR 1=1 --").error(), ErrNoRows));
}

TEST_F(RandomDbTest, DeleteUserRemovesBothRows) {
  ASSERT_TRUE(db_.InsertUser({Row("u1", "alice"), Row("u2", "bob")}));
  ASSERT_EQ(RawExec(path_, "INSERT INTO random VALUES ('u1', x'01', 2, 'a');"
                           "INSERT INTO random VALUES ('u2', x'02', 2, 'a');"),
            "");
  // Only the id decides what is deleted.
  ASSERT_TRUE(db_.DeleteUser(Row("u1", "alice")));
  EXPECT_TRUE(Is(db_.GetUser("u1", "").error(), ErrorUserNotFound));
  // One remaining id shows that u1's key went and u2's stayed.
  EXPECT_EQ(RawQuery(path_, "SELECT group_concat(userid) FROM random"), "u2");
  // Deleting an unknown user succeeds and changes nothing.
  ASSERT_TRUE(db_.DeleteUser(Row("nobody", "x")));

  // When the second delete fails, the first one is rolled back.
  ASSERT_EQ(RawExec(path_, "CREATE TRIGGER keep BEFORE DELETE ON random "
                           "BEGIN SELECT RAISE(ABORT, 'kept'); END;"),
            "");
  // u2 still has a key row, so the trigger aborts the second delete after the user row has already
  // been deleted inside the transaction.
  auto r = db_.DeleteUser(Row("u2", "bob"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "kept");
  EXPECT_EQ(db_.GetUser("u2", "")->Username, "bob");

  randomDb unopened;
  EXPECT_EQ(unopened.DeleteUser(Row("u1", "a")).error().Text(), "DB '' hasn't been initialized");
}

TEST(RandomDbInitTest, InitUsesTheDataFolder) {
  orvexa::testing::DataFolderSandbox sandbox;
  utils::ResetConfigCache();
  randomDb db;
  ASSERT_TRUE(db.Init());
  EXPECT_EQ(db.Path(), sandbox.File("random.db"));
  ::setenv("PROGRAMDATA", "relative/path", 1);
  // With a relative PROGRAMDATA the folder lookup fails, so Init returns its wrapped error before
  // any database is opened.
  randomDb other;
  auto r = other.Init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("failed to init randomeDb (", 0), 0u);
}

}  // namespace
}  // namespace orvexa::db
