#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/utils/testing/temp_dir.h"
#include "lib/websocket/conversation.h"
#include "lib/logger/testing/log_capture.h"
#include "tools/tls_server/pki.h"
#include "tools/tls_server/test_server.h"

namespace orvexa::websocket {
namespace {

using namespace std::chrono_literals;
using logger::testing::LogCapture;
using testing::ServerSession;
using testing::TestCA;
using testing::TestServer;

// --- A connection driven by the test, for the queue and hand-over timing ---

class ScriptedConn final : public ConnectionInterface {
 public:
  // May be called before the run starts: the message stays in the deque until a read takes it.
  void Push(std::string text, int type = TextMessage) {
    std::lock_guard l(mu_);
    incoming_.push_back(ReadResult{type, std::move(text)});
    cv_.notify_all();
  }
  // Holds back the return of WriteMessage, not the recording of its data. Lifting the block wakes
  // a write that is already waiting.
  void BlockWrites(bool block) {
    std::lock_guard l(mu_);
    block_writes_ = block;
    cv_.notify_all();
  }
  // Counts reads that have begun, so a reader blocked on an empty queue is included.
  int ReadCalls() {
    std::lock_guard l(mu_);
    return read_calls_;
  }
  std::vector<std::string> Writes() {
    std::lock_guard l(mu_);
    return writes_;
  }
  // Waits for writes that have begun. With writes blocked, this is how a test knows that the
  // sender is inside WriteMessage.
  bool WaitWrites(std::size_t n, Duration timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return writes_.size() >= n; });
  }
  bool WaitReadCalls(int n, Duration timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return read_calls_ >= n; });
  }

  Result<ReadResult> ReadMessage() override {
    std::unique_lock l(mu_);
    // Counted before the wait, so that WaitReadCalls can see a reader that is still blocked.
    ++read_calls_;
    cv_.notify_all();
    cv_.wait(l, [&] { return closed_ || !incoming_.empty(); });
    // Closing wins over queued messages: what is left in incoming_ is not delivered.
    if (closed_) return Fail(ErrConnectionClosed);
    ReadResult r = std::move(incoming_.front());
    incoming_.pop_front();
    return r;
  }
  Result<void> WriteMessage(int, std::string_view data) override {
    std::unique_lock l(mu_);
    if (closed_) return Fail(ErrConnectionClosed);
    // Recorded before the block and the second look at closed_, so a write that fails because of a
    // close during the block still appears in Writes().
    writes_.emplace_back(data);
    cv_.notify_all();
    cv_.wait(l, [&] { return closed_ || !block_writes_; });
    if (closed_) return Fail(ErrConnectionClosed);
    return Ok();
  }
  // Wakes a blocked read and a blocked write alike, and both then fail with ErrConnectionClosed. A
  // second call changes nothing and succeeds.
  Result<void> Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ReadResult> incoming_;
  std::vector<std::string> writes_;
  int read_calls_ = 0;
  bool block_writes_ = false;
  bool closed_ = false;
};

// Records what BufferResponse tells of one envelope, and how often.
class Fate {
 public:
  // The callback captures this object by pointer, so the Fate must still exist when the outcome is
  // told. Calls are counted apart from the outcome, since a second telling with the same value
  // would otherwise go unnoticed.
  SendDone Done() {
    return [this](SendOutcome outcome) {
      std::lock_guard l(mu_);
      ++calls_;
      outcome_ = outcome;
      cv_.notify_all();
    };
  }
  // The outcome once told; nothing when it was not told within `timeout`.
  std::optional<SendOutcome> Wait(Duration timeout = 2s) {
    std::unique_lock l(mu_);
    // With a timeout of 0s this looks only at the present state, which lets a test assert that an
    // envelope is already settled, or still open.
    cv_.wait_for(l, timeout, [&] { return outcome_.has_value(); });
    return outcome_;
  }
  int Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SendOutcome> outcome_;
  int calls_ = 0;
};

