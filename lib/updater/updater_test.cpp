#include "lib/updater/updater.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "lib/crypto/keys.h"
#include "lib/db/verifier_db.h"
#include "lib/logger/logger.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::updater {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The text GetPrivateKey must return once the file is sealed. One test also checks that it stays
// out of the log.
const std::string kPlainKey = "TUlJRW93SUJBQUtDQVFFQXRlc3Qgc2lnbmluZyBrZXk=";
const std::string kDeviceKey(16, '\x5c');

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before and after each test, so that no cached configuration passes from one test to
    // the next.
    utils::ResetConfigCache();
    for (auto* l : logger::Loggers()) {
      if (l->Component() == "lib_updater") log_ = l;
    }
    // A fatal failure here keeps the test body from running without a captured log.
    ASSERT_NE(log_, nullptr);
    log_->SetWriter(logger::WriterFor(logs_ / "updater.log"));
  }
  void TearDown() override {
    // The logger outlives the fixture, so it must let go of the file writer before `logs_` is
    // destroyed.
    log_->SetWriter(nullptr);
    utils::ResetConfigCache();
  }

  void Write(const std::string& name, std::string_view content) {
    ASSERT_TRUE(utils::WriteFile(sandbox_.File(name), content));
  }
  // A failed read gives a marker text, so a comparison fails with a readable message instead of
  // stopping the test.
  std::string Read(const std::string& name) {
    return utils::ReadFileToBytes(sandbox_.File(name)).value_or("<missing>");
  }
  bool Exists(const std::string& name) { return utils::IsFileExist(sandbox_.File(name)); }
  std::string Logs() { return utils::ReadFileToBytes(logs_ / "updater.log").value_or(""); }

  // A configuration at version 2 as an older agent left it.
  void OldLayout(const std::string& version) {
    // The version is a parameter because the same key files serve as the starting point for
    // versions 1, 2 and 3.
    Write("config_version", version);
    Write("key2", kDeviceKey);
    Write("private.key", kPlainKey);
  }

  testing::DataFolderSandbox sandbox_;
  testing::TempDir logs_;
  logger::CLogger* log_ = nullptr;
};

// Old key files beside version 3 show that the number alone decides: no step runs, so `key2` keeps
// its name and the signing key stays plain.
TEST_F(UpdaterTest, ConfigAtTargetIsUpToDate) {
  OldLayout("3");
  ConfigUpdater u;
  ASSERT_TRUE(Update(u));
  EXPECT_THAT(Logs(), HasSubstr("Start to update ConfigUpdater"));
  EXPECT_THAT(Logs(), HasSubstr("Already Up-to-date"));
  EXPECT_TRUE(Exists("key2"));
  EXPECT_FALSE(Exists("k2"));
  EXPECT_EQ(Read("private.key"), kPlainKey);
  EXPECT_EQ(Read("config_version"), "3");
}

TEST_F(UpdaterTest, ConfigFromOneRunsBothStepsInOrder) {
  OldLayout("1");
  ConfigUpdater u;
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Read("config_version"), "3");
  EXPECT_FALSE(Exists("key2"));
  EXPECT_EQ(Read("k2"), kDeviceKey);
  EXPECT_NE(Read("private.key"), kPlainKey);
  // Reading the key back proves that the changed file is the sealed form of the same key, not just
  // different bytes.
  auto key = crypto::GetPrivateKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kPlainKey);
  std::string logs = Logs();
  auto first = logs.find("Do Updater_1_2");
  auto second = logs.find("Do Updater_2_3");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_THAT(logs, HasSubstr("Update ConfigUpdater success from 1 to 3"));
  EXPECT_THAT(logs, Not(HasSubstr(kPlainKey)));
}

