#include "lib/nss/agent/nss_service.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "lib/login_manager/errors.h"
#include "lib/nss/agent/testing/etc_fixture.h"
#include "lib/nss/agent/testing/lookup_client.h"
#include "lib/nss/wire/cache_format.h"
#include "lib/utils/files.h"
#include "lib/utils/run_program.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::nss::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using user::context::UserCtx;
using wire::CachedGroup;
using wire::CachedUser;

// Secrets the table and the directory hold, which the file must never carry.
constexpr const char* kTable = R"({"accounts": [
  {"name": "dana", "full_name": "Dana Doe", "enabled": true, "uid": 200001, "groups": ["Users"],
   "directory_user": true, "verifier": "SECRET-VERIFIER", "salt": "SECRET-SALT"},
  {"name": "frank", "full_name": "Frank", "enabled": true, "uid": 200003, "groups": []}
]})";

// Replaces the file as the agent does (rename over it).
void ReplaceFile(const std::string& path, const std::string& text) {
  std::ofstream(path + ".tmp-test00") << text;
  ASSERT_EQ(std::rename((path + ".tmp-test00").c_str(), path.c_str()), 0);
}

// The cache file once `done` holds for it (at most 5 s).
wire::CacheContent CacheWhen(const std::string& path, const std::function<bool(const wire::CacheContent&)>& done) {
  wire::CacheContent last;
  for (int i = 0; i < 500; ++i) {
    auto bytes = utils::ReadFileToBytes(path);
    if (bytes) {
      EXPECT_EQ(bytes->find("SECRET"), std::string::npos);
      auto decoded = wire::DecodeCache(*bytes);
      EXPECT_TRUE(decoded) << decoded.error().Text();
      if (decoded) last = *decoded;
      if (decoded && done(*decoded)) return last;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the cache file never got there";
  return last;
}

TEST(NssService, PublishesTheTableAndServesTheRest) {
  orvexa::testing::TempDir run;
  orvexa::testing::TempDir data;
  testing::EtcFixture etc;
  const std::string table_path = data / "local-accounts.json";
  ReplaceFile(table_path, kTable);

  std::atomic<int> asks{0};
  NssServiceOptions options;
  options.pipe_folder = run.Path();
  options.table_path = table_path;
  options.etc_folder = etc.Path();
  options.publish_delay = 10ms;
  options.config = [](const std::string&) -> Result<std::string> {
    return Fail(MakeError("no such item").WithCause(ErrNotExist));
  };
  auto service = NssService::Start(options, [&](const std::string& name, Duration) -> Result<UserCtx> {
    ++asks;
    if (name != "carol") return Fail(login_manager::ErrorUserForbidden);
    UserCtx u;
    u.UserID = "id-carol";
    u.Username = "carol";
    u.SrpVerifier = "SECRET-VERIFIER";
    u.SrpSalt = "SECRET-SALT";
    return u;
  });
  ASSERT_TRUE(service) << service.error().Text();
  const std::string cache_path = run / "vantorix-nss.cache";
  EXPECT_EQ((*service)->CachePath(), cache_path);

  // At start: the table's directory users, nothing else.
  wire::CacheContent content = CacheWhen(cache_path, [](const auto&) { return true; });
  EXPECT_THAT(content.users,
              ElementsAre(CachedUser{"dana", 200001, 200001, "Dana Doe", "/home/dana", "/bin/bash", -1, {100}}));
  EXPECT_THAT(content.groups, ElementsAre(CachedGroup{"dana", 200001, {}}));
  struct stat st {};
  ASSERT_EQ(::stat(cache_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A name the directory does not know is held by the agent alone, and a
  // user it knows is served but never published.
  auto ghost = testing::LookUp((*service)->SocketPath(), "ghost");
  ASSERT_TRUE(ghost) << ghost.error().Text();
  EXPECT_FALSE(*ghost);
  auto carol = testing::LookUp((*service)->SocketPath(), "carol");
  ASSERT_TRUE(carol) << carol.error().Text();
  ASSERT_TRUE(*carol);
  content = CacheWhen(cache_path, [](const auto&) { return true; });
  EXPECT_EQ(content.users.size(), 1u);
  auto bytes = utils::ReadFileToBytes(cache_path);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(bytes->find("ghost"), std::string::npos) << "the file never holds a name asked for";

  // The account table changes: published again without being asked.
  std::string changed = kTable;
  changed.replace(changed.find(R"("name": "frank")"), 15, R"("name": "frank", "directory_user": true)");
  ReplaceFile(table_path, changed);
  content = CacheWhen(cache_path, [](const auto& c) { return c.users.size() == 2; });
  ASSERT_EQ(content.users.size(), 2u);
  EXPECT_EQ(content.users[1].name, "frank");
  // A published account is answered without the directory.
  const int asked = asks.load();
  auto frank = testing::LookUp((*service)->SocketPath(), "frank");
  ASSERT_TRUE(frank && *frank);
  EXPECT_EQ(asks.load(), asked);

  (*service)->Stop();
  EXPECT_NE(::lstat((*service)->SocketPath().c_str(), &st), 0);  // the socket goes
  EXPECT_EQ(::lstat(cache_path.c_str(), &st), 0);                // the cache stays
}

TEST(NssService, TheToolsTheAgentRunsGetTheModulesOwnVariable) {
  EXPECT_STREQ(utils::kNameServiceCacheOnlyEnv, wire::kCacheOnlyEnv);
}

}  // namespace
}  // namespace orvexa::nss::agent