// Runs a conversation on a thread of its own.
class Runner {
 public:
  // done_ is set after Run() returns, so WaitDone reports the end of the run itself.
  explicit Runner(conversation& c) : thread_([&c, this] {
    c.Run();
    done_.set_value();
  }) {}
  // Joins without a time limit: a test that leaves the run going hangs here instead of failing.
  ~Runner() {
    if (thread_.joinable()) thread_.join();
  }
  bool WaitDone(Duration timeout) {
    return future_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::promise<void> done_;
  std::future<void> future_ = done_.get_future();
  // Declared last, because members are initialized in order of declaration and the thread uses
  // done_ as soon as it starts.
  std::thread thread_;
};

// --- Against the real TLS server ---

class ConversationTest : public ::testing::Test {
 protected:
  // Issues a server certificate from the test CA, starts the server, dials it and arms the
  // conversation; routes and run are left to the test. FailuresEndTheRun calls this again after
  // TearDown, so it has to work on a fixture that was used before.
  void SetUp() override {
    // Proxy settings of the machine must not decide how the test server is reached.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
    std::string ca_file = dir_ / "ca.pem";
    ASSERT_TRUE(testing::WriteTextFile(ca_file, ca_.CertPem()));
    TestCA::Issued issued = ca_.IssueServer({"localhost"}, {"127.0.0.1"});
    testing::ServerOptions options;
    options.cert_pem = issued.cert_pem;
    options.key_pem = issued.key_pem;
    server_ = std::make_unique<TestServer>(options);
    DialOptions opts;
    opts.extra_ca_file = ca_file;
    // Static, so that the slow RSA key generation happens once per process and not for every
    // connection.
    static const testing::RsaTestKey key = testing::MakeRsaKey();
    auto conn = GetConnection("uuid-1", "acme", server_->Domain(), key.pkcs1_base64, opts);
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = *conn;
    session_ = server_->WaitSession(5000ms);
    ASSERT_TRUE(session_);
    conv_.Reset();
    conv_.SetConn(conn_);
  }
  void TearDown() override {
    // conn_ is null when SetUp stopped at a failed assertion before the dial succeeded.
    if (conn_) (void)conn_->Close();  // teardown: nothing left to check
    session_.reset();
    server_.reset();
  }

  orvexa::testing::TempDir dir_;
  TestCA ca_{"conversation"};
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<ConnectionInterface> conn_;
  std::shared_ptr<ServerSession> session_;
  conversation conv_;
};

TEST_F(ConversationTest, RoutesMasksAndSends) {
  LogCapture log("lib_websocket");
  std::promise<std::string> got_user;
  MessageRoute route = NewMessageRoute();
  route.AddRoute(protocol::kChannelUser, [&](const std::string& d) { got_user.set_value(d); });
  conv_.SetRouteMap(route);
  Runner run(conv_);

  const std::string user_data =
      R"({"users":[{"id":"u1","username":"alice","hashType":"argon2id","hashMeta":"m=65536",)"
      R"("srpVerifier":"abc123verifier","srpSalt":"5a1tvalue","totpKey":"JBSWY3DPEHPK3PXP",)"
      R"("uid":5, "version":2}], "idType":"ID"})";
  ASSERT_TRUE(session_->SendText(R"({"channel":"user","data":)" + user_data + "}"));
  auto f = got_user.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), user_data);  // the handler gets the data exactly as sent

  protocol::SystemStatus status{1700000000, 512110190592, 123456789012, true, "192.168.1.20"};
  ASSERT_TRUE(conv_.BufferResponse(protocol::kChannelSystemStatus, status));
  const std::string want =
      R"({"channel":"systemStatus","data":{"uptime":1700000000,"storageTotal":512110190592,)"
      R"("storageUsage":123456789012,"diskEncrypted":true,"primaryIp":"192.168.1.20"}})";
  EXPECT_EQ(session_->Receive(5000ms), want);

  ASSERT_TRUE(conv_.Close());
  ASSERT_TRUE(run.WaitDone(5s));

  EXPECT_TRUE(log.Contains(
      R"(<<< [user] {"notFound":[],"forbidden":[],"users":[{"id":"u1","username":"alice",)"
      R"("displayName":"","hashType":"******","hashMeta":"******","srpVerifier":"******",)"
      R"("srpSalt":"******","userStatus":"","uid":5,"gid":0,"totpKey":"******","privilege":"",)"
      R"("version":2}],"idType":"ID"})"))
      << log.Text();
  for (const char* secret : {"abc123verifier", "5a1tvalue", "JBSWY3DPEHPK3PXP", "argon2id",
                             "m=65536"}) {
    EXPECT_FALSE(log.Contains(secret)) << secret;
  }
  EXPECT_TRUE(log.Contains("Handle message 'user' start"));
  EXPECT_TRUE(log.Contains("Handle message 'user' done"));
  EXPECT_TRUE(log.Contains(R"(>>> [systemStatus] {"uptime":1700000000,)"));
  EXPECT_TRUE(log.Contains("use of closed network connection"));
  EXPECT_TRUE(log.Contains("readConn thread done"));
  EXPECT_TRUE(log.Contains("handle message thread done"));
  EXPECT_TRUE(log.Contains("send response thread done"));
}

