#include "lib/utils/files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/utils/testing/temp_dir.h"

namespace orvexa::utils {
namespace {

TEST(Files, WriteFileReplacesWholeWithTheGivenMode) {
  testing::TempDir dir;
  std::string path = dir / "item";
  ::umask(022);
  ASSERT_TRUE(WriteFile(path, std::string("long content\0with nul", 21)));
  ASSERT_TRUE(WriteFile(path, "short"));
  EXPECT_EQ(*ReadFileToBytes(path), "short");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_TRUE(WriteFile(dir / "shared", "x", kWriteWhole, 0644));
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
  EXPECT_EQ(r.error().Text(),
            "Failed to open file '" + path + "' (open " + path + ": no such file or directory)");
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_FALSE(ReadFileToBytes(path));
  EXPECT_FALSE(SetFilePermForCredProvider(path, 0600));
}

TEST(Files, ExistenceChecks) {
  testing::TempDir dir;
  EXPECT_TRUE(IsDirExist(dir.Path()));
  EXPECT_FALSE(IsFileExist(dir / "missing"));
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
  EXPECT_FALSE(ReadFileToJson(dir / "bad.json"));
}

TEST(Files, JoinPath) {
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("a", ""), "a");
}

}  // namespace
}  // namespace orvexa::utils
