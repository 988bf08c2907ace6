#include "lib/ipc/server.h"

#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/utils/testing/temp_dir.h"

namespace orvexa::ipc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Answers {"echo": data} and counts its AfterHandle calls.
class EchoHandler : public IHandler {
 public:
  Response Handle(std::string_view data) override {
    ++handled;
    Json d = data.empty() ? Json(nullptr) : Json::parse(data);
    return Response{true, Json{{"echo", d}}};
  }
  void AfterHandle(const Response&) override { ++after; }
  std::atomic<int> handled{0};
  std::atomic<int> after{0};
};

// A stand-in layer: reverses the bytes and marks them, so a test sees which
// frames went through it.
class ReverseLayer : public IPipe {
 public:
  explicit ReverseLayer(char mark) : mark_(mark) {}
  Result<std::string> Read(std::string_view data) override {
    if (data.empty() || data.front() != mark_) return Fail("bad layer frame");
    return std::string(data.rbegin(), data.rend() - 1);
  }
  Result<std::string> Write(std::string_view data) override {
    std::string out(1, mark_);
    out.append(data.rbegin(), data.rend());
    return out;
  }

 private:
  char mark_;
};

// "auth" with {"ok": true} succeeds and answers one frame; anything else
// answers a failure.
class FakeAuth : public Authenticator {
 public:
  Result<std::string> Handshake(std::string_view auth_data, IChannel& channel) override {
    Json d = Json::parse(auth_data);
    if (!d.value("ok", false)) {
      (void)channel.Write(R"({"success":false})");
      return Fail("refused");
    }
    (void)channel.Write(R"({"success":true})");
    return std::string("session-key");
  }
  Result<std::unique_ptr<IPipe>> NewLayer(const std::string& key) override {
    return std::make_unique<ReverseLayer>(static_cast<char>('0' + layers++));
  }
  int layers = 0;
};

class Client {
 public:
  explicit Client(const std::string& address) {
    auto c = Dial(address);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (c) conn_ = std::move(*c);
    ipc_ = std::make_unique<StringIpc>(*conn_);
    pipe_ = std::make_unique<ChannelPipe>(*ipc_);
  }
  void SendRaw(std::string_view bytes) { ASSERT_TRUE(conn_->Write(bytes)); }
  void Send(std::string_view frame) { ASSERT_TRUE(pipe_->Write(frame)); }
  std::string Recv() {
    auto f = pipe_->Read();
    EXPECT_TRUE(f && f->has_value());
    return f && f->has_value() ? **f : "";
  }
  bool AtEnd() {
    auto f = ipc_->Read();
    return f && !f->has_value();
  }
  void AddLayer(char mark) { pipe_->AddPipe(std::make_unique<ReverseLayer>(mark)); }
  void Shutdown() { ::shutdown(conn_->Fd(), SHUT_WR); }
  void Close() { conn_.reset(); }

 private:
  std::unique_ptr<PipeConn> conn_;
  std::unique_ptr<StringIpc> ipc_;
  std::unique_ptr<ChannelPipe> pipe_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<EchoHandler>();
    router_.AddRoute("echo", Config{false, handler_});
    router_.AddRoute("get_random_key", Config{true, handler_});
    auto s = NewServer(address_, &router_, auth_);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    acceptor_ = std::thread([this] {
      while (server_->Handle()) {
      }
    });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (acceptor_.joinable()) acceptor_.join();
  }

  testing::TempDir dir_;
  std::string address_ = dir_ / "vantorix-service";
  Router router_;
  std::shared_ptr<EchoHandler> handler_;
  std::shared_ptr<FakeAuth> auth_ = std::make_shared<FakeAuth>();
  std::unique_ptr<Server> server_;
  std::thread acceptor_;
};