// A handler of answers about users gets the answer as the conversation
// parsed it for the log line, and never the text to parse again.
TEST_F(ConversationTest, AUserAnswerIsParsedOnce) {
  struct Users final : UserAnswerHandler {
    std::promise<protocol::UserInfos> got;
    std::atomic<int> texts{0};
    void Handle(const std::string&) override { ++texts; }
    void HandleUsers(protocol::UserInfos infos) override { got.set_value(std::move(infos)); }
  };
  LogCapture log("lib_websocket");
  auto users = std::make_shared<Users>();
  MessageRoute route = NewMessageRoute();
  route.AddRoute(protocol::kChannelUser, users);
  conv_.SetRouteMap(route);
  Runner run(conv_);
  ASSERT_TRUE(session_->SendText(
      R"({"channel":"user","data":{"users":[{"id":"u1","username":"alice","srpSalt":"5a1t"}],"idType":"ID"}})"));
  auto f = users->got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  protocol::UserInfos infos = f.get();
  ASSERT_EQ(infos.Users.size(), 1u);
  EXPECT_EQ(infos.Users[0].SrpSalt, "5a1t") << "the handler got the log's masked copy";
  EXPECT_EQ(infos.IDType, "ID");
  EXPECT_EQ(users->texts, 0);
  // An answer that does not parse goes to the handler as text (which tells why).
  ASSERT_TRUE(session_->SendText(R"({"channel":"user","data":{"users":7}})"));
  for (int i = 0; i < 500 && users->texts == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(conv_.Close());
  ASSERT_TRUE(run.WaitDone(5s));
  EXPECT_EQ(users->texts, 1);
  EXPECT_FALSE(log.Contains("5a1t"));
}

// Gives each kind of failure its own connection and checks four things: the run ends, the log
// names the cause without quoting the payload, the server sees the connection close, and later
// envelopes are dropped.
TEST_F(ConversationTest, FailuresEndTheRun) {
  struct Case {
    std::string name;
    std::function<void(ServerSession&)> act;
    std::string want_log;
  };
  // Byte positions count from 1. In "{not json" the third byte is the "o". The text cut inside the
  // key is 52 bytes long, so its error at byte 53 lies just past the end.
  std::vector<Case> cases = {
      {"binary", [](ServerSession& s) { s.SendBinary(R"({"channel":"user","data":{}})"); },
       "Fail to get text message"},
      {"unknown channel",
       [](ServerSession& s) { s.SendText(R"({"channel":"nope","data":{"a":1}})"); },
       "Message from unknown channel: nope"},
      {"not json", [](ServerSession& s) { s.SendText("{not json"); },
       "Fail to load message json: syntax error at byte 3"},
      // The parser's own message would quote the sealed key.
      {"cut in a secret",
       [](ServerSession& s) { s.SendText(R"({"channel":"deviceMetaKey","data":{"key":"S3CRETMARK)"); },
       "Fail to load message json: syntax error at byte 53"},
      {"nested too deep",
       [](ServerSession& s) {
         // The text before the brackets is 25 bytes long and opens one level, the outer object.
         // The 128th bracket would be level 129, and it stands at byte 25 + 128 = 153, so parsing
         // stops there and not after 100000 levels.
         s.SendText(R"({"channel":"user","data":)" + std::string(100000, '[') + "S3CRETMARK");
       },
       "Fail to load message json: nesting deeper than 128 levels at byte 153"},
      {"server gone", [](ServerSession& s) { s.Close(); }, "readConn thread done"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The test framework has already called SetUp for the first case.
    if (i > 0) SetUp();  // a fresh connection for every case
    LogCapture log("lib_websocket");
    conv_.SetRouteMap(NewMessageRoute());
    Runner run(conv_);
    c.act(*session_);
    // The server stays silent afterwards: the run still ends at once.
    EXPECT_TRUE(run.WaitDone(3s)) << c.name;
    EXPECT_TRUE(log.Contains(c.want_log)) << c.name << "\n" << log.Text();
    // Searches for only the start of the marker, so that a shortened quote of the payload is found
    // too.
    EXPECT_FALSE(log.Contains("S3CR")) << c.name;
    EXPECT_TRUE(session_->WaitClosed(3000ms)) << c.name;
    // A run that ended drops what is queued afterwards, with success.
    Fate late;
    ASSERT_TRUE(conv_.BufferResponse("user", protocol::GetUsers{}, late.Done())) << c.name;
    // Waiting 0s shows that the callback ran before BufferResponse returned.
    EXPECT_EQ(late.Wait(0s), SendOutcome::kDropped) << c.name;
    EXPECT_TRUE(conv_.BufferResponse("user", protocol::GetUsers{}));
    EXPECT_FALSE(session_->Receive(50ms));
    // Leaves conn_ set, so the framework's own TearDown after the last case closes that connection
    // a second time.
    TearDown();
  }
}

// Close is called on the thread that runs the handler. It must not wait there for the run to end,
// since the run cannot end before the handler returns.
TEST_F(ConversationTest, CloseFromAHandlerEndsTheRunPromptly) {
  MessageRoute route = NewMessageRoute();
  route.AddRoute("notifyDevice", [&](const std::string&) {
    (void)conv_.Close();  // the test times how soon the run ends
  });
  conv_.SetRouteMap(route);
  Runner run(conv_);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_->SendText(R"({"channel":"notifyDevice","data":{"action":"approve"}})"));
  EXPECT_TRUE(run.WaitDone(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(session_->WaitClosed(3000ms));
}

TEST_F(ConversationTest, SendResponseWithoutARun) {
  // The reboot-needed report writes its queued envelopes on its own thread.
  ASSERT_TRUE(conv_.BufferResponse("deviceStatus", protocol::GetDeviceStatus{}));
  // With no run there is no sender thread, so this call writes the queued envelope on the test's
  // thread.
  ASSERT_TRUE(conv_.SendResponse());
  EXPECT_EQ(session_->Receive(5000ms), R"({"channel":"deviceStatus","data":{}})");
  // Nothing queued: nothing written.
  EXPECT_TRUE(conv_.SendResponse(50ms));
  EXPECT_FALSE(session_->Receive(50ms));
}

// --- Queue and hand-over timing ---

TEST(ConversationQueue, HandlerHoldsUpTheReader) {
  auto conn = std::make_shared<ScriptedConn>();
  conversation conv;
  conv.Reset();
  conv.SetConn(conn);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> handled{0};
  MessageRoute route = NewMessageRoute();
  route.AddRoute("command", [&](const std::string&) {
    // Only the first message blocks. The count also keeps entered from being set twice, which
    // would throw.
    if (handled++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  conv.SetRouteMap(route);
  Runner run(conv);
  for (int i = 0; i < 3; ++i) conn->Push(R"({"channel":"command","data":{}})");
  entered.get_future().wait();
  // The reader took the second message and waits to hand it over; the
  // third stays unread.
  EXPECT_TRUE(conn->WaitReadCalls(2, 2s));
  // Gives a reader that reads ahead time to show itself by a third call.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(conn->ReadCalls(), 2);
  release.set_value();
  // Three calls fetch the three messages, and the fourth waits on the empty queue.
  EXPECT_TRUE(conn->WaitReadCalls(4, 2s));
  // The fourth read can begin before the last handler call has counted itself, so this polls for
  // up to 200 x 10ms = 2s.
  for (int i = 0; i < 200 && handled.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handled.load(), 3);
  (void)conv.Close();  // ends the run; its checks are done
  EXPECT_TRUE(run.WaitDone(2s));
}

// A handler that waits on the run's context (a download, say) is released
// when the connection closes under it, as it does when the service stops.
TEST(ConversationQueue, ClosedConnectionReleasesAHandlerWaitingOnTheRun) {
  conversation unarmed;
  // Before the first Reset the context is already done, so a wait on it would not block.
  EXPECT_TRUE(unarmed.RunContext().Done());

  auto conn = std::make_shared<ScriptedConn>();
  conversation conv;
  conv.Reset();
  conv.SetConn(conn);
  std::promise<bool> released;
  MessageRoute route = NewMessageRoute();
  route.AddRoute("deviceUpgrade", [&](const std::string&) {
    // True stands for a cancelled context. The test allows only 2s for the result, so the 30s
    // running out cannot be taken for a release.
    released.set_value(conv.RunContext().WaitFor(30s));
  });
  conv.SetRouteMap(route);
  Runner run(conv);
  conn->Push(R"({"channel":"deviceUpgrade","data":{}})");
  // The reader begins its second read only after handing over the first message, so the close
  // below finds the handler already in possession of it.
  EXPECT_TRUE(conn->WaitReadCalls(2, 2s));
  EXPECT_FALSE(conv.RunContext().Done());
  (void)conn->Close();  // ends the run
  auto f = released.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(run.WaitDone(2s));

  // A new run has a fresh context; replacing it cancels the old one.
  conv.Reset();
  // This copy stays tied to the run it came from, so it sees the cancel when the second Reset puts
  // a new context in its place.
  Context first = conv.RunContext();
  EXPECT_FALSE(first.Done());
  conv.Reset();
  EXPECT_TRUE(first.Done());
  EXPECT_FALSE(conv.RunContext().Done());
}

TEST(ConversationQueue, OneEnvelopeQueueWithStuckSender) {
  auto conn = std::make_shared<ScriptedConn>();
  conn->BlockWrites(true);
  // The argument is how long BufferResponse waits for room in the queue before it gives up.
  conversation conv(200ms);
  conv.Reset();
  conv.SetConn(conn);
  conv.SetRouteMap(NewMessageRoute());
  Runner run(conv);

  // The sender takes the first envelope and is stuck writing it.
  Fate first;
  ASSERT_TRUE(conv.BufferResponse("deviceMetaKey", protocol::GetDeviceMetaKey{}, first.Done()));
  ASSERT_TRUE(conn->WaitWrites(1, 2s));
  // The next one fits the queue at once; the one after that times out.
  auto t0 = std::chrono::steady_clock::now();
  Fate second;
  ASSERT_TRUE(conv.BufferResponse("deviceStatus", protocol::GetDeviceStatus{}, second.Done()));
  // The bound lies below the 200ms queue limit, so passing it shows that the envelope did not wait
  // for that limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
  auto t1 = std::chrono::steady_clock::now();
  Fate third;
  Result<void> third_queued = conv.BufferResponse("user", protocol::GetUsers{}, third.Done());
  auto waited = std::chrono::steady_clock::now() - t1;
  ASSERT_FALSE(third_queued);
  EXPECT_TRUE(Is(third_queued.error(), ErrorTimeout));
  EXPECT_EQ(third_queued.error().Text(), "websocket timeout");
  // Allows 10ms of slack below the 200ms limit for timer inaccuracy.
  EXPECT_GE(waited, 190ms);
  // A refused envelope is reported through its callback as well as through the returned error, and
  // before BufferResponse returns.
  EXPECT_EQ(third.Wait(0s), SendOutcome::kDropped);
  // Neither of the first two is settled while the write hangs.
  EXPECT_FALSE(first.Wait(0s));
  EXPECT_FALSE(second.Wait(0s));

  conn->BlockWrites(false);
  // Once released, the sender finishes the first write and takes the second envelope from the
  // queue. The refused third one must not follow, hence the final count of two.
  EXPECT_TRUE(conn->WaitWrites(2, 2s));
  EXPECT_EQ(conn->Writes()[1], R"({"channel":"deviceStatus","data":{}})");
  EXPECT_EQ(first.Wait(), SendOutcome::kWritten);
  EXPECT_EQ(second.Wait(), SendOutcome::kWritten);
  (void)conv.Close();  // ends the run; its checks are done
  EXPECT_TRUE(run.WaitDone(2s));
  EXPECT_EQ(conn->Writes().size(), 2u);
}

// An envelope still queued when the run ends is never written, and whoever
// queued it learns so at once, not at the next Reset; so does the one whose
// write failed. Each is told exactly once.
TEST(ConversationQueue, EnvelopesLeftWhenTheRunEndsAreToldDropped) {
  auto conn = std::make_shared<ScriptedConn>();
  conn->BlockWrites(true);
  conversation conv(200ms);
  conv.Reset();
  conv.SetConn(conn);
  conv.SetRouteMap(NewMessageRoute());
  Runner run(conv);

  Fate writing;
  Fate queued;
  ASSERT_TRUE(conv.BufferResponse("systemStatus", protocol::SystemStatus{}, writing.Done()));
  ASSERT_TRUE(conn->WaitWrites(1, 2s));
  ASSERT_TRUE(conv.BufferResponse("log", std::vector<protocol::ActivityMessage>{}, queued.Done()));
  (void)conn->Close();  // ends the run
  // The close makes the blocked write fail, so the run ends with one envelope in the sender's
  // hands and another still in the queue.
  ASSERT_TRUE(run.WaitDone(2s));
  EXPECT_EQ(writing.Wait(0s), SendOutcome::kDropped);
  EXPECT_EQ(queued.Wait(0s), SendOutcome::kDropped);

  conv.Reset();
  // Reset also drops queued envelopes, so this would show 2 if those left by the ended run were
  // told again.
  EXPECT_EQ(writing.Calls(), 1);
  EXPECT_EQ(queued.Calls(), 1);
  // The single entry is the blocked write: it was recorded on entry, although its outcome is
  // kDropped.
  EXPECT_EQ(conn->Writes().size(), 1u);
}

// With no run to empty it, the queue is full after one envelope, so the second call waits out its
// 100ms and fails while the first stays unsettled.
TEST(ConversationQueue, WithoutSenderFirstQueuesThenTimeOut) {
  conversation conv(100ms);
  conv.Reset();
  Fate first;
  ASSERT_TRUE(conv.BufferResponse("deviceStatus", protocol::GetDeviceStatus{}, first.Done()));
  Result<void> second = conv.BufferResponse("deviceStatus", protocol::GetDeviceStatus{});
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrorTimeout));
  EXPECT_FALSE(first.Wait(0s));

  // Reset drops what was queued, and says so.
  conv.Reset();
  EXPECT_EQ(first.Wait(0s), SendOutcome::kDropped);
  auto conn = std::make_shared<ScriptedConn>();
  conv.SetConn(conn);
  // The envelope was dropped before the connection was set, so this finds nothing to write and
  // still succeeds.
  EXPECT_TRUE(conv.SendResponse(50ms));
  EXPECT_TRUE(conn->Writes().empty());
}

// Covers use before any Reset: queuing succeeds but reports the envelope as dropped, and sending,
// closing and running all return without a connection.
TEST(ConversationQueue, NeverArmedConversation) {
  conversation conv(100ms);
  Fate fate;
  EXPECT_TRUE(conv.BufferResponse("user", protocol::GetUsers{}, fate.Done()));
  EXPECT_EQ(fate.Wait(0s), SendOutcome::kDropped);
  EXPECT_TRUE(conv.SendResponse());
  EXPECT_TRUE(conv.Close());
  conv.Run();  // returns at once
}

TEST(ConversationQueue, UnwritableDataIsADumpFailure) {
  conversation conv(100ms);
  conv.Reset();
  Result<void> r = conv.BufferResponse("log", protocol::Message{"x", "{not json"});
  ASSERT_FALSE(r);
  // rfind with start position 0 can match only at the beginning, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(r.error().Text().rfind("Fail to dump message: ", 0), 0u) << r.error().Text();
}

TEST(ConversationQueue, RouteTableSwappedDuringRun) {
  auto conn = std::make_shared<ScriptedConn>();
  conversation conv;
  conv.Reset();
  conv.SetConn(conn);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto record = [&](std::string who) {
    // who is copied because the handler outlives the call to record that made it. The other
    // captures are locals of the test and live longer than the run.
    return [&, who](const std::string& data) {
      std::lock_guard l(mu);
      seen.push_back(who + ":" + data);
      cv.notify_all();
    };
  };
  MessageRoute first = NewMessageRoute();
  first.AddRoute("deviceStatus", record("first"));
  conv.SetRouteMap(first);
  Runner run(conv);
  conn->Push(R"({"channel":"deviceStatus","data":{"status":"staged"}})");
  {
    // Waits until the first message is handled before the tables are swapped; otherwise either
    // table might have served it.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 2s, [&] { return seen.size() == 1; }));
  }
  MessageRoute second = NewMessageRoute();
  second.AddRoute("deviceStatus", record("second"));
  // Replaces the table under a running conversation, with no Reset, and the next message must
  // already go to the new handler.
  conv.SetRouteMap(second);
  conn->Push(R"({"channel":"deviceStatus","data":{"status":"approved"}})");
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 2s, [&] { return seen.size() == 2; }));
  }
  EXPECT_EQ(seen[0], R"(first:{"status":"staged"})");
  EXPECT_EQ(seen[1], R"(second:{"status":"approved"})");
  (void)conv.Close();  // ends the run; its checks are done
  EXPECT_TRUE(run.WaitDone(2s));
}

TEST(MessageRoute, ExactCaseSensitiveLookup) {
  MessageRoute r = NewMessageRoute();
  r.AddRoute("user", [](const std::string&) {});
  EXPECT_TRUE(r.Route("user"));
  EXPECT_FALSE(r.Route("User"));
  EXPECT_FALSE(r.Route("users"));
  // A null handler is not stored: the lookup stays empty and the size remains 1.
  r.AddRoute("error", std::shared_ptr<MessageHandlerInterface>());
  EXPECT_FALSE(r.Route("error"));
  EXPECT_EQ(r.Size(), 1u);
}

TEST(Conversation, OneInstance) { EXPECT_EQ(&Conversation(), &Conversation()); }

TEST(FilterOutSensitive, MasksSecrets) {
  struct Case {
    protocol::Message msg;
    std::string want;
  };
  // One user as the log shows it with all other fields at their defaults. Since a mask does not
  // depend on the value it hides, the same text serves users with secrets and users without.
  const std::string empty_user =
      R"({"id":"","username":"","displayName":"","hashType":"******","hashMeta":"******",)"
      R"("srpVerifier":"******","srpSalt":"******","userStatus":"","uid":0,"gid":0,)"
      R"("totpKey":"******","privilege":"","version":0})";
  // A user payload that cannot be parsed yields only the prefix, so its raw text never reaches the
  // log, and deviceMetaKey data is left out altogether. Data of deviceStatus passes through
  // unchanged, inner spaces included.
  std::vector<Case> cases = {
      {{"user", R"({"users":[{"srpVerifier":"v1","totpKey":"t1"},{"hashType":"h","srpSalt":"s"}],"notFound":["x"]})"},
       R"([user] {"notFound":["x"],"forbidden":[],"users":[)" + empty_user + "," + empty_user +
           R"(],"idType":""})"},
      // Empty secret fields are masked as well.
      {{"user", R"({"users":[{}]})"},
       R"([user] {"notFound":[],"forbidden":[],"users":[)" + empty_user + R"(],"idType":""})"},
      {{"user", R"({"users":null,"notFound":["u-1"],"idType":"ID"})"},
       R"([user] {"notFound":["u-1"],"forbidden":[],"users":[],"idType":"ID"})"},
      {{"user", "null"}, R"([user] {"notFound":[],"forbidden":[],"users":[],"idType":""})"},
      // Not a UserInfos: the prefix alone.
      {{"user", R"({"users":[{"srpVerifier":5}]})"}, "[user] "},
      {{"user", R"({"users":[{"srpVerifier":"v1"})"}, "[user] "},
      {{"user", R"(["srpVerifier"])"}, "[user] "},
      {{"user", ""}, "[user] "},
      {{"deviceMetaKey", R"({"key":"c2VhbGVk"})"}, "[deviceMetaKey] "},
      {{"deviceStatus", R"({ "status" : "staged" })"}, R"([deviceStatus] { "status" : "staged" })"},
      {{"error", ""}, "[error] "},
      // A channel that differs only in letter case is masked the same way.
      {{"User", R"({"users":[{"srpVerifier":"v1"}]})"},
       R"([User] {"notFound":[],"forbidden":[],"users":[)" + empty_user + R"(],"idType":""})"},
      {{"DeviceMetaKey", R"({"key":"c2VhbGVk"})"}, "[DeviceMetaKey] "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filterOutSensitive(c.msg), c.want) << c.msg.Channel << " " << c.msg.Data;
  }
}

}  // namespace
}  // namespace orvexa::websocket
