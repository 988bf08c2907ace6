// What one answer writes: each store's rows in one transaction per step,
// the account table replaced once per step, nothing at all for an answer
// that changes nothing; and a stop between two users.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/fd.h"
#include "lib/db/testing/wal_commits.h"
#include "lib/handler/testing/test_support.h"
#include "lib/handler/user.h"

namespace orvexa::handler {
namespace {

using db::testing::WalCommits;
using testing::Account;
using testing::Answer;
using testing::HandlerEnv;
using testing::Info;

// Counts the replacements of one file of a folder: a replacement renames a
// temporary file of its own over it (the kernel would merge the renames'
// arrivals under the one name, but not their departures).
class ReplacementCounter {
 public:
  ReplacementCounter(const std::string& folder, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    EXPECT_TRUE(fd_) << errno;
    EXPECT_GE(::inotify_add_watch(fd_.Get(), folder.c_str(), IN_MOVED_FROM), 0) << errno;
  }
  // The replacements since the last call.
  int Take() {
    int n = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t got; (got = ::read(fd_.Get(), buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0 && std::string_view(e->name).starts_with(name_ + ".tmp-")) ++n;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  }

 private:
  UniqueFd fd_;
  std::string name_;
};

// What the stores, the table and the activity cache took in one step.
struct Writes {
  int verifier = 0;
  int random = 0;
  int activity = 0;
  int table = 0;
  friend bool operator==(const Writes&, const Writes&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Writes& w) {
    return os << "{verifier " << w.verifier << ", random " << w.random << ", activity " << w.activity
              << ", table " << w.table << "}";
  }
};

// Fifty directory users with local accounts of an old full name, and the
// answer that brings them in line.
class UserWrites : public ::testing::Test {
 protected:
  static constexpr int kUsers = 50;

  UserWrites() {
    std::vector<Account> accounts;  // every other one disabled
    for (int i = 0; i < kUsers; ++i) accounts.push_back({Name(i), i % 2 == 0, {"Users"}, "Old name"});
    env_.WriteTable(accounts, {});
    for (int i = 0; i < kUsers; ++i) answer_.Users.push_back(Info("u" + std::to_string(i), Name(i)));
    answer_.IDType = "ID";
    Take();
  }

  static std::string Name(int i) { return "user" + std::to_string(i); }
  std::string Store(const char* file) const { return env_.Sandbox().DataFolder() + "/" + file; }

  // What was written since the last call.
  Writes Take() {
    Writes now{WalCommits(Store("data/verifier.db")), WalCommits(Store("random.db")),
               WalCommits(Store("activity.db")), table_.Take()};
    Writes delta{now.verifier - seen_.verifier, now.random - seen_.random, now.activity - seen_.activity,
                 now.table};
    seen_ = now;
    return delta;
  }

  void Handle(Deps deps) { User(deps).Handle(Answer(answer_)); }

  HandlerEnv env_;
  protocol::UserInfos answer_;
  ReplacementCounter table_{env_.Sandbox().ProgramData(), "local-accounts.json"};
  Writes seen_;
};

struct StepCase {
  std::size_t chunk;
  int steps;
};

class UserWriteSteps : public UserWrites, public ::testing::WithParamInterface<StepCase> {};

TEST_P(UserWriteSteps, AnAnswerIsOneTransactionPerStoreAndOneTablePerStep) {
  Deps deps = env_.MakeDeps();
  deps.chunk_size = GetParam().chunk;
  Handle(deps);
  // Every user's rows are new, every account takes its full name, and each
  // account's taking over is an activity.
  const int steps = GetParam().steps;
  EXPECT_EQ(Take(), (Writes{steps, steps, steps, steps}));
  for (int i = 0; i < kUsers; ++i) EXPECT_EQ(env_.AccountJson(Name(i)).value("full_name", ""), Name(i) + " Doe");
  EXPECT_EQ(env_.StoredUsers().size(), static_cast<std::size_t>(kUsers));
}

INSTANTIATE_TEST_SUITE_P(Chunks, UserWriteSteps, ::testing::Values(StepCase{1000, 1}, StepCase{20, 3}));

TEST_F(UserWrites, AnAnswerThatChangesNothingWritesNothing) {
  Handle(env_.MakeDeps());
  const std::vector<std::string> activities = env_.Activities();
  Take();
  Handle(env_.MakeDeps());
  EXPECT_EQ(Take(), Writes{});
  EXPECT_EQ(env_.Activities(), activities);

  // One user whose full name changed: one row per store, one replacement.
  answer_.Users[3].DisplayName = "Someone Else";
  Handle(env_.MakeDeps());
  EXPECT_EQ(Take(), (Writes{1, 1, 0, 1}));
  EXPECT_EQ(env_.AccountJson(Name(3)).value("full_name", ""), "Someone Else");
}

// An account layer that tells when the answer reaches the nth account change.
class StopAtModify : public user::platform::UserPlatform {
 public:
  StopAtModify(const std::string& path, Context stop, int at) : UserPlatform(path), stop_(stop), at_(at) {}
  Result<void> Modify(const UserCtx& ctx) override {
    if (++seen_ == at_) stop_.Cancel();
    return UserPlatform::Modify(ctx);
  }

 private:
  Context stop_;
  int at_;
  int seen_ = 0;
};

// A stop ends the answer between two users, after the rows of the step it
// fell in; the next answer takes up the rest.
TEST_F(UserWrites, AStopEndsTheAnswerBetweenTwoUsers) {
  Context stop = Context::Background();
  env_.SetLayer(std::make_shared<StopAtModify>(env_.TablePath(), stop, 6));
  Deps deps = env_.MakeDeps();
  deps.chunk_size = 4;
  deps.stop = stop;
  Handle(deps);
  std::vector<std::string> synced;
  for (int i = 0; i < kUsers; ++i) {
    if (env_.AccountJson(Name(i)).value("full_name", "") == Name(i) + " Doe") synced.push_back(Name(i));
  }
  EXPECT_THAT(synced, ::testing::ElementsAre("user0", "user1", "user2", "user3", "user4", "user5"));
  EXPECT_EQ(env_.StoredUsers().size(), 8u) << "the rows of the step the stop fell in are kept";
  EXPECT_EQ(env_.Logins().Calls().size(), static_cast<std::size_t>(kUsers)) << "every sign-in is answered";

  env_.SetLayer(nullptr);
  Handle(env_.MakeDeps());
  for (int i = 0; i < kUsers; ++i) EXPECT_EQ(env_.AccountJson(Name(i)).value("full_name", ""), Name(i) + " Doe");
  EXPECT_EQ(env_.StoredUsers().size(), static_cast<std::size_t>(kUsers));
}

}  // namespace
}  // namespace orvexa::handler
