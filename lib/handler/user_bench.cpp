// Cost of applying one "user" answer of N directory users (100, 1,000 and
// 10,000), each with a local account, with either account backend, beside
// the floor of the writes the answer needs: one transaction per store that
// holds the answer's rows (and the activities it records), plus one
// replacement of the account table (the table backend's whole file,
// written as the agent writes it) and, for the system backend, the bare
// account tool runs that the changes need; each measured alone in the same
// run. The ratios to the floor are printed at the end. For reference the
// bench also measures the per-user statements, one transaction each
// (bare_sql), which is how answers used to be stored.
//
//   new:     N users the stores do not know; their accounts lack the full
//            name, so every account changes.
//   salt:    N stored users whose salt changed: each is signed out (one
//            activity); the accounts are in line.
//   nothing: the same answer again: nothing changes.
//
// The system backend runs the real account tools on a private copy of the
// account files (a mount namespace of the bench's own, made at start; needs
// root); without it those benchmarks are skipped. Select with
// --benchmark_filter, e.g. '/1000/' or 'system'.
//
// A round of the system backend is dominated by the tools' own time, which
// drifts by a few ms per run with the machine's load and the disk. For its
// ratios, run repetitions interleaved at random, so that the handler and the
// floors meet the same drift; the table then uses each one's median:
//   --benchmark_filter='(system/new|floor/new|bare_tools)/1000/'
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lib/handler/testing/test_support.h"
#include "lib/handler/user.h"
#include "lib/user/linux/system_accounts.h"
#include "lib/user/linux/testing/fake_sessions.h"
#include "lib/user/linux/testing/private_system_root.h"
#include "lib/user/platform/account_table.h"
#include "lib/utils/run_program.h"

namespace orvexa::handler {
namespace {

enum class Case { kNew, kSalt, kNothing };
enum class Backend { kTable, kSystem };

const char* CaseName(Case c) { return c == Case::kNew ? "new" : c == Case::kSalt ? "salt" : "nothing"; }

std::string Name(int i) { return fmt::format("user{:05}", i); }
std::string Id(int i) { return fmt::format("id-{:05}", i); }

protocol::UserInfos AnswerWithSalt(int n, const std::string& salt) {
  protocol::UserInfos infos;
  infos.IDType = "ID";
  for (int i = 0; i < n; ++i) infos.Users.push_back(testing::Info(Id(i), Name(i), salt));
  return infos;
}

// A plain SQLite connection with the driver's busy time-out.
class Sql {
 public:
  explicit Sql(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
    sqlite3_busy_timeout(db_, 5000);
    // The journal and the durability of the agent's stores.
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  }
  ~Sql() { sqlite3_close_v2(db_); }

  void Exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      fmt::print(stderr, "{}: {}\n", sql, sqlite3_errmsg(db_));
      std::abort();
    }
  }

  // One statement, prepared for this call, over one entry in its own
  // transaction: what the stores' runner does for a list of one.
  template <class Bind>
  void InTransaction(const char* sql, Bind bind) {
    sqlite3_stmt* st = Prepare(sql);
    Exec("BEGIN");
    bind(st);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    Exec("COMMIT");
    sqlite3_finalize(st);
  }

  // One statement, prepared once, run for each entry (inside the caller's
  // transaction).
  template <class Entry, class Bind>
  void EachPrepared(const char* sql, const std::vector<Entry>& entries, Bind bind) {
    sqlite3_stmt* st = Prepare(sql);
    for (const Entry& e : entries) {
      bind(st, e);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }

  // A query, prepared for this call, whose rows are read whole.
  template <class Bind>
  int Query(const char* sql, Bind bind) {
    sqlite3_stmt* st = Prepare(sql);
    bind(st);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      }
      ++rows;
    }
    sqlite3_finalize(st);
    return rows;
  }

 private:
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
    return st;
  }
  sqlite3* db_ = nullptr;
};

