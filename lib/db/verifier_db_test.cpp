#include "lib/db/verifier_db.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/db/testing/db_test_support.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/user/testing/machine_account_ids.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::db {
namespace {

using orvexa::testing::DataFolderSandbox;
using testing::RawExec;
using testing::RawQuery;
using testing::UserBits;

// Derives fields from the arguments, so users with different ids also differ in verifier, salt and
// key, and a new version shows in the UID too: version 9 gives UID 1009.
UserCtx MakeUser(const std::string& id, const std::string& name, std::int64_t version = 1) {
  return UserCtx{.UserID = id,
                 .Username = name,
                 .DisplayName = name + " Display",
                 .HashType = "bcrypt",
                 .HashMeta = "cost=10",
                 .SrpVerifier = "v-" + id,
                 .SrpSalt = "s-" + id,
                 .UserStatus = "Active",
                 .UID = 1000 + version,
                 .GID = 100,
                 .TOTPKey = "t-" + id,
                 .Privilege = "general",
                 .Version = version};
}

class VerifierDbTest : public ::testing::Test {
 protected:
  // The cache is reset first so that configuration read for an earlier sandbox is not reused. The
  // account list gives the service account uid 990, the number the permission checks ask for. The
  // certificate folder starts empty, so a test must call AddServiceCert before it can open a new
  // file.
  void SetUp() override {
    utils::ResetConfigCache();
    ASSERT_TRUE(utils::WriteFile(sandbox_.ProgramData() + "/local-accounts.json",
                                 R"({"accounts": [{"name": "vantorixaccount", "enabled": true,
                                     "uid": 990, "groups": ["Users"]}]})"));
    std::filesystem::create_directories(sandbox_.File("data"));
    std::filesystem::create_directories(sandbox_.ProgramData() + "/TrustedPeople");
  }
  void AddServiceCert() {
    ASSERT_TRUE(utils::WriteFile(sandbox_.ProgramData() + "/TrustedPeople/service.pem",
                                 testing::MakeFileEncryptionCert("vantorixaccount")));
  }
  std::string Path() const { return sandbox_.File("data/verifier.db"); }

  // Members are destroyed in reverse order, so the store goes before the sandbox that holds its
  // file.
  DataFolderSandbox sandbox_;
  user::MachineAccountIds account_ids_;
  verifierDb db_;
};

TEST_F(VerifierDbTest, NewFileIsOpenedUpToTheServiceAccount) {
  AddServiceCert();
  ASSERT_TRUE(db_.Init(nullptr));
  EXPECT_EQ(db_.Path(), Path());
  EXPECT_TRUE(db_.IsOpen());
  // 6 is read (4) plus write (2).
  EXPECT_EQ(UserBits(Path(), 990), 6u);
  ASSERT_TRUE(db_.Insert({MakeUser("u1", "alice")}));
  EXPECT_EQ(db_.ListUsers()->size(), 1u);
}

TEST_F(VerifierDbTest, ExistingFileKeepsItsPermissions) {
  // Creating a table makes SQLite write the file, so the store finds one that it did not create.
  ASSERT_EQ(RawExec(Path(), "CREATE TABLE other (x)"), "");
  ASSERT_EQ(::chmod(Path().c_str(), 0640), 0);
  // No certificate at all: the existing file does not need one.
  ASSERT_TRUE(db_.InitWithPath(nullptr, Path()));
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(UserBits(Path(), 990), std::nullopt);
}