TEST_F(UpdaterTest, ConfigVersionFailures) {
  struct Case {
    const char* content;  // nullptr: no file
    const Error* named;   // expected identity, if any
  };
  // "4" is above the target and "0" appears in no edge, so both find no path. Without a file the
  // read error passes through unchanged. The last three are not bare decimal numbers: a line end,
  // a leading space or empty content is refused.
  const Case cases[] = {
      {"4", &ERROR_NO_PATH},
      {"0", &ERROR_NO_PATH},
      {nullptr, &ErrNotExist},
      {"2\n", nullptr},
      {" 2", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "<none>");
    // Clears what the previous case left, so that the nullptr case really starts without a file.
    std::filesystem::remove(sandbox_.File("config_version"));
    if (c.content) Write("config_version", c.content);
    ConfigUpdater u;
    auto r = Update(u);
    ASSERT_FALSE(r);
    if (c.named) {
      EXPECT_TRUE(Is(r.error(), *c.named)) << r.error().Text();
    }
    // A failed update must leave the version file exactly as it was, even when its content is
    // invalid.
    if (c.content) {
      EXPECT_EQ(Read("config_version"), c.content);
    }
  }
  EXPECT_THAT(Logs(), HasSubstr("Failed to find update path from 4 to 3"));
}

TEST_F(UpdaterTest, VerifierdbVersions) {
  VerifierdbUpdater u;
  ASSERT_TRUE(Update(u));  // no file: at the target already
  EXPECT_FALSE(Exists("verifierdb_version"));
  EXPECT_THAT(Logs(), HasSubstr("Start to update VerifierdbUpdater"));
  EXPECT_THAT(Logs(), HasSubstr("Already Up-to-date"));

  Write("verifierdb_version", "1");
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Read("verifierdb_version"), "4");
  EXPECT_THAT(Logs(), HasSubstr("Do Updater_1_2"));
  EXPECT_THAT(Logs(), HasSubstr("Do Updater_2_3"));
  EXPECT_THAT(Logs(), HasSubstr("Do Updater_3_4"));
  EXPECT_THAT(Logs(), HasSubstr("Update VerifierdbUpdater success from 1 to 4"));

  Write("verifierdb_version", "x");
  EXPECT_FALSE(Update(u));

  // A status failure other than "does not exist" leads to the read, which fails.
  std::filesystem::remove(sandbox_.File("verifierdb_version"));
  std::filesystem::create_directory(sandbox_.File("verifierdb_version"));
  EXPECT_FALSE(Update(u));
}

// A store of an older agent gains the tables of its version (pending
// renames from 3 on, last accepted code steps from 4 on) and keeps its rows.
TEST_F(UpdaterTest, VerifierdbUpgradesAddTablesAndKeepTheUsers) {
  const std::string user_table =
      "CREATE TABLE user_table (userid TEXT NOT NULL PRIMARY KEY, username TEXT COLLATE NOCASE NOT NULL "
      "UNIQUE, display_name TEXT COLLATE NOCASE NOT NULL, hash_type TEXT, hash_meta TEXT, srp_verifier "
      "TEXT NOT NULL, srp_salt TEXT NOT NULL, user_status TEXT NOT NULL, uid INTEGER, gid INTEGER, "
      "totp_key TEXT, privilege TEXT, version INTEGER); "
      "INSERT INTO user_table VALUES ('u1', 'alice', 'Alice', '', '', 'v', 's', 'Active', 1001, 100, "
      "'JBSWY3DPEHPK3PXP', 'general', 1);";
  const std::string pending_rename =
      "CREATE TABLE pending_rename (userid TEXT NOT NULL PRIMARY KEY, old_name TEXT NOT NULL, "
      "new_name TEXT NOT NULL); INSERT INTO pending_rename VALUES ('u1', 'alice', 'alicia');";
  struct Case {
    const char* version;
    std::string schema;
    const char* logged;
  };
  const Case cases[] = {
      {"2", user_table, "Update VerifierdbUpdater success from 2 to 4"},
      {"3", user_table + pending_rename, "Update VerifierdbUpdater success from 3 to 4"},
  };
  std::filesystem::create_directories(sandbox_.File("data"));
  const std::string path = sandbox_.File("data/verifier.db");
  const auto exec = [&](const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    sqlite3_free(msg);
    sqlite3_close(db);
    return rc;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    std::filesystem::remove(path);
    ASSERT_EQ(exec(c.schema), SQLITE_OK);
    Write("verifierdb_version", c.version);
    VerifierdbUpdater u;
    ASSERT_TRUE(Update(u));
    EXPECT_EQ(Read("verifierdb_version"), "4");
    EXPECT_THAT(Logs(), HasSubstr(c.logged));
    EXPECT_EQ(exec("SELECT userid, old_name, new_name FROM pending_rename"), SQLITE_OK);
    EXPECT_EQ(exec("SELECT userid, step FROM code_step"), SQLITE_OK);

    db::verifierDb store;
    ASSERT_TRUE(store.InitWithPath(nullptr, path));
    auto users = store.ListUsers();
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ(users->front().Username, "alice");
    EXPECT_EQ(users->front().TOTPKey, "JBSWY3DPEHPK3PXP");
    EXPECT_EQ(store.LastCodeStep("u1").value_or(-1), 0);
  }
}