void Text(sqlite3_stmt* st, int i, const std::string& v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

constexpr const char* kSelectUser =
    "SELECT userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, "
    "user_status, uid, gid, totp_key, privilege, version FROM user_table WHERE userid = ?";
constexpr const char* kListUsers =
    "SELECT userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, "
    "user_status, uid, gid, totp_key, privilege, version FROM user_table";
constexpr const char* kReplaceUser =
    "REPLACE INTO user_table (userid, username, display_name, hash_type, hash_meta, "
    "srp_verifier, srp_salt, user_status, uid, gid, totp_key, privilege, version) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kReplaceRandomUser =
    "REPLACE INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login) "
    "VALUES (?,?,?,?,?,?,COALESCE((SELECT last_login FROM user WHERE userid=?), ?))";
constexpr const char* kInsertActivity =
    "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES (?,?,?,?,?)";

// The values of one directory user's row in each store, as the handler
// binds them, and of its sign-out activity.
void BindRandomUser(sqlite3_stmt* st, const protocol::UserInfo& u) {
  Text(st, 1, u.UserID);
  Text(st, 2, u.Username);
  Text(st, 3, u.DisplayName);
  sqlite3_bind_int(st, 4, 1);
  Text(st, 5, u.HashType);
  Text(st, 6, u.HashMeta);
  Text(st, 7, u.UserID);
  sqlite3_bind_int64(st, 8, 0);
}

void BindVerifierUser(sqlite3_stmt* st, const protocol::UserInfo& u) {
  Text(st, 1, u.UserID);
  Text(st, 2, u.Username);
  Text(st, 3, u.DisplayName);
  Text(st, 4, u.HashType);
  Text(st, 5, u.HashMeta);
  Text(st, 6, u.SrpVerifier);
  Text(st, 7, u.SrpSalt);
  Text(st, 8, u.UserStatus);
  sqlite3_bind_int64(st, 9, u.UID);
  sqlite3_bind_int64(st, 10, u.GID);
  Text(st, 11, u.TOTPKey);
  Text(st, 12, u.Privilege);
  sqlite3_bind_int64(st, 13, u.Version);
}

void BindSignedOut(sqlite3_stmt* st, const protocol::UserInfo& u) {
  sqlite3_bind_int(st, 1, 0);
  Text(st, 2, "2026-01-01 10:00:00.123456789+00:00");
  Text(st, 3, "system");
  Text(st, 4, "user_signed_out");
  Text(st, 5, "[\"" + u.Username + "\",\"PC1\"]");
}

// The three stores' schemas, on files of the bench's own.
struct BareStores {
  explicit BareStores(const std::string& folder)
      : verifier(folder + "/bare-verifier.db"),
        random(folder + "/bare-random.db"),
        activity(folder + "/bare-activity.db") {
    verifier.Exec(
        "CREATE TABLE IF NOT EXISTS user_table (userid TEXT NOT NULL PRIMARY KEY, username TEXT "
        "COLLATE NOCASE NOT NULL UNIQUE, display_name TEXT COLLATE NOCASE NOT NULL, hash_type "
        "TEXT, hash_meta TEXT, srp_verifier TEXT NOT NULL, srp_salt TEXT NOT NULL, user_status "
        "TEXT NOT NULL, uid INTEGER, gid INTEGER, totp_key TEXT, privilege TEXT, version "
        "INTEGER); CREATE INDEX IF NOT EXISTS user_table_userid_idx ON user_table(userid);");
    random.Exec(
        "CREATE TABLE IF NOT EXISTS user (userid TEXT NOT NULL PRIMARY KEY, username TEXT NOT "
        "NULL COLLATE NOCASE UNIQUE, fullname TEXT COLLATE NOCASE, pw_dirty INTEGER NOT NULL, "
        "hash_type TEXT NOT NULL, hash_meta TEXT NOT NULL, last_login INTEGER DEFAULT 0 NOT "
        "NULL); CREATE INDEX IF NOT EXISTS user_name_idx ON user(username, fullname); CREATE "
        "TABLE IF NOT EXISTS random (userid TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL, type "
        "INTEGER NOT NULL, algo TEXT NOT NULL);");
    activity.Exec(
        "CREATE TABLE IF NOT EXISTS activity_cache (id INTEGER PRIMARY KEY AUTOINCREMENT, level "
        "INTEGER NOT NULL, log_time TIMESTAMP NOT NULL, actor TEXT NOT NULL, event TEXT NOT NULL, "
        "display_args JSON NOT NULL)");
  }

  void Clear() {
    verifier.Exec("DELETE FROM user_table");
    random.Exec("DELETE FROM user");
    activity.Exec("DELETE FROM activity_cache");
  }

  // The statements the handler runs for one directory user.
  void Apply(const protocol::UserInfo& u, bool signed_out) {
    verifier.Query(kSelectUser, [&](sqlite3_stmt* st) { Text(st, 1, u.UserID); });
    random.InTransaction(kReplaceRandomUser, [&](sqlite3_stmt* st) { BindRandomUser(st, u); });
    verifier.InTransaction(kReplaceUser, [&](sqlite3_stmt* st) { BindVerifierUser(st, u); });
    if (signed_out) {
      activity.InTransaction(kInsertActivity, [&](sqlite3_stmt* st) { BindSignedOut(st, u); });
    }
  }

  // The floor: the answer's rows in one transaction per store, each
  // statement prepared once.
  void ApplyBatch(const protocol::UserInfos& answer, bool signed_out) {
    Batch(random, kReplaceRandomUser, answer, BindRandomUser);
    Batch(verifier, kReplaceUser, answer, BindVerifierUser);
    if (!signed_out) return;
    Batch(activity, kInsertActivity, answer, BindSignedOut);
  }

  Sql verifier;
  Sql random;
  Sql activity;

 private:
  template <class Bind>
  static void Batch(Sql& db, const char* sql, const protocol::UserInfos& answer, Bind bind) {
    db.Exec("BEGIN");
    db.EachPrepared(sql, answer.Users, bind);
    db.Exec("COMMIT");
  }
};

// The machine's account files with N regular users in "users", enabled.
// Written straight into the private copy of /etc (the bench's fixture), then
// changed only through the backend or the tools.
class SystemFixture {
 public:
  static constexpr int kFirstUid = 2000;

  // `in_line`: the accounts already hold the directory's full names.
  SystemFixture(int n, bool in_line) {
    for (const char* f : kFiles) base_[f] = Read(f);
    std::string passwd = base_["/etc/passwd"];
    std::string group;
    std::string shadow = base_["/etc/shadow"];
    std::string gshadow;
    std::string members;
    for (int i = 0; i < n; ++i) {
      const std::string name = Name(i);
      const int id = kFirstUid + i;
      passwd += fmt::format("{}:x:{}:{}:{}:/home/{}:/bin/sh\n", name, id, id,
                            in_line ? name + " Doe" : "", name);
      shadow += fmt::format("{}:!:20000:0:99999:7:::\n", name);
      group += fmt::format("{}:x:{}:\n", name, id);
      gshadow += fmt::format("{}:!::\n", name);
      members += (i ? "," : "") + name;
    }
    files_["/etc/passwd"] = passwd;
    files_["/etc/shadow"] = shadow;
    files_["/etc/group"] = WithUsers(base_["/etc/group"], "users:x:100:", members) + group;
    files_["/etc/gshadow"] = WithUsers(base_["/etc/gshadow"], "users:*::", members) + gshadow;
  }
  ~SystemFixture() {
    for (const auto& [path, text] : base_) Write(path, text);
  }
  void Reset() {
    for (const auto& [path, text] : files_) Write(path, text);
  }

 private:
  static constexpr const char* kFiles[] = {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"};
  static std::string Read(const std::string& path) {
    auto text = utils::ReadFileToBytes(path);
    if (!text) std::abort();
    return *text;
  }
  static void Write(const std::string& path, const std::string& text) {
    if (!utils::WriteFile(path, text)) std::abort();
  }
  // The file with its "users" line (starting `head`) replaced by one that
  // lists `members`.
  static std::string WithUsers(const std::string& file, const std::string& head,
                               const std::string& members) {
    std::string out;
    std::size_t at = 0;
    while (at < file.size()) {
      std::size_t nl = file.find('\n', at);
      std::string line = file.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? file.size() : nl + 1;
      out += line.rfind(head, 0) == 0 ? head + members : line;
      out += "\n";
    }
    return out;
  }
  std::map<std::string, std::string> base_;
  std::map<std::string, std::string> files_;
};

// The private copy of the machine's account files, entered once at start.
std::unique_ptr<user::linux_accounts::testing::PrivateSystemRoot>& SystemRoot() {
  static std::unique_ptr<user::linux_accounts::testing::PrivateSystemRoot> root;
  return root;
}
std::string& SystemRootProblem() {
  static std::string why;
  return why;
}

// The handler's environment with N local accounts in the chosen backend.
class Bench {
 public:
  // `in_line`: the accounts already hold the directory's full names, so
  // that setting up a case that changes no account changes none either.
  Bench(Backend backend, int n, bool in_line) : n_(n) {
    if (backend == Backend::kTable) {
      std::vector<testing::Account> accounts;
      for (int i = 0; i < n; ++i) {
        accounts.push_back({.name = Name(i), .full_name = in_line ? Name(i) + " Doe" : ""});
      }
      env_.WriteTable(accounts, {});
      table_ = env_.TableText();
    } else {
      system_ = std::make_unique<SystemFixture>(n, in_line);
      system_->Reset();
      env_.SetLayer(std::make_shared<user::linux_accounts::SystemAccounts>(
          user::linux_accounts::SystemAccountsOptions{},
          std::make_shared<user::linux_accounts::testing::FakeSessions>()));
    }
  }

  // The accounts as the fixture made them.
  void ResetAccounts() {
    if (system_) {
      system_->Reset();
    } else if (!utils::WriteFile(env_.TablePath(), table_)) {
      std::abort();
    }
  }

  // Empties the handler's stores and activity cache through connections of
  // the bench's own.
  void ClearStores() {
    const std::string folder = env_.Sandbox().DataFolder();
    Sql(folder + "/data/verifier.db").Exec("DELETE FROM user_table");
    Sql(folder + "/random.db").Exec("DELETE FROM user");
    ClearActivities();
  }
  void ClearActivities() {
    Sql(env_.Sandbox().DataFolder() + "/activity.db").Exec("DELETE FROM activity_cache");
  }
  void Handle(const std::string& answer) { User(env_.MakeDeps()).Handle(answer); }

  testing::HandlerEnv& Env() { return env_; }
  int N() const { return n_; }

 private:
  int n_;
  testing::HandlerEnv env_;
  std::string table_;
  std::unique_ptr<SystemFixture> system_;
};

// Writes out what earlier rounds left dirty, so that no round pays for the
// disk work of another.
void Settle() { ::sync(); }

void PerUser(benchmark::State& state, int n) {
  state.counters["per_user"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void RunHandler(benchmark::State& state, Backend backend, Case c, int n) {
  if (backend == Backend::kSystem && !SystemRoot()) {
    state.SkipWithError(("no private system root: " + SystemRootProblem()).c_str());
    return;
  }
  Bench bench(backend, n, c != Case::kNew);
  if (c != Case::kNew) bench.Handle(testing::Answer(AnswerWithSalt(n, "s0")));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string answer;
    if (c == Case::kNew) {
      bench.ClearStores();
      bench.ResetAccounts();
      answer = testing::Answer(AnswerWithSalt(n, "s1"));
    } else if (c == Case::kSalt) {
      bench.ClearActivities();
      answer = testing::Answer(AnswerWithSalt(n, fmt::format("s{}", ++round)));
    } else {
      answer = testing::Answer(AnswerWithSalt(n, "s0"));
    }
    Settle();
    state.ResumeTiming();
    bench.Handle(answer);
  }
  if (static_cast<int>(bench.Env().StoredUsers().size()) != n) state.SkipWithError("users not stored");
  if (c == Case::kSalt && static_cast<int>(bench.Env().Activities().size()) != n) {
    state.SkipWithError("users not signed out");
  }
  PerUser(state, n);
}

// The next round's answer of a case, the bare stores made ready for it
// (emptied for new users, the activities of the last round dropped).
protocol::UserInfos NextBareAnswer(BareStores& stores, Case c, int n, int& round) {
  if (c == Case::kNew) {
    stores.Clear();
    return AnswerWithSalt(n, "s1");
  }
  if (c == Case::kSalt) {
    stores.activity.Exec("DELETE FROM activity_cache");
    return AnswerWithSalt(n, fmt::format("s{}", ++round));
  }
  return AnswerWithSalt(n, "s0");
}

void RunBareSql(benchmark::State& state, Case c, int n) {
  orvexa::testing::TempDir dir;
  BareStores stores(dir.Path());
  if (c != Case::kNew) {
    for (const protocol::UserInfo& u : AnswerWithSalt(n, "s0").Users) stores.Apply(u, false);
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const protocol::UserInfos answer = NextBareAnswer(stores, c, n, round);
    Settle();
    state.ResumeTiming();
    stores.verifier.Query(kListUsers, [](sqlite3_stmt*) {});
    for (const protocol::UserInfo& u : answer.Users) stores.Apply(u, c == Case::kSalt);
  }
  PerUser(state, n);
}

// The floor of an answer: its rows in one transaction per store, and (for
// the cases that change accounts) one replacement of the account table.
void RunFloor(benchmark::State& state, Case c, int n) {
  orvexa::testing::TempDir dir;
  BareStores stores(dir.Path());
  if (c != Case::kNew) stores.ApplyBatch(AnswerWithSalt(n, "s0"), false);
  user::platform::AccountTable table;
  for (int i = 0; i < n; ++i) {
    user::platform::LocalAccount a;
    a.name = Name(i);
    a.full_name = Name(i) + " Doe";
    a.uid = 1001 + i;
    a.groups = {"Users"};
    table.accounts.push_back(std::move(a));
  }
  const std::string table_path = dir.Path() + "/local-accounts.json";
  if (!utils::WriteFile(table_path, user::platform::SerializeAccountTable(table))) std::abort();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const protocol::UserInfos answer = NextBareAnswer(stores, c, n, round);
    Settle();
    state.ResumeTiming();
    stores.ApplyBatch(answer, c == Case::kSalt);
    if (!utils::WriteFile(table_path, user::platform::SerializeAccountTable(table))) std::abort();
  }
  PerUser(state, n);
}

// The tool run that the "new" case needs of the system backend for user i:
// one usermod for the full name.
void RunUsermod(int i) {
  utils::ProgramRun run;
  run.argv = {"usermod", "--comment", Name(i) + " Doe", "--", Name(i)};
  run.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  auto out = utils::RunProgram(run);
  if (!out || !out->Succeeded()) std::abort();
}

// The tool runs of the "new" case, run alone.
void RunBareTools(benchmark::State& state, int n) {
  if (!SystemRoot()) {
    state.SkipWithError(("no private system root: " + SystemRootProblem()).c_str());
    return;
  }
  SystemFixture fixture(n, false);
  for (auto _ : state) {
    state.PauseTiming();
    fixture.Reset();
    Settle();
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) RunUsermod(i);
  }
  PerUser(state, n);
}

// Keeps every run's times per round and prints, per user, the handler's
// cost beside the bare costs with their ratio: in wall-clock time (what the
// goals are stated in; it holds the waits for the disk) and in CPU time
// (steadier on a busy machine).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // Milliseconds per round (every benchmark here reports in them). With
      // repetitions, the median stands for the benchmark.
      const Times times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = times;
      } else {
        times_[name] = times;
      }
    }
  }

  // Ratio: handler / (floor + bare tools), the floor and the tools being
  // what the answer's writes cost with nothing else around them. The old
  // per-user statements (bare_sql) are shown beside them.
  void PrintRatios(const std::vector<int>& sizes) const {
    std::printf("\nPer user, in ms: wall clock (CPU). Ratio: handler / (floor + bare tools).\n");
    std::printf("%-7s %-8s %6s %18s %18s %18s %18s %14s  %s\n", "backend", "case", "users", "handler",
                "floor", "bare tools", "per-user SQL", "ratio", "goal");
    for (const char* backend : {"table", "system"}) {
      for (Case c : {Case::kNew, Case::kSalt, Case::kNothing}) {
        for (int n : sizes) {
          const bool tools_needed = std::string(backend) == "system" && c == Case::kNew;
          auto handler = Get(fmt::format("handler/{}/{}/{}", backend, CaseName(c), n));
          auto floor = Get(fmt::format("floor/{}/{}", CaseName(c), n));
          auto sql = Get(fmt::format("bare_sql/{}/{}", CaseName(c), n));
          auto tools = tools_needed ? Get(fmt::format("bare_tools/{}", n)) : Times{0, 0};
          if (handler.wall < 0 || floor.wall < 0 || tools.wall < 0) continue;
          const double limit = std::string(backend) == "table" ? 3.0 : 1.2;
          const double wall = handler.wall / (floor.wall + tools.wall);
          const double cpu = handler.cpu / (floor.cpu + tools.cpu);
          const std::string per_user_sql =
              sql.wall < 0 ? std::string("not run") : fmt::format("{:8.3f} ({:7.3f})", sql.wall / n, sql.cpu / n);
          std::printf("%-7s %-8s %6d %8.3f (%7.3f) %8.3f (%7.3f) %8.3f (%7.3f) %18s %5.2f (%5.2f)  <= %.1f %s\n",
                      backend, CaseName(c), n, handler.wall / n, handler.cpu / n, floor.wall / n,
                      floor.cpu / n, tools.wall / n, tools.cpu / n, per_user_sql.c_str(), wall, cpu, limit,
                      wall <= limit ? "met" : "MISSED");
        }
      }
    }
  }

 private:
  struct Times {
    double wall = -1;
    double cpu = -1;
  };
  Times Get(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    auto it = times_.find(name);
    return it == times_.end() ? Times{} : it->second;
  }
  std::map<std::string, Times> times_;
  std::map<std::string, Times> medians_;
};

}  // namespace
}  // namespace orvexa::handler

