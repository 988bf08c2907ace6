#include "lib/login_manager/login_manager.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/websocket/conversation.h"

namespace orvexa::login_manager {
namespace {

using namespace std::chrono_literals;

// The server end of the conversation: records what is written and closes.
class FakeConn : public websocket::ConnectionInterface {
 public:
  Result<websocket::ReadResult> ReadMessage() override { return Fail("not used"); }
  Result<void> WriteMessage(int, std::string_view data) override {
    std::lock_guard l(mu);
    written.emplace_back(data);
    return Ok();
  }
  Result<void> Close() override {
    ++closed;
    return Ok();
  }
  std::vector<std::string> Written() {
    std::lock_guard l(mu);
    return written;
  }
  std::mutex mu;
  std::vector<std::string> written;
  std::atomic<int> closed{0};
};

class LoginManagerTest : public ::testing::Test {
 protected:
  // Without the flag, Request would return before it queued anything.
  void SetUp() override {
    conv_.Reset();
    conv_.SetConn(conn_);
    flags_.Set(utils::WebsocketConnected);
  }

  // Polls for up to 500 x 10 ms = 5 s. A failed ASSERT here leaves only this helper, not the
  // calling test.
  void WaitPending(std::size_t n) {
    for (int i = 0; i < 500 && manager_.Pending() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(manager_.Pending(), n);
  }

  websocket::conversation conv_{100ms};
  std::shared_ptr<FakeConn> conn_ = std::make_shared<FakeConn>();
  utils::FlagWatcher flags_;
  loginManager manager_{NewConversationLink(conv_, flags_)};
};

UserCtx Record(const std::string& name) {
  UserCtx u;
  u.UserID = "id-" + name;
  u.Username = name;
  u.UserStatus = "Active";
  u.SrpVerifier = "abcd";
  return u;
}

TEST_F(LoginManagerTest, NotConnectedFailsAtOnceAndSendsNothing) {
  flags_.Unset(utils::WebsocketConnected);
  auto start = std::chrono::steady_clock::now();
  auto r = manager_.Request("alice", 5s);
  // Far below the 5 s limit, which shows that the call did not wait at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorRequestTimeout));
  EXPECT_EQ(r.error().Text(), "login request timeout");
  EXPECT_EQ(manager_.Pending(), 0u);
  // Drains the queue first, so that an empty Written means nothing was queued, not merely that it
  // was unsent.
  ASSERT_TRUE(conv_.SendResponse(0ms));
  EXPECT_TRUE(conn_->Written().empty());
  EXPECT_EQ(conn_->closed.load(), 0);
}

TEST_F(LoginManagerTest, OneAnswerWakesBothSpellingsOfOneUser) {
  auto first = std::async(std::launch::async, [&] { return manager_.Request("Alice", 10s); });
  auto second = std::async(std::launch::async, [&] { return manager_.Request("ALICE", 10s); });
  auto other = std::async(std::launch::async, [&] { return manager_.Request("bob", 10s); });
  // The sender takes each request from the one-envelope queue.
  for (int sent = 0; sent < 3;) {
    ASSERT_TRUE(conv_.SendResponse(5s));
    // Counts writes rather than calls, since SendResponse also succeeds when the queue is empty.
    sent = static_cast<int>(conn_->Written().size());
  }
  // Requests register before they send, so three writes already imply three pending entries.
  WaitPending(3);
  std::vector<std::string> written = conn_->Written();
  // The three threads race for the queue, so the order is open. Names go out as the caller spelled
  // them; letter case is ignored only when the answer is matched.
  EXPECT_THAT(written, ::testing::UnorderedElementsAre(
                           R"({"channel":"user","data":{"users":[{"id":"Alice","version":0}],"idType":"Username"}})",
                           R"({"channel":"user","data":{"users":[{"id":"ALICE","version":0}],"idType":"Username"}})",
                           R"({"channel":"user","data":{"users":[{"id":"bob","version":0}],"idType":"Username"}})"));

  manager_.Done(Record("nobody"), false);  // nobody waits for it
  EXPECT_EQ(manager_.Pending(), 3u);

  UserCtx alice = Record("alice");
  manager_.Done(alice, false);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, alice);
  EXPECT_EQ(*b, alice);
  // One Done took both spellings out of the set, 3 - 2 = 1, and bob still waits.
  EXPECT_EQ(manager_.Pending(), 1u);

  // The forbidden flag wins over the record: the caller gets the error although Ctx was filled in.
  manager_.Done(Record("BOB"), true);
  auto c = other.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrorUserForbidden));
  EXPECT_EQ(manager_.Pending(), 0u);
  EXPECT_EQ(conn_->closed.load(), 0);
}

TEST_F(LoginManagerTest, TimeoutClosesTheConnectionOnce) {
  // The empty queue accepts the request, but nobody answers, so the wait itself runs out after 50
  // ms.
  auto r = manager_.Request("carol", 50ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorRequestTimeout));
  EXPECT_EQ(conn_->closed.load(), 1);
  EXPECT_EQ(manager_.Pending(), 0u);
  // A late answer finds nobody.
  manager_.Done(Record("carol"), false);
  EXPECT_EQ(manager_.Pending(), 0u);
  EXPECT_EQ(conn_->closed.load(), 1);
}