// An updater made of test steps.
class FakeUpdater : public IUpdater {
 public:
  std::string TypeName() const override { return "FakeUpdater"; }
  int getToVersion() override { return to; }
  Result<int> getFromVersion() override { return from; }
  std::vector<UpdaterEdge> getEdges() override { return edges; }
  Result<void> SetVersion(int version) override {
    stored.push_back(version);
    return Ok();
  }
  // Wraps the step so that its name is recorded before it runs; a failing step therefore shows up
  // in `ran` too. The name is copied because the view may not live as long as the returned
  // function.
  UpdateStep FindStep(std::string_view name) override {
    std::string n(name);
    if (!steps.contains(n)) return {};
    return [this, n] {
      ran.push_back(n);
      return steps[n]();
    };
  }
  // Registers the edge and its function together. To get an edge without a function, push to
  // `edges` directly.
  void Add(int a, int b, UpdateStep step = [] { return Ok(); }) {
    edges.push_back({a, b});
    steps[fmt::format("Updater_{}_{}", a, b)] = std::move(step);
  }

  int from = 1;
  int to = 4;
  std::vector<UpdaterEdge> edges;
  std::map<std::string, UpdateStep> steps;
  std::vector<std::string> ran;
  // One entry for each SetVersion call, so an empty list means that no version was recorded.
  std::vector<int> stored;
};

TEST_F(UpdaterTest, MissingStepStopsAfterTheEarlierSteps) {
  FakeUpdater u;
  u.Add(1, 2);
  u.Add(2, 3);
  // The search sees only edges, so it finds 1-2-3-4 and the gap comes to light when the third step
  // is looked up.
  u.edges.push_back({3, 4});  // an edge without a step
  auto r = Update(u);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ERROR_NO_EDGE_FUNCTION));
  EXPECT_EQ(u.ran, (std::vector<std::string>{"Updater_1_2", "Updater_2_3"}));
  EXPECT_TRUE(u.stored.empty());
  EXPECT_THAT(Logs(), HasSubstr("Cannot find function of Updater_3_4"));
}

TEST_F(UpdaterTest, FailingStepKeepsTheVersion) {
  FakeUpdater u;
  u.Add(1, 2);
  u.Add(2, 3, [] { return Result<void>(Fail("disk full")); });
  u.Add(3, 4);
  auto r = Update(u);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ERROR_UPDATE_EDGE_FAILED));
  // The error's own text stays generic; the step's message, "disk full", is checked in the log
  // below.
  EXPECT_EQ(r.error().Text(), "Update edge failed");
  EXPECT_EQ(u.ran, (std::vector<std::string>{"Updater_1_2", "Updater_2_3"}));
  EXPECT_TRUE(u.stored.empty());
  EXPECT_THAT(Logs(), HasSubstr("Updater_2_3 failed, disk full"));
}

TEST_F(UpdaterTest, ShortestChainIsTaken) {
  FakeUpdater u;
  u.Add(1, 2);
  u.Add(2, 3);
  u.Add(3, 4);
  u.Add(1, 3);
  u.Add(4, 1);  // a cycle back does no harm
  // 1-3-4 takes two steps against three for 1-2-3-4. SetVersion is called once, with 4; the
  // intermediate 3 is never stored.
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(u.ran, (std::vector<std::string>{"Updater_1_3", "Updater_3_4"}));
  EXPECT_EQ(u.stored, (std::vector<int>{4}));
}

