// A rename of a user whose processes still run: recorded as pending, kept
// through the prune, done off the message thread once the processes end,
// or at the next synchronization when the wait gave up.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/activity/testing/test_connection.h"
#include "lib/handler/testing/test_support.h"
#include "lib/handler/user.h"

namespace orvexa::handler {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using testing::Answer;
using testing::Ctx;
using testing::HandlerEnv;
using testing::Info;

// The table's accounts, whose user "runs processes" until EndProcesses.
class BusyLayer : public user::platform::UserPlatform {
 public:
  using UserPlatform::UserPlatform;
  Result<void> WaitForNoProcesses(const std::string&, Duration timeout, const Context* stop) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop != nullptr ? stop->Token() : std::stop_token(), timeout, [this] { return !busy_; });
    if (busy_) return Fail(user::ErrProcessesRemain);
    return Ok();
  }
  void EndProcesses() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = true;
};

class PendingRename : public ::testing::Test {
 protected:
  PendingRename() {
    env_.WriteTable({{"dave", true, {"Users"}, "Dave Doe"}}, {"dave"});
    env_.Store(Ctx(Info("u1", "dave")));
    env_.SetLayer(layer_);
  }

  protocol::UserInfos RenamedToDavid(const std::string& status = "Active") {
    protocol::UserInfos infos;
    infos.IDType = "ID";
    infos.Users = {Info("u1", "david", "s1", "v1", status)};
    return infos;
  }
  std::vector<db::PendingRename> Pending() { return env_.Verifiers().PendingRenames().value(); }

  HandlerEnv env_;
  std::shared_ptr<BusyLayer> layer_ = std::make_shared<BusyLayer>(env_.TablePath());
};

// The processes end while the rename waits off the message thread.
TEST_F(PendingRename, WaitsForTheProcessesThenRenames) {
  User handler(env_.MakeDeps());
  handler.Handle(Answer(RenamedToDavid()));
  EXPECT_THAT(env_.AccountNames(), ElementsAre("dave"));
  EXPECT_THAT(env_.SessionUsers(), ::testing::IsEmpty()) << "signed out first";
  EXPECT_THAT(Pending(), ElementsAre(db::PendingRename{"u1", "dave", "david"}));
  EXPECT_THAT(env_.StoredNames(), ElementsAre("david"));

  layer_->EndProcesses();
  handler.WaitForRenames();
  EXPECT_THAT(env_.AccountNames(), ElementsAre("david"));
  EXPECT_THAT(Pending(), ::testing::IsEmpty());
  EXPECT_THAT(env_.Activities(), Contains("user_renamed(dave, david, PC1)"));
}

// The wait gives up: the rename stays pending through the prune and local
// runs (which ask the directory again), the account follows the directory
// under its old name, and the next synchronization renames it.
TEST_F(PendingRename, StaysPendingUntilASynchronizationCanRenameIt) {
  Deps deps = env_.MakeDeps();
  deps.rename_wait = std::chrono::milliseconds(1);
  {
    User handler(deps);
    handler.Handle(Answer(RenamedToDavid("Disabled")));
    handler.WaitForRenames();
  }
  EXPECT_THAT(Pending(), ElementsAre(db::PendingRename{"u1", "dave", "david"}));
  EXPECT_FALSE(env_.Enabled("dave")) << "the disabling waited for the rename";

  websocket::conversation conv(std::chrono::seconds(1));
  orvexa::testing::RunningConversation run(conv);
  // The first local run goes remote for the accounts it never saw, the
  // second for the rename that waits.
  ASSERT_TRUE(SyncUser(true, env_.MakeDeps(conv)));
  ASSERT_TRUE(SyncUser(true, env_.MakeDeps(conv)));
  EXPECT_THAT(env_.StoredNames(), ElementsAre("david")) << "pruned while its account has the old name";
  ASSERT_TRUE(run.Conn().WaitWritten(2, std::chrono::seconds(3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::vector<std::string> requests;
  for (const protocol::Message& m : run.Conn().Messages()) {
    auto req = protocol::Unmarshal<protocol::GetUsers>(m.Data);
    ASSERT_TRUE(req.has_value());
    for (const auto& u : req->Users) requests.push_back(req->IDType + ":" + u.ID);
  }
  // Asked by id; the old name is not taken for an unknown local account.
  EXPECT_THAT(requests, ElementsAre("ID:u1", "ID:u1"));

  // An answer to a sign-in does not sign the user out again.
  protocol::UserInfos by_name = RenamedToDavid("Disabled");
  by_name.IDType = "Username";
  User(deps).Handle(Answer(by_name));
  EXPECT_THAT(Pending(), ElementsAre(db::PendingRename{"u1", "dave", "david"}));

  layer_->EndProcesses();
  User(deps).Handle(Answer(RenamedToDavid("Disabled")));
  EXPECT_THAT(env_.AccountNames(), ElementsAre("david"));
  EXPECT_FALSE(env_.Enabled("david"));
  EXPECT_THAT(Pending(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace orvexa::handler
