#include "lib/utils/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "lib/utils/testing/temp_dir.h"

namespace orvexa::utils {
namespace {

TEST(Files, WriteFileReplacesWholeWithTheGivenMode) {
  testing::TempDir dir;
  std::string path = dir / "item";
  ::umask(022);
  // The length is given because a string built from the literal alone would end at the nul: 12 + 1
  // + 8 = 21 bytes. The shorter write that follows must leave none of them.
  ASSERT_TRUE(WriteFile(path, std::string("long content\0with nul", 21)));
  ASSERT_TRUE(WriteFile(path, "short"));
  EXPECT_EQ(*ReadFileToBytes(path), "short");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_TRUE(WriteFile(dir / "shared", "x", 0644));
  ASSERT_EQ(::stat((dir / "shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  ASSERT_TRUE(SetFilePermForCredProvider(dir / "shared", 0600));
  ASSERT_EQ(::stat((dir / "shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(Files, ErrorsNameThePathAndCause) {
  testing::TempDir dir;
  std::string path = dir / "no/such/folder/item";
  auto r = WriteFile(path, "x");
  ASSERT_FALSE(r);
  // What fails is making the temporary file, as its folder does not exist, yet the message names
  // the target.
  EXPECT_EQ(r.error().Text(),
            "Failed to open file '" + path + "' (open " + path + ": no such file or directory)");
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_FALSE(ReadFileToBytes(path));
  EXPECT_FALSE(SetFilePermForCredProvider(path, 0600));
}

// The names in `dir`.
std::set<std::string> Names(const testing::TempDir& dir) {
  // A set, because a directory is listed in no fixed order and the tests compare whole listings.
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    out.insert(e.path().filename().string());
  }
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // No row of the mode table expects 0, so a missing file fails the comparison there.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Files, WriteFileModes) {
  struct Case {
    const char* what;
    mode_t before;  // 0: no file before
    mode_t perm;
    OldMode old_mode;
    mode_t want;
  };
  // In the last two rows the old and the given bits differ, so the result tells which won: 0640
  // before and 0600 given end as 0640 under kKeep, while 0644 before and 0600 given end as 0600
  // under kReplace.
  const Case cases[] = {
      {"new file, exactly perm despite the umask", 0, 0644, OldMode::kKeep, 0644},
      {"new file with kReplace", 0, 0640, OldMode::kReplace, 0640},
      {"replaced file keeps its mode", 0640, 0600, OldMode::kKeep, 0640},
      {"replaced file gets perm", 0644, 0600, OldMode::kReplace, 0600},
  };
  // Under this umask a mode passed to open would lose its group and other bits, 0644 becoming
  // 0600; the rows that want 0644 and 0640 for a new file therefore need the bits set explicitly.
  const mode_t old_umask = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string path = dir / "item";
    if (c.before != 0) {
      ASSERT_TRUE(WriteFile(path, "old"));
      // Sets the starting bits directly, so that they do not depend on the function under test.
      ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    }
    ASSERT_TRUE(WriteFile(path, "new", c.perm, c.old_mode));
    EXPECT_EQ(*ReadFileToBytes(path), "new");
    EXPECT_EQ(ModeOf(path), c.want);
    EXPECT_EQ(Names(dir), std::set<std::string>{"item"});  // no temporary file left
  }
  ::umask(old_umask);
}

// A writer that dies after its temporary file is complete, before the rename
// (the window in which a truncating writer left an empty file): the file keeps
// its old content, and the next write replaces it.
TEST(FilesDeathTest, WriterKilledBeforeRenameLeavesOldContent) {
  // Forked at the statement, so the dying writer works on this test's files.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  const std::string path = dir / "device_signature";
  ASSERT_TRUE(WriteFile(path, "old signature"));
  EXPECT_EXIT(
      {
        WriteOptions crash;
        crash.before_rename = [](const std::string&) -> Result<void> { ::_exit(9); };
        (void)WriteFile(path, "new signature", crash);
      },
      ::testing::ExitedWithCode(9), "");
  EXPECT_EQ(*ReadFileToBytes(path), "old signature");
  // The dead writer's temporary file is all that is left of it.
  auto names = Names(dir);
  ASSERT_EQ(names.size(), 2u);
  names.erase("device_signature");
  EXPECT_TRUE(names.begin()->starts_with("device_signature.tmp-")) << *names.begin();

  ASSERT_TRUE(WriteFile(path, "new signature"));
  EXPECT_EQ(*ReadFileToBytes(path), "new signature");
  // The next start removes what the dead writer left, once it is old
  // enough not to be another writer's.
  EXPECT_EQ(RemoveLeftoverTempFiles(dir.Path()), 0u);
  EXPECT_EQ(RemoveLeftoverTempFiles(dir.Path(), {}, std::chrono::seconds(0)), 1u);
  EXPECT_EQ(Names(dir), std::set<std::string>{"device_signature"});
}

// Only what a replacement leaves goes: "<name>.tmp-" and six letters or
// digits, a regular file, and with a prefix only the names it starts.
TEST(Files, RemoveLeftoverTempFilesTakesOnlyTheReplacementsOwn) {
  testing::TempDir dir;
  for (const char* name : {"tenant.tmp-a1B2c3", "local-accounts.json.tmp-Zz9y8X", "tenant", "tenant.tmp-abc",
                           "tenant.tmp-abcdefg", "tenant.tmp-ab-def", "notes.tmp"}) {
    ASSERT_TRUE(WriteFile(dir / name, "x"));
  }
  std::filesystem::create_directory(dir / "folder.tmp-q1w2e3");
  const std::chrono::seconds any_age(0);
  EXPECT_EQ(RemoveLeftoverTempFiles(dir.Path(), "local-accounts.json", any_age), 1u);
  EXPECT_EQ(RemoveLeftoverTempFiles(dir.Path(), {}, any_age), 1u);
  EXPECT_EQ(Names(dir), (std::set<std::string>{"tenant", "tenant.tmp-abc", "tenant.tmp-abcdefg",
                                               "tenant.tmp-ab-def", "notes.tmp", "folder.tmp-q1w2e3"}));
  EXPECT_EQ(RemoveLeftoverTempFiles(dir / "missing", {}, any_age), 0u);
}

TEST(Files, FailureBeforeRenameKeepsOldContentAndRemovesTemporary) {
  testing::TempDir dir;
  const std::string path = dir / "private.key";
  ASSERT_TRUE(WriteFile(path, "old key"));
  std::string seen;
  WriteOptions fail;
  fail.before_rename = [&](const std::string& tmp) -> Result<void> {
    seen = *ReadFileToBytes(tmp);  // complete before the rename
    return Fail("power cut");
  };
  auto r = WriteFile(path, "new key", fail);
  ASSERT_FALSE(r);
  // The hook's error arrives as it was given, without the path.
  EXPECT_EQ(r.error().Text(), "power cut");
  EXPECT_EQ(seen, "new key");
  EXPECT_EQ(*ReadFileToBytes(path), "old key");
  EXPECT_EQ(Names(dir), std::set<std::string>{"private.key"});

  // A folder in the file's place is not replaced, and nothing is left behind.
  ASSERT_TRUE(std::filesystem::create_directory(dir / "folder"));
  // Refused before a temporary file is made, so the listing below gains only the folder itself.
  r = WriteFile(dir / "folder", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Failed to open file '" + (dir / "folder") + "' (open " +
                                  (dir / "folder") + ": is a directory)");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"folder", "private.key"}));
}

TEST(FileLock, WaitIsBoundedAndNamesTheLockFile) {
  testing::TempDir dir;
  const std::string path = dir / "table.lock";
  // Held by pointer so that the lock can be released in the middle of the test.
  auto holder = std::make_unique<FileLock>();
  ASSERT_TRUE(holder->Lock(path));

  // Both locks live in one process and still conflict, because each object opens the lock file for
  // itself.
  FileLock waiter(std::chrono::milliseconds(150), std::chrono::milliseconds(10));
  const auto start = std::chrono::steady_clock::now();
  auto r = waiter.Lock(path);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrLockTimeout));
  EXPECT_EQ(r.error().Text(), "timed out after 150ms waiting for the lock file '" + path +
                                  "' (another process holds it)");
  // The lower bound is exact, since Lock gives up only at its deadline; the upper one is loose, to
  // allow for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(5));

  // Released: the next try gets it at once.
  holder.reset();
  // An object whose wait timed out can be used again.
  EXPECT_TRUE(waiter.Lock(path));
  FileLock third(std::chrono::milliseconds(0));
  // `waiter` now holds the lock, so a wait of zero fails after its single try.
  EXPECT_TRUE(Is(third.Lock(path), ErrLockTimeout));
}

TEST(Files, ExistenceChecks) {
  testing::TempDir dir;
  EXPECT_TRUE(IsDirExist(dir.Path()));
  EXPECT_FALSE(IsFileExist(dir / "missing"));
  // Empty content still creates the file.
  ASSERT_TRUE(WriteFile(dir / "f", ""));
  EXPECT_TRUE(IsFileExist(dir / "f"));
}

TEST(Files, ReadFileToJson) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "a.json", R"({"k":[1,2]})"));
  auto j = ReadFileToJson(dir / "a.json");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["k"][1], 2);
  ASSERT_TRUE(WriteFile(dir / "bad.json", "{"));
  // The unclosed object must come back as a failed Result and not as an exception.
  EXPECT_FALSE(ReadFileToJson(dir / "bad.json"));
}

TEST(Files, JoinPath) {
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  // The root keeps its only slash, and an empty second piece, as in the next line, adds none.
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("a", ""), "a");
}

}  // namespace
}  // namespace orvexa::utils