TEST_F(ServerTest, AnswersBadFramesAndUnknownActions) {
  Client c(address_);
  struct Case {
    const char* frame;
    const char* want;
  } cases[] = {
      {"hello", R"({"success":false,"data":{"code":2,"reason":"invalid request"}})"},
      {"[1,2]", R"({"success":false,"data":{"code":2,"reason":"invalid request"}})"},
      {R"({"action":5})", R"({"success":false,"data":{"code":2,"reason":"invalid request"}})"},
      {"{}", R"({"success":false,"data":{"code":2,"reason":"unknown action"}})"},
      {"", R"({"success":false,"data":{"code":2,"reason":"invalid request"}})"},
      {R"({"action":"Echo"})", R"({"success":false,"data":{"code":2,"reason":"unknown action"}})"},
      {R"({"action":"AUTH"})", R"({"success":false,"data":{"code":2,"reason":"unknown action"}})"},
      {R"({"ACTION":"echo","Data":"<&>"})", R"({"success":true,"data":{"echo":"\u003c\u0026\u003e"}})"},
  };
  for (const Case& k : cases) {
    c.Send(k.frame);
    EXPECT_EQ(c.Recv(), k.want) << "frame: " << k.frame;
  }
  EXPECT_EQ(handler_->handled.load(), 1);
  // AfterHandle runs once the answer is written, so it may trail the read.
  for (int i = 0; i < 100 && handler_->after.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(handler_->after.load(), 1);
}

TEST_F(ServerTest, FramesJoinedSplitAndUnterminated) {
  Client c(address_);
  // Two requests in one write, answered in order.
  c.SendRaw(std::string(R"({"action":"echo","data":1})") + std::string(kDelimiter) +
            R"({"action":"echo","data":2})" + std::string(kDelimiter));
  EXPECT_EQ(c.Recv(), R"({"success":true,"data":{"echo":1}})");
  EXPECT_EQ(c.Recv(), R"({"success":true,"data":{"echo":2}})");
  // One request split across writes, the delimiter too.
  c.SendRaw(R"({"action":"ec)");
  std::this_thread::sleep_for(10ms);
  c.SendRaw(R"(ho","data":3}^^2552)");
  std::this_thread::sleep_for(10ms);
  c.SendRaw("*1814^^");
  EXPECT_EQ(c.Recv(), R"({"success":true,"data":{"echo":3}})");
  // The last bytes before the client closes its end need no delimiter.
  c.SendRaw(R"({"action":"echo","data":4})");
  c.Shutdown();
  EXPECT_EQ(c.Recv(), R"({"success":true,"data":{"echo":4}})");
  EXPECT_TRUE(c.AtEnd());
}

TEST_F(ServerTest, OversizedFrameEndsOnlyThatConnection) {
  Client other(address_);
  {
    Client big(address_);
    // Content and delimiter exactly at the cap: accepted.
    // (an unknown action, so the answer stays small)
    std::string fits = R"({"action":"none","data":")" +
                       std::string(kMaxFrameBuffer - kDelimiter.size() - 27, 'x') + "\"}";
    ASSERT_EQ(fits.size() + kDelimiter.size(), kMaxFrameBuffer);
    big.Send(fits);
    EXPECT_THAT(big.Recv(), HasSubstr("unknown action"));
    // One byte more: the connection ends.
    big.SendRaw(std::string(kMaxFrameBuffer + 1, 'y'));
    EXPECT_TRUE(big.AtEnd());
  }
  other.Send(R"({"action":"echo","data":"still here"})");
  EXPECT_EQ(other.Recv(), R"({"success":true,"data":{"echo":"still here"}})");
}

