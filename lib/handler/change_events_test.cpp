/*
 * Calls the change-event handlers directly on a running conversation over a test connection, then
 * checks which requests were written or whether the connection closed. The accounts are alice, bob
 * and guest, and only alice has a stored record, as u1 at version 7, so both ways of naming a user
 * are exercised. Written messages are awaited before they are read. The tests that loop over cases
 * build a fresh conversation for each one, so that messages or a close cannot leak into the next.
 */
#include "lib/handler/change_events.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/activity/testing/test_connection.h"
#include "lib/handler/testing/test_support.h"

namespace orvexa::handler {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Ctx;
using testing::HandlerEnv;
using testing::Info;

class ChangeEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.WriteTable({{"alice"}, {"bob"}, {"guest"}}, {});
    env_.Store(Ctx(Info("u1", "alice", "s", "v", "Active", "general", 7)));
  }

  // The requests written within a short while, as "idType: id/version ...".
  std::vector<std::string> Requests(std::size_t expect) {
    if (expect > 0) {
      EXPECT_TRUE(run_.Conn().WaitWritten(expect, 3s));
    }
    // The wait above ends once the expected count is reached; this extra pause lets a surplus
    // message show up as well. With an expected count of 0 it is the only wait.
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> out;
    for (const protocol::Message& m : run_.Conn().Messages()) {
      EXPECT_EQ(m.Channel, "user");
      auto req = protocol::Unmarshal<protocol::GetUsers>(m.Data);
      EXPECT_TRUE(req.has_value()) << m.Data;
      if (!req) continue;
      std::string s = req->IDType + ":";
      for (const auto& u : req->Users) s += " " + u.ID + "/" + std::to_string(u.Version);
      out.push_back(s);
    }
    return out;
  }

  HandlerEnv env_;
  // Must stay declared before run_, which is built from it; members are destroyed in reverse
  // order, so run_ goes first.
  websocket::conversation conv_{1s};
  orvexa::testing::RunningConversation run_{conv_};
};

TEST_F(ChangeEventsTest, UserChangeOfAStoredUserAsksByIdentifier) {
  // The name and version in the event differ from the stored ones on purpose: the request must
  // carry the stored version 7, not 99.
  UserChange(env_.MakeDeps(conv_)).Handle(
      R"({"id":"u1","username":"somebody-else","event":"x","meta":"y","version":99})");
  EXPECT_THAT(Requests(1), ElementsAre("ID: u1/7"));
}

TEST_F(ChangeEventsTest, UserChangeOfAnUnstoredUser) {
  struct Case {
    std::string data;
    std::vector<std::string> want;
  };
  // BOB finds the account bob but is sent as the event spelled it, and an empty id still falls
  // through to the name. Guest in any letter case, an unknown name, an id of the wrong type and
  // unparsable data send nothing.
  const Case cases[] = {
      {R"({"id":"u9","username":"bob"})", {"Username: bob/0"}},
      {R"({"id":"u9","username":"BOB"})", {"Username: BOB/0"}},
      {R"({"id":"","username":"bob"})", {"Username: bob/0"}},
      {R"({"id":"u9","username":"nobody"})", {}},
      {R"({"id":"u9","username":"guest"})", {}},
      {R"({"id":"u9","username":"GuEsT"})", {}},
      {R"({"id":5})", {}},
      {"garbage", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    websocket::conversation conv{1s};
    orvexa::testing::RunningConversation run(conv);
    UserChange(env_.MakeDeps(conv)).Handle(c.data);
    if (!c.want.empty()) {
      EXPECT_TRUE(run.Conn().WaitWritten(c.want.size(), 3s));
    }
    std::this_thread::sleep_for(30ms);
    std::vector<std::string> got;
    for (const protocol::Message& m : run.Conn().Messages()) {
      auto req = protocol::Unmarshal<protocol::GetUsers>(m.Data);
      ASSERT_TRUE(req.has_value());
      std::string s = req->IDType + ":";
      for (const auto& u : req->Users) s += " " + u.ID + "/" + std::to_string(u.Version);
      got.push_back(s);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ChangeEventsTest, UserChangeWithAFailingAccountLookupSendsNothing) {
  // Without the table file the account lookup itself fails instead of answering no; with it, bob
  // would be asked for.
  std::remove(env_.TablePath().c_str());
  UserChange(env_.MakeDeps(conv_)).Handle(R"({"id":"u9","username":"bob"})");
  EXPECT_THAT(Requests(0), IsEmpty());
}

TEST_F(ChangeEventsTest, GroupChangeRunsOneRemoteSync) {
  GroupChange(env_.MakeDeps(conv_)).Handle(R"({"event":"anything","meta":"","version":3})");
  // The synchronization asks for stored alice by identifier and for bob by name at version 0;
  // guest is left out.
  EXPECT_THAT(Requests(2), ElementsAre("ID: u1/7", "Username: bob/0"));
  GroupChange(env_.MakeDeps(conv_)).Handle("[1,2]");  // not a group change: nothing
  // Requests returns everything written since the start, so a count that is still 2 shows that the
  // second event added nothing.
  EXPECT_THAT(Requests(2), ::testing::SizeIs(2));
}

TEST_F(ChangeEventsTest, NotifyDeviceFullSyncKeepsTheConnection) {
  NotifyDevice(env_.MakeDeps(conv_)).Handle(R"({"action":"fullsync"})");
  EXPECT_THAT(Requests(2), ElementsAre("ID: u1/7", "Username: bob/0"));
  EXPECT_FALSE(run_.Conn().Closed());
}

TEST_F(ChangeEventsTest, NotifyDeviceActions) {
  struct Case {
    std::string action;
    bool closes;
  };
  // Actions match by exact letter case, so Approve and REMOVE leave the connection open.
  const Case cases[] = {
      {"approve", true}, {"remove", true},  {"Approve", false},
      {"REMOVE", false}, {"other", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    websocket::conversation conv{1s};
    orvexa::testing::RunningConversation run(conv);
    NotifyDevice(env_.MakeDeps(conv)).Handle(R"({"action":")" + c.action + R"("})");
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(run.Conn().Closed(), c.closes);
    EXPECT_TRUE(run.Conn().Written().empty());
  }
}

}  // namespace
}  // namespace orvexa::handler
