#include "lib/nss/agent/lookup_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/login_manager/errors.h"
#include "lib/nss/agent/testing/etc_fixture.h"

namespace orvexa::nss::agent {
namespace {

using namespace std::chrono_literals;
using user::context::UserCtx;
using wire::CachedUser;

constexpr const char* kTable = R"({"accounts": [
  {"name": "dana", "full_name": "Dana", "enabled": true, "uid": 300001, "groups": [], "directory_user": true},
  {"name": "frank", "full_name": "Frank", "enabled": true, "uid": 300002, "groups": []}
]})";

UserCtx Record(const std::string& name, std::int64_t uid = 0) {
  UserCtx u;
  u.UserID = "id-" + name;
  u.Username = name;
  u.DisplayName = "Display " + name;
  u.UserStatus = "Active";
  u.SrpVerifier = "SECRET";
  u.UID = uid;
  u.GID = uid;
  return u;
}

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    auto table = user::platform::ParseAccountTable(kTable, "t");
    EXPECT_TRUE(table);
    auto system = std::make_shared<SystemAccountFiles>(etc_.Path());
    auto files = system->Current();
    EXPECT_TRUE(files);
    accounts_ = std::make_shared<const LocalAccounts>(BuildLocalAccounts(&*table, **files, "sudo"));
    ResolverParts parts;
    parts.ask = [this](const std::string& name, Duration timeout) -> Result<UserCtx> {
      asked_.push_back(name);
      EXPECT_EQ(timeout, kWait);
      auto it = directory_.find(name);
      if (it == directory_.end()) return Fail(login_manager::ErrorUserForbidden);
      return it->second;
    };
    parts.rules = std::make_shared<NameRules>(system);
    parts.negatives = negatives_;
    parts.answers = std::make_shared<AnswerCache>(clock_);
    parts.limiter = std::make_shared<RateLimiter>(clock_, RateLimit{1.0, 3});
    parts.ids = std::make_shared<NewUserIds>(system, [this](const std::string& name) -> Result<std::string> {
      EXPECT_EQ(name, "uid_range");
      return uid_range_;
    });
    parts.accounts = [this] { return accounts_; };
    resolver_ = std::make_unique<LookupResolver>(std::move(parts));
  }

  // The whole answer as the server gives it to `peer`: asks the directory
  // when the decision says so and the peer's rate limit lets it.
  std::optional<CachedUser> Resolve(const std::string& name, uid_t peer = 40001) {
    Decision d = resolver_->Decide(name);
    if (!d.ask_directory) return d.answer;
    if (!resolver_->MayAsk(name, peer)) return std::nullopt;
    return resolver_->AskDirectory(name, kWait);
  }

  static constexpr Duration kWait = 700ms;  // what the server gives the ask

  testing::EtcFixture etc_;
  FakeClock clock_;
  std::shared_ptr<NegativeCache> negatives_ = std::make_shared<NegativeCache>(clock_);
  std::shared_ptr<const LocalAccounts> accounts_;
  std::map<std::string, Result<UserCtx>> directory_;
  std::vector<std::string> asked_;
  std::string uid_range_ = "400000-400009";
  std::unique_ptr<LookupResolver> resolver_;
};

TEST_F(ResolverTest, NamesTheDirectoryIsNeverAskedFor) {
  directory_.emplace("frank", Record("frank"));
  const struct {
    const char* name;
    std::optional<std::string> answered;  // the user's name, or unknown
  } cases[] = {
      {"root", std::nullopt},   // /etc/passwd
      {"gdm", std::nullopt},    // the rules
      {"frank", std::nullopt},  // a table account that is not published
      {"FRANK", std::nullopt},  // the same account to the table
      {"dana", "dana"},         // published: answered from the content
  };
  for (const auto& c : cases) {
    auto answer = Resolve(c.name);
    EXPECT_EQ(answer ? std::optional<std::string>(answer->name) : std::nullopt, c.answered) << c.name;
  }
  EXPECT_THAT(asked_, ::testing::IsEmpty());
  EXPECT_EQ(Resolve("dana"), *accounts_->FindUser("dana"));
}