TEST_F(ServerTest, ProtectedActionsNeedTheHandshake) {
  Client c(address_);
  c.Send(R"({"action":"get_random_key"})");
  EXPECT_EQ(c.Recv(), R"({"success":false,"data":{"code":4,"reason":"action requires"}})");
  EXPECT_EQ(handler_->handled.load(), 0);
  EXPECT_EQ(handler_->after.load(), 0);

  // A failed handshake answers for itself and changes nothing.
  c.Send(R"({"action":"auth","data":{"ok":false}})");
  EXPECT_EQ(c.Recv(), R"({"success":false})");
  c.Send(R"({"action":"get_random_key"})");
  EXPECT_EQ(c.Recv(), R"({"success":false,"data":{"code":4,"reason":"action requires"}})");

  c.Send(R"({"action":"auth","data":{"ok":true}})");
  EXPECT_EQ(c.Recv(), R"({"success":true})");
  c.AddLayer('0');
  c.Send(R"({"action":"get_random_key","data":"k"})");
  EXPECT_EQ(c.Recv(), R"({"success":true,"data":{"echo":"k"}})");

  // A second handshake stacks a second layer: newest outermost on the way out.
  c.Send(R"({"action":"auth","data":{"ok":true}})");
  EXPECT_EQ(c.Recv(), R"({"success":true})");
  c.AddLayer('1');
  c.Send(R"({"action":"echo","data":"two layers"})");
  EXPECT_EQ(c.Recv(), R"({"success":true,"data":{"echo":"two layers"}})");

  // A frame the layers cannot read ends the connection.
  c.SendRaw(std::string("garbage") + std::string(kDelimiter));
  EXPECT_TRUE(c.AtEnd());
}

TEST_F(ServerTest, CloseWaitsForOpenConnections) {
  auto c = std::make_unique<Client>(address_);
  c->Send(R"({"action":"echo","data":0})");
  EXPECT_THAT(c->Recv(), HasSubstr("echo"));
  std::atomic<bool> closed{false};
  std::thread stopper([&] {
    server_->Close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed.load()) << "a connected client holds the stop";
  struct stat st {};
  EXPECT_NE(::stat(address_.c_str(), &st), 0) << "the socket file is gone once closing starts";
  c.reset();
  stopper.join();
  EXPECT_TRUE(closed.load());
}

TEST_F(ServerTest, SocketIsPrivateAndServedOnce) {
  struct stat st {};
  ASSERT_EQ(::stat(address_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto second = NewServer(address_, &router_, auth_);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Text(), HasSubstr("already served"));
}

TEST(Listen, ReplacesAStaleSocketButNotOtherFiles) {
  testing::TempDir dir;
  std::string address = dir / "vantorix-service";
  // A socket file left behind by a process that is gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", address.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  auto l = Listen(address);
  ASSERT_TRUE(l) << l.error().Text();
  (*l)->Close();

  std::string plain = dir / "plain";
  std::FILE* f = std::fopen(plain.c_str(), "w");
  std::fclose(f);
  EXPECT_FALSE(Listen(plain));
}

TEST(IpcThread, ServesUntilCancelledAndStopsWithoutRetry) {
  testing::TempDir dir;
  std::string address = dir / "vantorix-service";
  Router router;
  auto handler = std::make_shared<EchoHandler>();
  router.AddRoute("echo", Config{false, handler});
  Context ctx = Context::Background();
  std::thread t([&] { RunIpcThread(ctx, router, nullptr, address); });
  std::unique_ptr<PipeConn> conn;
  for (int i = 0; i < 200 && !conn; ++i) {
    if (auto c = Dial(address)) conn = std::move(*c);
    else std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(conn);
  StringIpc ipc(*conn);
  ASSERT_TRUE(ipc.Write(R"({"action":"echo","data":"hi"})"));
  auto f = ipc.Read();
  ASSERT_TRUE(f && f->has_value());
  EXPECT_EQ(**f, R"({"success":true,"data":{"echo":"hi"}})");
  conn.reset();
  ctx.Cancel();
  t.join();

  // The name already served elsewhere: the worker gives up at once.
  auto holder = Listen(address);
  ASSERT_TRUE(holder);
  Context ctx2 = Context::Background();
  std::thread t2([&] { RunIpcThread(ctx2, router, nullptr, address); });
  std::this_thread::sleep_for(50ms);
  ctx2.Cancel();
  t2.join();
}

}  // namespace
}  // namespace orvexa::ipc
