#include "lib/user/platform/account_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::user::platform {
namespace {

using orvexa::testing::TempDir;

// Known and unknown keys are mixed on purpose, at the top level, in an account and in a session,
// so a writer that merely echoed its input would fail the order checks. The account "bob" has
// nothing but a name and shows the defaults.
constexpr const char* kSample = R"({
  "version": 2,
  "accounts": [
    {"name": "Administrator", "full_name": "", "enabled": false, "uid": 500,
     "groups": ["Administrators"]},
    {"groups": ["Users"], "name": "alice", "note": {"x": 1}, "full_name": "Alice Doe",
     "enabled": true, "uid": 1001},
    {"name": "bob"}
  ],
  "groups": {"Helpdesk": ["Administrators"], "Ops": ["Helpdesk"]},
  "sessions": [{"id": 1, "user": "alice", "station": "console"}, {"id": 3, "user": "alice"}],
  "trailer": [1, 2, 3]
})";

Result<void> WriteText(const std::string& path, const std::string& text) {
  return utils::WriteFile(path, text, 0644);
}

// Goes text, table, text, table, text: the first half shows what is read, the second that nothing
// is lost or moved on the way back.
TEST(AccountTableTest, ParsesAndKeepsUnknownKeysInOrder) {
  auto t = ParseAccountTable(kSample, "x");
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_EQ(t->accounts.size(), 3u);
  EXPECT_EQ(t->accounts[1].name, "alice");
  EXPECT_EQ(t->accounts[1].full_name, "Alice Doe");
  EXPECT_EQ(t->accounts[1].uid, 1001u);
  EXPECT_FALSE(t->accounts[0].enabled);
  EXPECT_TRUE(t->accounts[2].enabled);  // the default of an account without the key
  EXPECT_FALSE(t->accounts[2].uid);
  ASSERT_EQ(t->sessions.size(), 2u);
  EXPECT_EQ(t->sessions[1].id, 3);

  std::string text = SerializeAccountTable(*t);
  // ordered_json keeps the keys as they stand in the text; the plain nlohmann::json sorts them and
  // would hide the order being tested.
  auto doc = nlohmann::ordered_json::parse(text);
  // Known keys first, in their fixed order; unknown keys after them, kept.
  std::vector<std::string> top;
  for (auto it = doc.begin(); it != doc.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"accounts", "groups", "sessions", "version", "trailer"}));
  std::vector<std::string> alice;
  for (auto it = doc["accounts"][1].begin(); it != doc["accounts"][1].end(); ++it) {
    alice.push_back(it.key());
  }
  // In the sample this account starts with "groups" and has "note" in the middle, so this order
  // can come only from the writer.
  EXPECT_EQ(alice, (std::vector<std::string>{"name", "full_name", "enabled", "uid", "groups", "note"}));
  EXPECT_EQ(doc["accounts"][1]["note"]["x"], 1);
  EXPECT_EQ(doc["sessions"][0]["station"], "console");
  EXPECT_EQ(doc["trailer"].size(), 3u);
  // A second round changes nothing.
  auto again = ParseAccountTable(text, "x");
  ASSERT_TRUE(again);
  EXPECT_EQ(SerializeAccountTable(*again), text);
}

// The table is written as the JSON library lays out its document (two
// spaces a level, keys in their fixed order), whichever way it is written.
TEST(AccountTableTest, WrittenAsTheJsonLibraryLaysItOut) {
  // The cases cover empty lists, a negative session id, characters that need escapes and large
  // numbers. 9007199254740993 is 2^53 + 1, which a double cannot hold, so an id that passed
  // through floating point would come back changed.
  const char* tables[] = {
      R"({"accounts": [], "groups": {}, "sessions": []})",
      R"({"accounts": [{"name": "a", "groups": []}], "groups": {"G": []},
          "sessions": [{"id": -4, "user": "a"}]})",
      R"({"accounts": [
            {"name": "Zo\u00eb \"Q\" \\ \t\u0001\u001f\u007f", "full_name": "\u65e5\u672c",
             "enabled": false, "uid": 4294967294, "groups": ["Users", "Administrators"]},
            {"name": "bob", "enabled": true, "groups": ["Users"]}],
          "groups": {"Helpdesk": ["Administrators"], "Ops": ["Helpdesk", "x"]},
          "sessions": [{"id": 1, "user": "ALICE"}, {"id": 9007199254740993, "user": "bob"}]})",
      kSample,  // unknown keys: through the library itself
  };
  for (const char* text : tables) {
    auto t = ParseAccountTable(text, "x");
    ASSERT_TRUE(t) << t.error().Text();
    const std::string written = SerializeAccountTable(*t);
    // Parsing the written text and dumping it with an indent of 2 gives the library's own layout;
    // the final newline is added here because dump does not write one.
    EXPECT_EQ(written, nlohmann::ordered_json::parse(written).dump(2) + "\n") << text;
    auto again = ParseAccountTable(written, "x");
    ASSERT_TRUE(again);
    EXPECT_EQ(SerializeAccountTable(*again), written) << text;
  }
  // Text that is not UTF-8 (an overlong form here) is written with a
  // replacement character, and the table stays readable.
  AccountTable odd;
  // The "b" is a string of its own because a hex escape takes every hex digit that follows:
  // "\x80b" would be read as a single escape.
  odd.accounts.push_back({.name = std::string("a\xc0\x80") + "b", .full_name = "", .enabled = true,
                          .uid = 1001, .groups = {}, .extra = {}});
  auto back = ParseAccountTable(SerializeAccountTable(odd), "x");
  ASSERT_TRUE(back) << back.error().Text();
  // Each of the two bad bytes becomes its own U+FFFD (ef bf bd), so the name grows from 4 bytes to
  // 8.
  EXPECT_EQ(back->accounts[0].name, "a\xef\xbf\xbd\xef\xbf\xbd" "b");
}