int main(int argc, char** argv) {
  using namespace orvexa::handler;
  // The namespace belongs to the thread that makes it: made before any
  // other thread starts.
  if (auto root = orvexa::user::linux_accounts::testing::PrivateSystemRoot::Enter(); root) {
    SystemRoot() = std::move(*root);
  } else {
    SystemRootProblem() = root.error().Text();
  }
  const std::vector<int> sizes = {100, 1000, 10000};
  for (int n : sizes) {
    // Fewer rounds for the big answers: one round at 10,000 users takes long.
    const int rounds = n >= 10000 ? 1 : 3;
    for (Backend b : {Backend::kTable, Backend::kSystem}) {
      for (Case c : {Case::kNew, Case::kSalt, Case::kNothing}) {
        std::string name = fmt::format("handler/{}/{}/{}", b == Backend::kTable ? "table" : "system",
                                       CaseName(c), n);
        benchmark::RegisterBenchmark(name.c_str(), [b, c, n](benchmark::State& s) { RunHandler(s, b, c, n); })
            ->Unit(benchmark::kMillisecond)->Iterations(rounds)->UseRealTime();
      }
    }
    for (Case c : {Case::kNew, Case::kSalt, Case::kNothing}) {
      benchmark::RegisterBenchmark(fmt::format("floor/{}/{}", CaseName(c), n).c_str(),
                                   [c, n](benchmark::State& s) { RunFloor(s, c, n); })
          ->Unit(benchmark::kMillisecond)->Iterations(rounds)->UseRealTime();
      benchmark::RegisterBenchmark(fmt::format("bare_sql/{}/{}", CaseName(c), n).c_str(),
                                   [c, n](benchmark::State& s) { RunBareSql(s, c, n); })
          ->Unit(benchmark::kMillisecond)->Iterations(rounds)->UseRealTime();
    }
    benchmark::RegisterBenchmark(fmt::format("bare_tools/{}", n).c_str(),
                                 [n](benchmark::State& s) { RunBareTools(s, n); })
        ->Unit(benchmark::kMillisecond)->Iterations(rounds)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(sizes);
  SystemRoot().reset();
  benchmark::Shutdown();
  return 0;
}