TEST_F(VerifierDbTest, NewFileWithoutTheCertificateFails) {
  auto r = db_.InitWithPath(nullptr, Path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Unable to find cert for 'vantorixaccount' (cert not found)");
  EXPECT_FALSE(db_.IsOpen());
}

TEST_F(VerifierDbTest, SharedMemoryStoreNeverTouchesFiles) {
  // No certificate was added, so this would fail like the previous test if the path were treated
  // as a new file.
  ASSERT_TRUE(db_.InitWithPath(nullptr, kSharedMemoryPath));
  ASSERT_TRUE(db_.Insert({MakeUser("u1", "alice")}));
  EXPECT_EQ(db_.GetByUserID("u1")->Username, "alice");
}

TEST_F(VerifierDbTest, UnresolvableDataFolder) {
  ::setenv("PROGRAMDATA", (sandbox_.ProgramData() + "/missing").c_str(), 1);
  auto r = db_.Init(nullptr);
  ASSERT_FALSE(r);
  // rfind with start 0 can match only at the beginning, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(r.error().Text().rfind("failed to init verifierDb (unable to find program data path", 0), 0u)
      << r.error().Text();
}

class VerifierRowsTest : public VerifierDbTest {
 protected:
  void SetUp() override {
    VerifierDbTest::SetUp();
    ASSERT_EQ(RawExec(Path(), "PRAGMA user_version = 1"), "");  // an existing file
    ASSERT_TRUE(db_.InitWithPath(nullptr, Path()));
  }
};

TEST_F(VerifierRowsTest, RoundTripAndReplaceById) {
  UserCtx alice = MakeUser("u1", "alice");
  // A negative UID and the largest 64-bit version show that the columns keep the sign and the full
  // width.
  alice.UID = -5;
  alice.Version = INT64_MAX;
  ASSERT_TRUE(db_.Insert({alice, MakeUser("u2", "bob")}));
  EXPECT_EQ(*db_.GetByUserID("u1"), alice);
  UserCtx renamed = MakeUser("u1", "alicia", 2);
  ASSERT_TRUE(db_.Insert({renamed}));
  EXPECT_EQ(*db_.GetByUserID("u1"), renamed);
  EXPECT_EQ(db_.ListUsers()->size(), 2u);
}

TEST_F(VerifierRowsTest, NameCollisionIgnoringCaseReplacesTheOtherRow) {
  ASSERT_TRUE(db_.Insert({MakeUser("u1", "alice"), MakeUser("u2", "bob")}));
  // ALICE takes the name held by u1, so that row goes although the ids differ: u2 and u3 remain.
  ASSERT_TRUE(db_.Insert({MakeUser("u3", "ALICE")}));
  auto users = db_.ListUsers();
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_TRUE(Is(db_.GetByUserID("u1").error(), ErrorUserNotFound));
  EXPECT_EQ(db_.GetByUserID("u3")->Username, "ALICE");
}

TEST_F(VerifierRowsTest, FailingEntryLeavesTheTableAsItWas) {
  ASSERT_TRUE(db_.Insert({MakeUser("u1", "alice")}));
  // ABORT undoes just the failing statement and leaves the transaction open, so the rows written
  // before 'bad' disappear only if Insert rolls back.
  ASSERT_EQ(RawExec(Path(), "CREATE TRIGGER refuse BEFORE INSERT ON user_table "
                            "WHEN NEW.userid = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            "");
  // Version 9 also changes the UID (1009 instead of 1001), so a replacement left behind would fail
  // the last comparison.
  UserCtx changed = MakeUser("u1", "alice", 9);
  auto r = db_.Insert({changed, MakeUser("u2", "bob"), MakeUser("bad", "carol"), MakeUser("u4", "dave")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("fill statement failed, sql: 'REPLACE INTO user_table"),
            std::string::npos);
  EXPECT_NE(r.error().Text().find("(refused)"), std::string::npos);
  // The entry is shown without its secrets.
  EXPECT_NE(r.error().Text().find("entry: {bad carol"), std::string::npos);
  EXPECT_EQ(r.error().Text().find("v-bad"), std::string::npos);
  EXPECT_EQ(r.error().Text().find("t-bad"), std::string::npos);
  auto users = db_.ListUsers();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ(users->front(), MakeUser("u1", "alice"));
}

TEST_F(VerifierRowsTest, LookupsByIdMatchExactly) {
  // Pasted into quoted SQL text, the third id would match every row. Matched as a value it finds
  // its own row, and the shorter variant below finds none.
  ASSERT_TRUE(db_.Insert({MakeUser("o'brien", "obrien"), MakeUser("o", "o"),
                          MakeUser("x' OR '1'='1", "sly"), MakeUser("U1", "upper")}));
  auto quote = db_.Get("o'brien");
  ASSERT_TRUE(quote);
  ASSERT_EQ(quote->size(), 1u);
  EXPECT_EQ(quote->front().Username, "obrien");
  EXPECT_EQ(db_.Get("x' OR '1'='1")->size(), 1u);
  EXPECT_EQ(db_.Get("' OR '1'='1")->size(), 0u);
  EXPECT_TRUE(Is(db_.GetByUserID("u1").error(), ErrorUserNotFound));  // ids are byte-exact
  auto unknown = db_.GetByUserID("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "user not found");
  EXPECT_EQ(db_.Get("")->size(), 4u);
}

TEST_F(VerifierRowsTest, EmptyIdNamesNobody) {
  // With a single row stored, Get("") yields exactly one user, so the one-row rule alone would
  // return alice; the empty id has to be refused separately.
  ASSERT_TRUE(db_.Insert({MakeUser("u1", "alice")}));
  EXPECT_TRUE(Is(db_.GetByUserID("").error(), ErrorUserNotFound));
}

TEST_F(VerifierRowsTest, DeleteAndDeleteAll) {
  ASSERT_TRUE(db_.Insert({MakeUser("u1", "a"), MakeUser("u2", "b"), MakeUser("u3", "c")}));
  // An id without a row is no error, nor is the empty list below.
  ASSERT_TRUE(db_.Delete({MakeUser("u1", "a"), MakeUser("missing", "m")}));
  EXPECT_EQ(db_.ListUsers()->size(), 2u);
  ASSERT_TRUE(db_.Delete({}));
  ASSERT_TRUE(db_.DeleteAll());
  EXPECT_EQ(db_.ListUsers()->size(), 0u);
}

TEST_F(VerifierRowsTest, NullColumnFailsTheRead) {
  // hash_type is left out and becomes NULL, while the empty display_name is an ordinary value.
  // Columns count from 0, so hash_type is number 3, and one such row fails the whole listing.
  ASSERT_EQ(RawExec(Path(), "INSERT INTO user_table (userid, username, display_name, srp_verifier, "
                            "srp_salt, user_status) VALUES ('n', 'n', '', 'v', 's', 'Active')"),
            "");
  auto r = db_.ListUsers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Scan error on column index 3, name \"hash_type\": converting NULL to string is "
            "unsupported");
}

// The last accepted code step only moves forward, whichever connection
// writes it.
TEST_F(VerifierRowsTest, CodeStepOnlyAdvances) {
  verifierDb other;  // a second connection, as a racing sign-in's
  ASSERT_TRUE(other.InitWithPath(nullptr, Path()));
  EXPECT_EQ(db_.LastCodeStep("u1").value_or(-1), 0);
  struct Case {
    verifierDb* store;
    std::int64_t step;
    bool advanced;
    std::int64_t stored;
  };
  const Case cases[] = {
      {&db_, 100, true, 100},  {&other, 100, false, 100}, {&db_, 99, false, 100},
      {&other, 101, true, 101}, {&db_, 0, false, 101},     {&db_, -5, false, 101},
      {&db_, INT64_MAX, true, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    auto advanced = c.store->AdvanceCodeStep("u1", c.step);
    ASSERT_TRUE(advanced) << advanced.error().Text();
    EXPECT_EQ(*advanced, c.advanced);
    EXPECT_EQ(db_.LastCodeStep("u1").value_or(-1), c.stored);
    EXPECT_EQ(other.LastCodeStep("u1").value_or(-1), c.stored);
  }
  EXPECT_EQ(db_.LastCodeStep("u2").value_or(-1), 0);
  EXPECT_FALSE(db_.AdvanceCodeStep("", 0).value_or(false));
  EXPECT_TRUE(Is(db_.AdvanceCodeStep("", 7).error(), ErrorUserNotFound));
  EXPECT_TRUE(Is(db_.LastCodeStep("").error(), ErrorUserNotFound));
}

// The synchronization replaces user rows whole; the step stays, on disk too.
TEST_F(VerifierRowsTest, CodeStepSurvivesRewritesOfTheRowAndAReopen) {
  ASSERT_TRUE(db_.Insert({MakeUser("u1", "alice")}));
  ASSERT_TRUE(db_.AdvanceCodeStep("u1", 500).value_or(false));
  ASSERT_TRUE(db_.Insert({MakeUser("u1", "alice", 2)}));
  VerifierChanges sync;
  sync.upserts = {MakeUser("u1", "alicia", 3)};
  ASSERT_TRUE(db_.Apply(sync));
  EXPECT_EQ(db_.GetByUserID("u1")->Username, "alicia");
  EXPECT_EQ(db_.LastCodeStep("u1").value_or(-1), 500);

  verifierDb reopened;
  ASSERT_TRUE(reopened.InitWithPath(nullptr, Path()));
  EXPECT_EQ(reopened.LastCodeStep("u1").value_or(-1), 500);
  EXPECT_FALSE(reopened.AdvanceCodeStep("u1", 500).value_or(true));
}

// Both ways a user leaves the store take the user's step along.
TEST_F(VerifierRowsTest, CodeStepGoesWithTheUser) {
  ASSERT_TRUE(db_.Insert({MakeUser("u1", "a"), MakeUser("u2", "b"), MakeUser("u3", "c")}));
  for (const char* id : {"u1", "u2", "u3"}) ASSERT_TRUE(db_.AdvanceCodeStep(id, 42).value_or(false));
  ASSERT_TRUE(db_.Delete({MakeUser("u1", "a")}));
  VerifierChanges gone;
  gone.deletes = {"u2"};
  ASSERT_TRUE(db_.Apply(gone));
  EXPECT_EQ(db_.LastCodeStep("u1").value_or(-1), 0);
  EXPECT_EQ(db_.LastCodeStep("u2").value_or(-1), 0);
  EXPECT_EQ(db_.LastCodeStep("u3").value_or(-1), 42);
  EXPECT_EQ(RawQuery(Path(), "SELECT group_concat(userid) FROM code_step"), "u3");
}

TEST(VerifierDbUnopenedTest, OperationsFail) {
  verifierDb db;
  EXPECT_EQ(db.Insert({UserCtx{}}).error().Text(), "DB '' hasn't been initialized");
  EXPECT_FALSE(db.DeleteAll());
  EXPECT_FALSE(db.ListUsers());
  EXPECT_EQ(db.LastCodeStep("u1").error().Text(), "DB '' hasn't been initialized");
  EXPECT_FALSE(db.AdvanceCodeStep("u1", 1));
}

}  // namespace
}  // namespace orvexa::db