TEST_F(ResolverTest, ARecordIsServedWithTheIdsItsAccountWillGetAndKeptForItsTime) {
  directory_.emplace("carol", Record("carol"));
  directory_.emplace("usable", Record("usable", 5000));
  directory_.emplace("takenuid", Record("takenuid", 1000));  // Alice's uid
  auto carol = Resolve("carol");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->name, "carol");
  EXPECT_GE(carol->uid, 400000u);
  EXPECT_LE(carol->uid, 400009u);
  EXPECT_EQ(carol->gid, carol->uid);
  EXPECT_EQ(carol->gecos, "Display carol");
  EXPECT_EQ(carol->home, "/home/carol");
  EXPECT_EQ(carol->shell, "/bin/bash");
  EXPECT_EQ(carol->expire_days, -1);
  EXPECT_THAT(carol->groups, ::testing::IsEmpty());
  auto usable = Resolve("usable");
  ASSERT_TRUE(usable);
  EXPECT_EQ(usable->uid, 5000u);
  auto taken = Resolve("takenuid");
  ASSERT_TRUE(taken);
  EXPECT_NE(taken->uid, 1000u);

  // Kept: asked once, until its time is over.
  EXPECT_EQ(Resolve("carol"), carol);
  EXPECT_EQ(Resolve("usable"), usable);
  EXPECT_EQ(asked_.size(), 3u);
  // An account of the machine that took a kept uid meanwhile ends its keeping.
  etc_.Write("passwd", std::string(testing::kPasswd) + "other:x:5000:5000::/home/other:/bin/sh\n");
  clock_.Advance(1s);  // a token for the ask
  auto moved = Resolve("usable");
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->uid, 5000u);
  EXPECT_EQ(asked_.size(), 4u);
  clock_.Advance(60s);
  EXPECT_EQ(Resolve("carol"), carol);
  EXPECT_EQ(asked_.size(), 5u);
  EXPECT_FALSE(negatives_->Holds("carol"));
}

TEST_F(ResolverTest, MissesAreHeldAsUnknownForTheirTime) {
  directory_.emplace("slow", Result<UserCtx>(Fail(login_manager::ErrorRequestTimeout)));
  directory_.emplace("broken", Result<UserCtx>(Fail(login_manager::ErrorInternal)));
  directory_.emplace("Carol", Record("carol"));  // the directory's spelling differs
  const struct {
    const char* name;
    Duration held;
  } cases[] = {{"nobody-here", 60s}, {"Carol", 60s}, {"slow", 5s}, {"broken", 5s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked_.clear();
    EXPECT_EQ(Resolve(c.name), std::nullopt);
    EXPECT_EQ(Resolve(c.name), std::nullopt);
    EXPECT_EQ(asked_.size(), 1u);  // the second never reached the directory
    EXPECT_TRUE(negatives_->Holds(c.name));
    clock_.Advance(1s);  // the rate limit's token back
  }
  // The last was held 1 s ago: 5 s more end the short ones, not the others.
  clock_.Advance(5s);
  for (const auto& c : cases) EXPECT_EQ(negatives_->Holds(c.name), c.held == 60s) << c.name;
}

TEST_F(ResolverTest, OverItsPeersRateLimitANameIsUnknownAtOnceAndNotHeld) {
  for (const char* n : {"u1", "u2", "u3", "u4"}) EXPECT_EQ(Resolve(n), std::nullopt);
  EXPECT_THAT(asked_, ::testing::ElementsAre("u1", "u2", "u3"));
  EXPECT_FALSE(negatives_->Holds("u4"));
  directory_.emplace("u4", Record("u4"));
  directory_.emplace("u5", Record("u5"));
  // Root and other users still have their asks.
  EXPECT_TRUE(Resolve("u4", 0));
  EXPECT_TRUE(Resolve("u5", 40002));
  EXPECT_EQ(Resolve("u6", 40001), std::nullopt);
  EXPECT_EQ(asked_.size(), 5u);
  clock_.Advance(1s);
  directory_.emplace("u6", Record("u6"));
  EXPECT_TRUE(Resolve("u6", 40001));
}

TEST_F(ResolverTest, ABadUidRangeItemFallsBackToTheDefaultRange) {
  directory_.emplace("carol", Record("carol"));
  uid_range_ = "10-5";
  auto carol = Resolve("carol");
  ASSERT_TRUE(carol);
  EXPECT_GE(carol->uid, 200000u);
  EXPECT_LE(carol->uid, 2000199999u);
}

TEST_F(ResolverTest, AnAccountMadeMeanwhileIsAnsweredFromTheContent) {
  directory_.emplace("dana", Record("dana"));
  // The directory answered for a name that became an account while it did.
  auto settled = resolver_->Settle("dana", Record("dana"));
  EXPECT_EQ(settled, *accounts_->FindUser("dana"));
  EXPECT_EQ(resolver_->Settle("frank", Record("frank")), std::nullopt);
}

}  // namespace
}  // namespace orvexa::nss::agent