TEST_F(UpdaterTest, NoChainNoPath) {
  struct Case {
    int from;
    int to;
  };
  // In order: both versions are known but no edge joins {1,2} to {3,4}; 7 is in no edge; 9 is in
  // no edge; and 4 to 3 has an edge but goes down, so it is not searched.
  for (auto c : {Case{1, 4}, Case{7, 4}, Case{1, 9}, Case{4, 3}}) {
    FakeUpdater u;
    u.from = c.from;
    u.to = c.to;
    u.Add(1, 2);
    u.Add(3, 4);
    u.Add(4, 3);
    auto r = Update(u);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ERROR_NO_PATH)) << c.from << "->" << c.to;
    EXPECT_TRUE(u.ran.empty());
    EXPECT_TRUE(u.stored.empty());
  }
}

// The configuration step again after an interruption.
TEST_F(UpdaterTest, InterruptedAfterRenameFinishesOnTheNextRun) {
  Write("config_version", "2");
  Write("k2", kDeviceKey);  // renamed, but private.key not sealed yet
  Write("private.key", kPlainKey);
  ConfigUpdater u;
  // The rename fails with ENOENT, which is excused because `k2` exists, and the step goes on to
  // seal the key.
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Read("config_version"), "3");
  EXPECT_EQ(crypto::GetPrivateKey().value_or(""), kPlainKey);
}

TEST_F(UpdaterTest, InterruptedAfterSealingDoesNotSealTwice) {
  OldLayout("2");
  ConfigUpdater u;
  // Calling the step directly leaves out SetVersion, which gives the state of a run cut off
  // between the two.
  ASSERT_TRUE(u.Updater_2_3());  // the step ran, the version was not recorded
  const std::string sealed = Read("private.key");
  EXPECT_EQ(Read("config_version"), "2");

  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Read("config_version"), "3");
  // Identical bytes show that the second run left the file alone.
  EXPECT_EQ(Read("private.key"), sealed);
  EXPECT_EQ(crypto::GetPrivateKey().value_or(""), kPlainKey);
  EXPECT_THAT(Logs(), HasSubstr("private.key is already sealed"));
}

TEST_F(UpdaterTest, NoDeviceKeyFileFailsTheStep) {
  Write("config_version", "2");
  Write("private.key", kPlainKey);
  ConfigUpdater u;
  // Neither `key2` nor `k2` exists, so the ENOENT is not excused and the step ends before it
  // touches the signing key.
  auto r = Update(u);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ERROR_UPDATE_EDGE_FAILED));
  EXPECT_EQ(Read("config_version"), "2");
  EXPECT_EQ(Read("private.key"), kPlainKey);
  EXPECT_THAT(Logs(), HasSubstr("Updater_2_3 failed, rename"));
}

TEST_F(UpdaterTest, MissingSigningKeyFailsTheStep) {
  Write("config_version", "2");
  Write("key2", kDeviceKey);
  ConfigUpdater u;
  // The rename has already happened when reading the signing key fails, so the second Update below
  // also goes through the "already renamed" branch.
  auto r = Update(u);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ERROR_UPDATE_EDGE_FAILED));
  EXPECT_EQ(Read("config_version"), "2");
  // The next start, with the key restored, completes.
  Write("private.key", kPlainKey);
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Read("config_version"), "3");
  EXPECT_EQ(crypto::GetPrivateKey().value_or(""), kPlainKey);
}

TEST_F(UpdaterTest, VersionFilesAreWrittenBare) {
  ASSERT_TRUE(WriteVersionFile("config_version", 12));
  // The text must have no line end, since ReadVersionFile would refuse it.
  EXPECT_EQ(Read("config_version"), "12");
  EXPECT_EQ(ReadVersionFile("config_version").value_or(-1), 12);
  // The mask keeps just the permission bits, so the comparison demands exactly 0600.
  EXPECT_EQ(std::filesystem::status(sandbox_.File("config_version")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace orvexa::updater
