/*
 * Exercises the probes against real files, Unix sockets and SQLite stores made in temporary
 * folders. The classification table fixes how errors map to states, and the socket tests then
 * reach some of those states through actual connections. The counting tests start without a store,
 * create one through Exec, and end with an input that has to fail, so that "nothing there" and
 * "cannot tell" stay apart.
 */
#include "tools/orvexactl/probes.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ipc/wire/pipe.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/utils/testing/unix_socket.h"

namespace orvexa::ctl {
namespace {

using namespace std::chrono_literals;

TEST(ClassifyAgentError, Table) {
  struct Case {
    Error err;
    AgentState state;
  };
  // The first three cases differ only in errno. The next two reach kNoAnswer by separate routes, a
  // typed cause and the bare text, and the last matches no rule and falls through to kError.
  for (const Case& c : std::vector<Case>{
           {PathError("dial", "/run/s", ENOENT), AgentState::kNoSocket},
           {PathError("dial", "/run/s", EACCES), AgentState::kDenied},
           {PathError("dial", "/run/s", ECONNREFUSED), AgentState::kRefused},
           {Error("read: x").WithCause(ipc::ErrTimedOut), AgentState::kNoAnswer},
           {Error("timed out"), AgentState::kNoAnswer},
           {Error("connection closed"), AgentState::kError}}) {
    EXPECT_EQ(ClassifyAgentError(c.err), c.state) << c.err.Text();
  }
}

// Creates the file or replaces its whole content; the counting test below relies on this to
// overwrite a store with garbage.
void Touch(const std::string& path, const std::string& content = "x") {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(ProbeInstallation, AnyMarkerMakesAnInstallation) {
  testing::TempDir dir;
  EXPECT_EQ(ProbeInstallation(dir / "absent").state, InstallState::kNotInstalled);
  EXPECT_EQ(ProbeInstallation(dir.Path()).state, InstallState::kNotInstalled);
  // A "log" folder is not among the markers, so the data folder still counts as empty of an
  // installation; the device_status file below is what tips it.
  std::filesystem::create_directory(dir / "log");
  EXPECT_EQ(ProbeInstallation(dir.Path()).state, InstallState::kNotInstalled);
  Touch(dir / "device_status", "approved");
  EXPECT_EQ(ProbeInstallation(dir.Path()).state, InstallState::kInstalled);
}

TEST(QueryAgent, NoSocketAndAStaleOne) {
  testing::TempDir dir;
  std::string path = dir / "vantorix-service";
  EXPECT_EQ(QueryAgent(path, 1s).state, AgentState::kNoSocket);

  // A socket file nobody listens on any more.
  ASSERT_TRUE(testing::BindUnix(path, std::nullopt)) << std::strerror(errno);
  // The socket file outlives its descriptor, so lstat succeeds and the refusal comes from the
  // connect. That is what separates kRefused from the kNoSocket seen above.
  AgentProbe stale = QueryAgent(path, 1s);
  EXPECT_EQ(stale.state, AgentState::kRefused) << stale.detail;
  EXPECT_EQ(DescribeAgent(stale, path), "not running (the socket " + path + " refuses connections)");
}

TEST(QueryAgent, AListenerThatNeverAnswersTimesOut) {
  testing::TempDir dir;
  std::string path = dir / "vantorix-service";
  // With a backlog the kernel completes the connect although nothing here accepts it, so the probe
  // gets past connecting and has to give up waiting for the reply.
  UniqueFd listener = testing::BindUnix(path, 4);
  ASSERT_TRUE(listener) << std::strerror(errno);
  auto start = std::chrono::steady_clock::now();
  AgentProbe probe = QueryAgent(path, 200ms);
  EXPECT_EQ(probe.state, AgentState::kNoAnswer) << probe.detail;
  // The bound is far above the 200 ms timeout to allow for a slow machine; it is there to catch a
  // probe that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Opens the store for writing, creating it if needed, and closes it again before the probe under
// test opens its own connection. The ASSERT leaves only this helper, not the calling test.
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

TEST(CountWaitingActivities, CountsTheCacheAndChangesNothing) {
  testing::TempDir dir;
  auto n = CountWaitingActivities(dir.Path());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "activity.db"));  // nothing made

  Exec(dir / "activity.db",
       "CREATE TABLE activity_cache (id INTEGER PRIMARY KEY, level INTEGER); "
       "INSERT INTO activity_cache (level) VALUES (0), (1), (2);");
  // The unchanged write time, checked after the count, shows that reading left the store file
  // alone.
  auto before = std::filesystem::last_write_time(dir / "activity.db");
  n = CountWaitingActivities(dir.Path());
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "activity.db"), before);

  // An existing file that is no database must fail the count and not pass for an empty cache with
  // 0 records.
  Touch(dir / "activity.db", "not a database at all, but long enough to be read as one....");
  EXPECT_FALSE(CountWaitingActivities(dir.Path()));
}

TEST(CountManagedAccounts, DirectoryUsersWithALocalAccount) {
  testing::DataFolderSandbox sandbox;
  std::filesystem::create_directories(sandbox.File("data"));
  // The backend's side of the comparison: "Alice" is capitalised on purpose, and "vantorixaccount"
  // also appears in the store below, so that only its being reserved can keep it out of the count.
  Touch(sandbox.ProgramData() + "/local-accounts.json",
        R"({"accounts": [{"name": "Alice", "uid": 1001}, {"name": "bob", "uid": 1002},
                         {"name": "vantorixaccount", "uid": 990}], "groups": {}, "sessions": []})");
  auto n = CountManagedAccounts(sandbox.DataFolder());
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);  // no verifier store yet

  Exec(sandbox.File("data/verifier.db"),
       "CREATE TABLE user_table (userid TEXT, username TEXT); "
       "INSERT INTO user_table VALUES ('1', 'alice'), ('2', 'carol'), ('3', 'vantorixaccount');");
  n = CountManagedAccounts(sandbox.DataFolder());
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);  // alice (names compare without case); carol has no account

  std::filesystem::remove(sandbox.ProgramData() + "/local-accounts.json");
  // The store still holds directory users here, so the count cannot stop early at 0 and has to ask
  // the backend, which now has no table to read.
  EXPECT_FALSE(CountManagedAccounts(sandbox.DataFolder()));  // an unreadable table is no answer
}

}  // namespace
}  // namespace orvexa::ctl