TEST_F(LoginManagerTest, LookupIsARequestWhoseTimeoutLeavesTheConnection) {
  auto late = manager_.Lookup("carol", 50ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrorRequestTimeout));
  EXPECT_EQ(manager_.Pending(), 0u);
  EXPECT_EQ(conn_->closed.load(), 0);
  // The unanswered request still leaves on the connection that stays.
  ASSERT_TRUE(conv_.SendResponse(5s));
  EXPECT_THAT(conn_->Written(), ::testing::ElementsAre(::testing::HasSubstr(R"("id":"carol")")));

  struct Case {
    std::string name;
    bool forbidden;
  };
  for (const Case& c : {Case{"dave", false}, Case{"erin", true}}) {
    SCOPED_TRACE(c.name);
    auto asked = std::async(std::launch::async, [&] { return manager_.Lookup(c.name, 10s); });
    WaitPending(1);
    ASSERT_TRUE(conv_.SendResponse(5s));
    EXPECT_EQ(conn_->Written().back(), R"({"channel":"user","data":{"users":[{"id":")" + c.name +
                                           R"(","version":0}],"idType":"Username"}})");
    manager_.Done(Record(c.name), c.forbidden);
    auto r = asked.get();
    if (c.forbidden) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrorUserForbidden));
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, Record(c.name));
    }
    EXPECT_EQ(manager_.Pending(), 0u);
  }
  EXPECT_EQ(conn_->closed.load(), 0);
}

TEST_F(LoginManagerTest, OnlyLookedUpWhileEveryPendingRequestForTheUserIsALookup) {
  EXPECT_FALSE(manager_.OnlyLookedUp("carol"));  // nothing pending
  auto looked = std::async(std::launch::async, [&] { return manager_.Lookup("carol", 10s); });
  auto other = std::async(std::launch::async, [&] { return manager_.Request("dave", 10s); });
  for (std::size_t sent = 0; sent < 2; sent = conn_->Written().size()) ASSERT_TRUE(conv_.SendResponse(5s));
  WaitPending(2);
  EXPECT_TRUE(manager_.OnlyLookedUp("carol"));
  EXPECT_TRUE(manager_.OnlyLookedUp("CAROL"));  // the same account name
  EXPECT_FALSE(manager_.OnlyLookedUp("dave"));

  // Someone signs in as carol meanwhile: the answer serves a sign-in too.
  auto signin = std::async(std::launch::async, [&] { return manager_.Request("Carol", 10s); });
  ASSERT_TRUE(conv_.SendResponse(5s));
  WaitPending(3);
  EXPECT_FALSE(manager_.OnlyLookedUp("carol"));

  manager_.Done(Record("carol"), false);
  manager_.Done(Record("dave"), false);
  EXPECT_TRUE(looked.get() && signin.get() && other.get());
  EXPECT_FALSE(manager_.OnlyLookedUp("carol"));  // answered: nothing pending
}

TEST_F(LoginManagerTest, QueueThatStaysFullIsATimeoutWithoutClosing) {
  // Fill the one-envelope queue; nobody sends it.
  ASSERT_TRUE(conv_.BufferResponse("log", protocol::GetDeviceStatus{}));
  // The request fails at the queue, before the 5 s wait begins. The error is the same as for an
  // unanswered request, but the path that closes the connection is not reached, hence closed stays
  // 0.
  auto r = manager_.Request("dave", 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorRequestTimeout));
  EXPECT_EQ(manager_.Pending(), 0u);
  EXPECT_EQ(conn_->closed.load(), 0);
}

// Reports itself connected, then fails to send with an error other than the conversation's
// ErrorTimeout, which Request maps to ErrorInternal.
class RefusingLink : public ServerLink {
 public:
  bool Connected() override { return true; }
  Result<void> SendUserRequest(const protocol::GetUsers&) override { return Fail("Fail to dump message: x"); }
  void CloseConnection() override { ++closed; }
  int closed = 0;
};

TEST(LoginManagerLinkTest, OtherSendFailuresAreInternal) {
  auto link = std::make_shared<RefusingLink>();
  // A comparison is passed in so that the account layer's is not used; Done never runs here, so it
  // is not called.
  loginManager manager(link, [](const std::string& a, const std::string& b) { return a == b; });
  auto r = manager.Request("erin", 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorInternal));
  EXPECT_EQ(r.error().Text(), "Internal error");
  EXPECT_EQ(manager.Pending(), 0u);
  EXPECT_EQ(link->closed, 0);
}

TEST(LoginManagerInstanceTest, OneInstance) {
  std::vector<ILoginManager*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element, so no lock is needed; the pointers are compared
    // after every join.
    threads.emplace_back([&seen, i] { seen[i] = &LoginManager(); });
  }
  for (auto& t : threads) t.join();
  for (ILoginManager* m : seen) EXPECT_EQ(m, seen[0]);
}

}  // namespace
}  // namespace orvexa::login_manager