// Ops and Helpdesk contain each other, so the walk has to stop at groups it has already seen. The
// expected order is the direct group first, then the groups in the order they are reached, each
// once.
TEST(AccountTableTest, GroupsThroughNesting) {
  auto t = ParseAccountTable(R"({"accounts": [{"name": "a", "groups": ["Ops"]}],
    "groups": {"Ops": ["Helpdesk"], "Helpdesk": ["Administrators", "Ops"]}})",
                             "x");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->GroupsOf(t->accounts[0]),
            (std::vector<std::string>{"Ops", "Helpdesk", "Administrators"}));
}

// A view made from a changed copy finds every account where the changed
// table has it, whether the change kept the names (the index is shared) or
// renamed, added, removed or reordered accounts (the index is built again).
TEST(TableViewTest, ChangedCopyFindsWhatTheChangedTableHolds) {
  auto parsed = ParseAccountTable(kSample, "x");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const TableView before(*parsed);
  struct Case {
    const char* name;
    std::function<void(AccountTable&)> change;
  };
  // Removing the first account moves alice from position 1 to 0, and the reorder keeps the same
  // names at other positions. An index shared because the set of names is equal would point at the
  // wrong account in the reorder case.
  const std::vector<Case> cases = {
      {"full name", [](AccountTable& t) { t.accounts[1].full_name = "Alice Smith"; }},
      {"rename", [](AccountTable& t) { t.accounts[1].name = "alicia"; }},
      {"case only", [](AccountTable& t) { t.accounts[1].name = "ALICE"; }},
      {"add",
       [](AccountTable& t) {
         LocalAccount carol;
         carol.name = "carol";
         t.accounts.push_back(carol);
       }},
      {"remove", [](AccountTable& t) { t.accounts.erase(t.accounts.begin()); }},
      {"reorder", [](AccountTable& t) { std::swap(t.accounts[0], t.accounts[2]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so the changes do not add up.
    AccountTable changed = before.Table();
    c.change(changed);
    const TableView after(changed, before);
    // The names are spelt in another case than the table has them, or are present in some cases
    // and absent in others, so both hits and misses are compared.
    for (const char* name : {"administrator", "Alice", "alicia", "BOB", "carol", "nobody"}) {
      const LocalAccount* want = changed.Find(name);
      const LocalAccount* got = after.Find(name);
      ASSERT_EQ(got == nullptr, want == nullptr) << name;
      if (got != nullptr) {
        // The view holds its own copy of the accounts, so the pointers themselves differ; the
        // offsets from the start of each list are what must agree.
        EXPECT_EQ(got - after.Table().accounts.data(), want - changed.accounts.data()) << name;
      }
    }
  }
}

// Every text must be refused as a whole, with an error that carries the path handed in; the path
// need not exist, since it serves the message alone.
TEST(AccountTableTest, CorruptContentNamesTheFile) {
  const char* bad[] = {
      "",
      "not json",
      "[]",
      "{}",                                           // no account list at all
      R"({"accounts": {}})",
      R"({"accounts": [{"full_name": "x"}]})",        // no name
      R"({"accounts": [{"name": 5}]})",
      R"({"accounts": [{"name": "a", "enabled": "yes"}]})",
      R"({"accounts": [{"name": "a", "uid": -1}]})",
      R"({"accounts": [{"name": "a", "uid": 1.5}]})",
      R"({"accounts": [{"name": "a", "groups": "Users"}]})",
      R"({"accounts": [], "groups": {"G": "Administrators"}})",
      R"({"accounts": [], "sessions": [{"user": "a"}]})",
      R"({"accounts": [], "sessions": {}})",
      // Beyond the signed range: it would read as another id.
      R"({"accounts": [], "sessions": [{"id": 9223372036854775808, "user": "a"}]})",
  };
  // Nested deeper than any table: copying or writing it would recurse that deep.
  const std::string deep = R"({"accounts": [], "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The nested text is built at run time and therefore joins the literals in a vector of strings.
  std::vector<std::string> texts(std::begin(bad), std::end(bad));
  texts.push_back(deep);
  for (const std::string& text : texts) {
    auto t = ParseAccountTable(text, "/somewhere/local-accounts.json");
    ASSERT_FALSE(t) << text;
    EXPECT_NE(t.error().Text().find("'/somewhere/local-accounts.json' is corrupt"),
              std::string::npos)
        << t.error().Text();
  }
}

// If a missing file counted as an empty table, the next change would create a file with hardly any
// accounts in it. So Update has to fail before it calls the change, and must not create the file.
TEST(FileAccountStoreTest, MissingFileIsAnErrorNotAnEmptyTable) {
  TempDir dir;
  FileAccountStore store(dir / "local-accounts.json");
  auto t = store.Read();
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Text().find(dir / "local-accounts.json"), std::string::npos);
  EXPECT_TRUE(Is(t.error(), ErrNotExist));
  bool called = false;
  auto r = store.Update([&](AccountTable&) -> Result<bool> {
    called = true;
    return true;
  });
  EXPECT_FALSE(r);
  EXPECT_FALSE(called);
  EXPECT_FALSE(utils::IsFileExist(dir / "local-accounts.json"));
}

TEST(FileAccountStoreTest, UpdateRewritesWholeAndKeepsMode) {
  TempDir dir;
  const std::string path = dir / "local-accounts.json";
  ASSERT_TRUE(WriteText(path, kSample));
  // The mode differs from the 0644 that WriteText asks for, so a rewrite that gave the new file a
  // default mode would be noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  FileAccountStore store(path);
  ASSERT_TRUE(store.Update([](AccountTable& t) -> Result<bool> {
    // "BOB" finds the account "bob", the third in the sample, which is why index 2 is checked
    // below.
    t.Find("BOB")->full_name = "Bob";
    return true;
  }));
  auto text = utils::ReadFileToBytes(path);
  ASSERT_TRUE(text);
  auto doc = nlohmann::json::parse(*text);
  EXPECT_EQ(doc["accounts"][2]["full_name"], "Bob");
  EXPECT_EQ(doc["version"], 2);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(utils::IsFileExist(path + ".lock"));
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
  // The two entries are the table and its lock file, which stays after the change.
  EXPECT_EQ(entries, 2);
}

TEST(FileAccountStoreTest, FailedChangeOrCorruptFileLeavesFileUntouched) {
  TempDir dir;
  const std::string path = dir / "local-accounts.json";
  ASSERT_TRUE(WriteText(path, kSample));
  FileAccountStore store(path);
  auto r = store.Update([](AccountTable& t) -> Result<bool> {
    // The table is emptied before the failure, so the test shows that the store drops the modified
    // table when the change returns an error.
    t.accounts.clear();
    return Fail("refused");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refused");
  EXPECT_EQ(*utils::ReadFileToBytes(path), kSample);

  // The same store has already worked with the good text, so it must notice that the file is
  // different now and not fall back on the table it read before.
  const std::string corrupt = R"({"accounts": [{"name": "alice"}, )";
  ASSERT_TRUE(WriteText(path, corrupt));
  // The change asks for a write, so the file stays as it is only if the parse error stops the
  // update first.
  r = store.Update([](AccountTable&) -> Result<bool> { return true; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(path), std::string::npos);
  EXPECT_EQ(*utils::ReadFileToBytes(path), corrupt);
}

// Each thread adds 10 accounts with names of their own, "u0-0" to "u3-9". If two updates read the
// same table, the later write would drop the other's account and the total would be below 40.
TEST(FileAccountStoreTest, ConcurrentChangesAreNotLost) {
  TempDir dir;
  const std::string path = dir / "local-accounts.json";
  ASSERT_TRUE(WriteText(path, R"({"accounts": []})"));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      FileAccountStore store(path);  // a store of its own: its own lock descriptor
      for (int j = 0; j < kPerThread; ++j) {
        auto r = store.Update([&](AccountTable& t) -> Result<bool> {
          LocalAccount a;
          a.name = "u" + std::to_string(i) + "-" + std::to_string(j);
          t.accounts.push_back(a);
          return true;
        });
        EXPECT_TRUE(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  // A new store has nothing cached, so the count comes from the file.
  auto t = FileAccountStore(path).Read();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->accounts.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// A batch holds its changes: the batch's thread reads them at once, another
// thread and the file see them only at the end, as one replacement; a
// change another program made meanwhile is kept, the held ones applied
// again over it; the batch's renames are found by name.
TEST(FileAccountStoreTest, ABatchWritesItsChangesOnceOverWhatOthersChanged) {
  TempDir dir;
  const std::string path = dir / "local-accounts.json";
  ASSERT_TRUE(WriteText(path, R"({"accounts": [{"name": "alice"}, {"name": "bob"}]})"));
  FileAccountStore store(path);
  const auto set_full_name = [&](const std::string& name, const std::string& full) {
    return store.Update([=](AccountTable& t) -> Result<bool> {
      LocalAccount* a = t.Find(name);
      if (a == nullptr) return Fail("no such account");
      a->full_name = full;
      return true;
    });
  };
  const auto full_name_seen = [&](FileAccountStore& by, const std::string& name) -> std::string {
    auto view = by.Snapshot();
    if (!view) return "<" + view.error().Text() + ">";
    const LocalAccount* a = (*view)->Find(name);
    return a == nullptr ? "<none>" : a->full_name;
  };

  store.BeginBatch();
  ASSERT_TRUE(set_full_name("alice", "Alice Doe"));
  ASSERT_TRUE(store.Update([](AccountTable& t) -> Result<bool> {
    t.Find("bob")->name = "robert";
    return true;
  }));
  EXPECT_EQ(full_name_seen(store, "alice"), "Alice Doe");
  EXPECT_EQ(full_name_seen(store, "robert"), "");
  EXPECT_EQ(full_name_seen(store, "bob"), "<none>");
  std::string other_thread;
  std::thread([&] { other_thread = full_name_seen(store, "alice"); }).join();
  EXPECT_EQ(other_thread, "") << "another thread saw a held change";

  // Another program adds an account meanwhile.
  FileAccountStore other(path);
  ASSERT_TRUE(other.Update([](AccountTable& t) -> Result<bool> {
    LocalAccount a;
    a.name = "zed";
    t.accounts.push_back(a);
    return true;
  }));
  ASSERT_TRUE(set_full_name("alice", "Alice Smith"));
  ASSERT_TRUE(store.EndBatch());

  auto table = FileAccountStore(path).Read();
  ASSERT_TRUE(table);
  std::vector<std::string> names;
  for (const LocalAccount& a : table->accounts) names.push_back(a.name + "=" + a.full_name);
  EXPECT_EQ(names, (std::vector<std::string>{"alice=Alice Smith", "robert=", "zed="}));
}

// Another program holding local-accounts.json.lock: a change gives up after
// the store's bound with an error naming the lock file and leaves the table as
// it was; once the program lets go, the next change goes through.
TEST(FileAccountStoreTest, LockHeldElsewhereFailsWithinTheBoundThenRecovers) {
  TempDir dir;
  const std::string path = dir / "local-accounts.json";
  ASSERT_TRUE(WriteText(path, R"({"accounts": []})"));

  const std::string lock_path = path + ".lock";
  // Through "ready" the child reports that it holds the lock; through "release" the parent keeps
  // it waiting.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The child leaves through _exit, so it does not run the test program's exit handlers. Each side
  // closes the pipe ends it does not use: if the child kept its copy of release[1], its read would
  // never see the end of the pipe.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {  // the other program: holds the lock until told to go
    ::close(ready[0]);
    ::close(release[1]);
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    (void)::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // Blocks until the child has the lock; without this the update could get there first. If the
  // child fails, the pipe closes, read returns 0 and the test stops here.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  FileAccountStore store(path, std::chrono::milliseconds(200));
  auto add = [](AccountTable& t) -> Result<bool> {
    LocalAccount a;
    a.name = "carol";
    t.accounts.push_back(a);
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  auto r = store.Update(add);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), utils::ErrLockTimeout));
  EXPECT_NE(r.error().Text().find("timed out after 200ms waiting for the lock file '" +
                                  lock_path + "'"),
            std::string::npos)
      << r.error().Text();
  // Far above the 200ms bound, so a slow machine does not fail the test, while a wait without a
  // bound still would.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(*utils::ReadFileToBytes(path), R"({"accounts": []})");

  ::close(release[1]);  // the other program ends and its lock goes with it
  int status = 0;
  // The kernel drops the flock when the child's descriptor closes at its exit, so once the child
  // is reaped the lock is free for the next update.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ASSERT_TRUE(store.Update(add));
  auto t = store.Read();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->accounts.size(), 1u);
  EXPECT_EQ(t->accounts[0].name, "carol");
}

}  // namespace
}  // namespace orvexa::user::platform
