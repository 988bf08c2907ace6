#include "lib/nss/agent/cache_publisher.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::nss::agent {
namespace {

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(CachePublisher, ReplacesTheFileWholeOnlyWhenItsBytesChange) {
  orvexa::testing::TempDir dir;
  CachePublisher publisher(dir.Path());
  EXPECT_EQ(publisher.Path(), dir / "vantorix-nss.cache");

  wire::CacheContent content;
  content.users.push_back({"dana", 200001, 200001, "Dana Doe", "/home/dana", "/bin/bash", -1, {100}});
  content.groups.push_back({"dana", 200001, {}});
  const mode_t old_umask = ::umask(077);  // the mode is the file's own, whatever the umask
  auto first = publisher.Publish(content);
  ::umask(old_umask);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(*first);
  const struct stat written = StatOf(publisher.Path());
  EXPECT_TRUE(S_ISREG(written.st_mode));
  EXPECT_EQ(written.st_mode & 07777, 0644u);
  auto bytes = utils::ReadFileToBytes(publisher.Path());
  ASSERT_TRUE(bytes);
  auto decoded = wire::DecodeCache(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(*decoded, content);

  auto same = publisher.Publish(content);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(StatOf(publisher.Path()).st_ino, written.st_ino);

  content.users[0].gecos = "Dana";
  auto changed = publisher.Publish(content);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_NE(StatOf(publisher.Path()).st_ino, written.st_ino);  // renamed over, never written in place
  // Nothing of the replacement is left beside it.
  auto names = SortedFolderNames(dir.Path());
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ::testing::ElementsAre("vantorix-nss.cache"));
}

TEST(CachePublisher, AFailedWriteIsWrittenAgainNextTime) {
  orvexa::testing::TempDir dir;
  const std::string folder = dir / "run";
  CachePublisher publisher(folder);
  wire::CacheContent content;
  EXPECT_FALSE(publisher.Publish(content));
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  auto r = publisher.Publish(content);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace orvexa::nss::agent
