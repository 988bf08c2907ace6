#include "lib/ipc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ipc/wire/testing/peer_process.h"
#include "lib/logger/testing/log_capture.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/utils/testing/unix_socket.h"

namespace orvexa::ipc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using orvexa::testing::PeerIds;
using orvexa::testing::PeerProcess;
using SteadyClock = std::chrono::steady_clock;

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
  Result<SignedIn> Handshake(std::string_view auth_data, IChannel& channel, const PeerCredentials&) override {
    Json d = Json::parse(auth_data);
    if (!d.value("ok", false)) {
      (void)channel.Write(R"({"success":false})");
      return Fail("refused");
    }
    (void)channel.Write(R"({"success":true})");
    return SignedIn{.key = "session-key", .username = d.value("username", "")};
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
    if (server_) (void)server_->Close();  // teardown: nothing left to check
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

// A request that cannot be read is logged with the parse error's kind and
// place and the frame's size, never with the frame's bytes: a broken sign-in
// request may carry a password proof or a key.
TEST_F(ServerTest, UnreadableRequestsAreLoggedWithoutTheirBytes) {
  logger::testing::LogCapture log("lib_ipc");
  Client c(address_);
  const std::string marker = "S3CRET-MARKER";
  for (const std::string& frame : {
           R"({"action":"auth","data":{"username":")" + marker,
           R"({"action":{"x":")" + marker + R"("}})",
           R"({"action":")" + marker + R"(",})",
           marker + R"(":1})",
       }) {
    c.Send(frame);
    EXPECT_EQ(c.Recv(), R"({"success":false,"data":{"code":2,"reason":"invalid request"}})") << frame.size();
  }
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("Fail to parse request ("));
  EXPECT_EQ(text.find(marker), std::string::npos) << "a frame's bytes reached the log";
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
    (void)server_->Close();  // the test watches when Close returns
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

TEST_F(ServerTest, SocketIsOpenToEveryUserAndServedOnce) {
  struct stat st {};
  ASSERT_EQ(::stat(address_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666);
  auto second = NewServer(address_, &router_, auth_);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Text(), HasSubstr("already served"));
}

TEST(Listen, ReplacesAStaleSocketButNotOtherFiles) {
  testing::TempDir dir;
  std::string address = dir / "vantorix-service";
  // A socket file left behind by a process that is gone.
  ASSERT_TRUE(testing::BindUnix(address, std::nullopt)) << std::strerror(errno);
  auto l = Listen(address);
  ASSERT_TRUE(l) << l.error().Text();
  (void)(*l)->Close();  // only frees the address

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

// Makes every read of `fd` give up after `d`, so that a test never waits for
// ever on an answer that does not come.
void BoundReads(int fd, std::chrono::milliseconds d) {
  timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Sends one frame and returns the answer frame; "" when none came. Tries
// again for up to 3 s while the socket file is away or a listener that is
// replaced drops the connection.
std::string Ask(const std::string& address, std::string_view frame) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  do {
    if (auto conn = Dial(address)) {
      BoundReads((*conn)->Fd(), 3000ms);
      StringIpc ipc(**conn);
      if (ipc.Write(frame)) {
        auto f = ipc.Read();
        if (f && f->has_value()) return **f;
      }
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return "";
}

constexpr const char* kEchoHi = R"({"action":"echo","data":"hi"})";
constexpr const char* kEchoedHi = R"({"success":true,"data":{"echo":"hi"}})";

// A server with its accept loop, for tests that need options of their own.
class RunningServer {
 public:
  RunningServer(const std::string& address, const Router& router, ServerOptions options,
                std::shared_ptr<Authenticator> auth = nullptr) {
    auto s = NewServer(address, &router, std::move(auth), std::move(options));
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    if (!s) return;
    server_ = std::move(*s);
    acceptor_ = std::thread([this] {
      while (server_->Handle()) {
      }
    });
  }
  ~RunningServer() { Stop(); }
  void Stop() {
    if (server_) (void)server_->Close();  // teardown: nothing left to check
    if (acceptor_.joinable()) acceptor_.join();
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread acceptor_;
};

// Runs `stop` on a thread and reports whether it finished within `d`; a stop
// that hangs is released by `unblock` so that the test itself ends.
bool StopsWithin(std::chrono::milliseconds d, const std::function<void()>& stop,
                 const std::function<void()>& unblock) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    stop();
    done = true;
  });
  for (auto waited = 0ms; waited < d && !done; waited += 10ms) std::this_thread::sleep_for(10ms);
  bool in_time = done;
  unblock();
  t.join();
  return in_time;
}

// Answers with more bytes than the socket buffers hold.
class BigAnswerHandler : public IHandler {
 public:
  Response Handle(std::string_view) override { return Response{true, Json(std::string(4 << 20, 'x'))}; }
  void AfterHandle(const Response&) override { ++after; }
  std::atomic<int> after{0};
};

TEST(ServerWrites, AClientThatStopsReadingReleasesItsHandlerAndTheStop) {
  testing::TempDir dir;
  std::string address = dir / "vantorix-service";
  auto handler = std::make_shared<BigAnswerHandler>();
  Router router;
  router.AddRoute("big", Config{false, handler});
  ServerOptions options;
  options.listen.write_timeout = 200ms;
  RunningServer server(address, router, options);

  auto c = Dial(address);
  ASSERT_TRUE(c);
  StringIpc ipc(**c);
  ASSERT_TRUE(ipc.Write(R"({"action":"big"})"));  // and never reads
  // Making and encoding the 4 MiB answer takes seconds on a loaded machine
  // or under a sanitizer; the wait ends as soon as AfterHandle ran.
  for (int i = 0; i < 3000 && handler->after.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handler->after.load(), 1) << "the write gave up and AfterHandle ran";
  EXPECT_TRUE(StopsWithin(3000ms, [&] { server.Stop(); }, [&] { c->reset(); }))
      << "the stop does not wait for the client that stopped reading";
}

TEST(ServerThreads, AConnectionWhoseThreadCannotStartIsClosedAndTheNextIsServed) {
  testing::TempDir dir;
  std::string address = dir / "vantorix-service";
  auto handler = std::make_shared<EchoHandler>();
  Router router;
  router.AddRoute("echo", Config{false, handler});
  std::atomic<int> starts{0};
  ServerOptions options;
  options.start_thread = [&](std::function<void()> work) {
    if (starts++ == 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "no thread");
    }
    std::thread(std::move(work)).detach();
  };
  RunningServer server(address, router, options);

  auto turned_away = Dial(address);
  ASSERT_TRUE(turned_away);
  BoundReads((*turned_away)->Fd(), 3000ms);
  char buf[8];
  auto n = (*turned_away)->Read(buf, sizeof(buf));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0u) << "the connection without a thread is closed";

  EXPECT_EQ(Ask(address, kEchoHi), kEchoedHi);
  EXPECT_EQ(starts.load(), 2);
  EXPECT_TRUE(StopsWithin(3000ms, [&] { server.Stop(); }, [] {}))
      << "the turned-away connection left no count in the wait group";
}

// Whether the server closes `fd` within `within`, without having sent a byte.
bool ClosedWithoutAWord(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Holds every free descriptor until Release.
class DescriptorHog {
 public:
  ~DescriptorHog() { Release(); }
  // Takes every free descriptor, and those that the server's threads give
  // back shortly after (the end of the last connection).
  bool Fill() {
    bool full = TakeAll();
    std::this_thread::sleep_for(100ms);
    return TakeAll() && full;
  }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  bool TakeAll() {
    int fd;
    while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) fds_.push_back(fd);
    return errno == EMFILE;
  }

  std::vector<int> fds_;
};

std::thread StartIpcThread(const Context& ctx, const Router& router, const std::string& address,
                           const ServerOptions& options) {
  return std::thread([&ctx, &router, address, options] {
    RunIpcThread(ctx, router, nullptr, address, options);
  });
}

// The undefined-behaviour sanitizer checks a dynamic type that it meets for
// the first time by writing the object to a pipe, which takes two free
// descriptors. So what the worker and its connections do while descriptors
// are exhausted is done once before: a failing creation with its log line,
// and a whole served connection.
void MeetTheWorkersTypes(const std::string& dir, const Router& router) {
  std::string plain = dir + "/plain";
  std::fclose(std::fopen(plain.c_str(), "w"));
  (void)Listen(plain);
  Context failing = Context::Background();
  std::thread worker = StartIpcThread(failing, router, plain, ServerOptions{});
  std::this_thread::sleep_for(200ms);  // the worker tries once and ends
  failing.Cancel();
  worker.join();
  std::remove(plain.c_str());

  Context serving = Context::Background();
  worker = StartIpcThread(serving, router, dir + "/warm", ServerOptions{});
  (void)Ask(dir + "/warm", kEchoHi);
  serving.Cancel();
  worker.join();  // after every connection thread is done
}

// The IPC worker while the process runs out of descriptors; "" when all went
// as it should, else what went wrong.
std::string ServeThroughDescriptorExhaustion() {
  testing::TempDir dir;
  const std::string address = dir / "vantorix-service";
  Router router;
  router.AddRoute("echo", Config{false, std::make_shared<EchoHandler>()});
  MeetTheWorkersTypes(dir.Path(), router);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return "setrlimit failed";
  DescriptorHog hog;

  // Creation without descriptors is tried again until they are back.
  if (!hog.Fill()) return "descriptors not exhausted";
  Context ctx = Context::Background();
  ServerOptions options;
  options.create_retry = 20ms;
  std::thread worker = StartIpcThread(ctx, router, address, options);
  // Every way out stops the worker (and gives the descriptors back first).
  std::shared_ptr<void> stop(nullptr, [&](void*) {
    hog.Release();
    ctx.Cancel();
    worker.join();
  });
  std::this_thread::sleep_for(100ms);
  bool served_early = ::access(address.c_str(), F_OK) == 0;
  hog.Release();
  if (served_early) return "a socket file appeared without descriptors";
  if (Ask(address, kEchoHi) != kEchoedHi) return "not served once descriptors were back";

  // Clients while no descriptor is free: the listener's spare one makes room
  // to turn each away at once, and the same listener (no new one, no wait)
  // serves as soon as descriptors are back.
  struct stat served {};
  if (::lstat(address.c_str(), &served) != 0) return "no socket file";
  std::vector<UniqueFd> late;
  for (int i = 0; i < 3; ++i) late.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!hog.Fill()) return "descriptors not exhausted (accept)";
  const sockaddr_un addr = testing::UnixAddress(address);
  int turned_away = 0;
  for (UniqueFd& fd : late) {
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) break;
    turned_away += ClosedWithoutAWord(fd.Get(), 1000ms) ? 1 : 0;
  }
  hog.Release();
  if (turned_away != 3) return "a client was not turned away at once";
  const auto back = SteadyClock::now();
  if (Ask(address, kEchoHi) != kEchoedHi) return "not served once descriptors were back";
  if (SteadyClock::now() - back > 1s) return "served only after a wait";
  struct stat now {};
  if (::lstat(address.c_str(), &now) != 0 || now.st_ino != served.st_ino) return "the listener was replaced";

  // A second listener that cannot probe for want of descriptors fails and
  // keeps the live socket file.
  if (!hog.Fill()) return "descriptors not exhausted (probe)";
  auto second = Listen(address);
  hog.Release();
  if (second) return "a second listener took the served address";
  if (!Is(second.error(), ErrResourcesExhausted)) return "probe failure: " + second.error().Text();
  if (Ask(address, kEchoHi) != kEchoedHi) return "the live socket lost its file";

  stop.reset();
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    return "left behind: " + e.path().filename().string();
  }
  return "";
}

TEST(IpcThread, KeepsTheSocketServedThroughDescriptorExhaustion) {
  // The descriptor limit is process-wide: the scenario runs in a child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failure = ServeThroughDescriptorExhaustion();
        if (!failure.empty()) std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
        std::fflush(stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}


// Users other than root, and a setuid program run by the first of them.
constexpr PeerIds kUser{40001, 40001, 40001};
constexpr PeerIds kUserThroughSetuid{40001, 0, 40001};
constexpr PeerIds kOtherUser{40002, 40002, 40002};
constexpr PeerIds kThirdUser{40003, 40003, 40003};
constexpr PeerIds kNobody{65534, 65534, 65534};

// One connection of a test peer, whoever made it.
class TestPeer {
 public:
  explicit TestPeer(std::unique_ptr<PipeConn> conn) : conn_(std::move(conn)), frames_(*conn_) {
    BoundReads(conn_->Fd(), 3000ms);
  }
  explicit TestPeer(UniqueFd fd) : TestPeer(std::make_unique<PipeConn>(fd.Release())) {}
  // Root, from this process.
  static std::unique_ptr<TestPeer> Root(const std::string& address) {
    auto c = Dial(address);
    return std::make_unique<TestPeer>(c ? std::move(*c) : std::make_unique<PipeConn>(-1));
  }
  // The first connection of `process`.
  static std::unique_ptr<TestPeer> Of(PeerProcess& process) {
    return std::make_unique<TestPeer>(std::move(process.Conns().at(0)));
  }
  bool Connected() const { return conn_->Fd() >= 0; }
  void SendRaw(std::string_view bytes) { (void)conn_->Write(bytes); }  // a closed peer shows in what follows
  // Sends one frame and returns the answer; "" when none came.
  std::string Ask(std::string_view frame) {
    if (!frames_.Write(frame)) return "";
    auto f = frames_.Read();
    return f && f->has_value() ? **f : "";
  }
  // Whether the server closes the connection within `within`; bytes it sends
  // meanwhile are passed over.
  bool Cut(std::chrono::milliseconds within) {
    const auto until = SteadyClock::now() + within;
    while (SteadyClock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      pollfd p{conn_->Fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max(left.count(), std::int64_t{1}))) != 1) return false;
      char buf[256];
      const ssize_t n = ::recv(conn_->Fd(), buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
  }
  // Closed as soon as it was accepted: no thread, no answer.
  bool TurnedAway() { return Cut(1000ms); }

 private:
  std::unique_ptr<PipeConn> conn_;
  StringIpc frames_;
};

// A test folder that other users may pass, holding the socket's address.
struct OpenFolder {
  OpenFolder() { EXPECT_EQ(::chmod(dir.Path().c_str(), 0755), 0); }
  testing::TempDir dir;
  std::string address = dir / "vantorix-service";
};

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A read-only status request, which any peer may make, and its answer.
constexpr const char* kStatusHi = R"({"action":"check_master_key","data":"hi"})";
constexpr const char* kStatusAnswer = kEchoedHi;

TEST(ServerCaps, AFloodHoldsOnlyItsUsersSlotsAndTheTotal) {
  OpenFolder folder;
  Router router;
  router.AddRoute("check_master_key", Config{false, std::make_shared<EchoHandler>()});
  ServerOptions options;
  options.max_per_user = 2;
  options.max_connections = 4;
  options.root_reserve = 1;
  options.frame_timeout = 30s;  // no slot comes back by time here
  logger::testing::LogCapture log("lib_ipc");
  RunningServer server(folder.address, router, options);

  // One user's flood: connections that send nothing, or stop mid-frame.
  auto flood = std::make_unique<PeerProcess>(folder.address, kUser, 12);
  std::vector<std::unique_ptr<TestPeer>> flooders;
  int held = 0;
  for (UniqueFd& fd : flood->Conns()) {
    auto& peer = flooders.emplace_back(std::make_unique<TestPeer>(std::move(fd)));
    ASSERT_TRUE(peer->Connected());
    if (flooders.size() % 2 == 0) peer->SendRaw(R"({"action":"ec)");
    held += peer->TurnedAway() ? 0 : 1;
  }
  EXPECT_EQ(held, 2) << "the user holds only its own slots";
  // Told in a line or two (one an interval), not one a connection.
  EXPECT_LE(Count(log.Text(), "Turned away"), 2u) << log.Text();

  // A setuid program run by that user counts as the user.
  PeerProcess setuid(folder.address, kUserThroughSetuid);
  EXPECT_TRUE(TestPeer::Of(setuid)->TurnedAway());
  // Another user is served at once, and keeps the connection.
  PeerProcess other(folder.address, kOtherUser);
  auto other_peer = TestPeer::Of(other);
  EXPECT_EQ(other_peer->Ask(kStatusHi), kStatusAnswer);
  // The users' share taken, a third user is turned away, and root is
  // served from its reserve.
  PeerProcess third(folder.address, kThirdUser);
  EXPECT_TRUE(TestPeer::Of(third)->TurnedAway());
  auto root = TestPeer::Root(folder.address);
  EXPECT_EQ(root->Ask(kStatusHi), kStatusAnswer);
  // The total reached, every new connection is turned away, root's too.
  EXPECT_TRUE(TestPeer::Root(folder.address)->TurnedAway());
  EXPECT_LE(Count(log.Text(), "Turned away"), 4u) << "13 turned away in all: " << log.Text();

  // The flood ends: its user is served at once.
  flooders.clear();
  flood.reset();
  const auto ended = SteadyClock::now();
  std::string answer;
  while (answer.empty() && SteadyClock::now() - ended < 2s) {
    PeerProcess back(folder.address, kUser);
    answer = TestPeer::Of(back)->Ask(kStatusHi);
  }
  EXPECT_EQ(answer, kStatusAnswer) << log.Text();
}

// A handshake that asks for one more step after each: only time ends it.
class EndlessHandshake : public Authenticator {
 public:
  Result<SignedIn> Handshake(std::string_view, IChannel& channel, const PeerCredentials&) override {
    while (true) {
      auto step = channel.Read();
      if (!step) return Fail(step.error());
      if (!step->has_value()) return Fail("the client left");
      if (auto w = channel.Write(R"({"step":"next"})"); !w) return Fail(w.error());
    }
  }
  Result<std::unique_ptr<IPipe>> NewLayer(const std::string&) override { return Fail("no session"); }
};

TEST(ServerDeadlines, ASlowClientIsCutAtItsDeadline) {
  testing::TempDir dir;
  const std::string address = dir / "vantorix-service";
  Router router;
  router.AddRoute("echo", Config{false, std::make_shared<EchoHandler>()});
  ServerOptions options;
  options.frame_timeout = 300ms;
  options.exchange_timeout = 1200ms;
  logger::testing::LogCapture log("lib_ipc");
  RunningServer server(address, router, options, std::make_shared<EndlessHandshake>());

  const std::string delimiter(kDelimiter);
  struct Case {
    const char* name;
    // What the client sends at each tick of 50 ms.
    std::function<void(TestPeer&, int tick)> act;
    Duration cut_after;
    const char* logged;
  } cases[] = {
      {"sends nothing", [](TestPeer&, int) {}, options.frame_timeout, "no whole frame within 300 ms"},
      {"sends a frame one byte a tick", [](TestPeer& p, int) { p.SendRaw("x"); }, options.frame_timeout,
       "no whole frame within 300 ms"},
      {"idles after a request",
       [&](TestPeer& p, int tick) {
         if (tick == 0) p.SendRaw(kEchoHi + delimiter);
       },
       options.frame_timeout, "no whole frame within 300 ms"},
      {"holds a handshake open, each step in time",
       [&](TestPeer& p, int tick) {
         if (tick == 0) p.SendRaw(R"({"action":"auth","data":{}})" + delimiter);
         if (tick > 0 && tick % 2 == 0) p.SendRaw(R"({"step":1})" + delimiter);
       },
       options.exchange_timeout, "the exchange did not finish in time"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto peer = TestPeer::Root(address);
    ASSERT_TRUE(peer->Connected());
    const auto start = SteadyClock::now();
    bool cut = false;
    for (int tick = 0; !cut && SteadyClock::now() - start < 5s; ++tick) {
      k.act(*peer, tick);
      cut = peer->Cut(50ms);
    }
    const auto took = SteadyClock::now() - start;
    ASSERT_TRUE(cut);
    EXPECT_GE(took, k.cut_after);
    EXPECT_LT(took, k.cut_after + 1s);
    EXPECT_TRUE(log.Contains(k.logged)) << log.Text();
  }
}

// A handshake that leaves a one-time code pending: the person reads the code
// off a phone, so the request that follows has the longer wait.
class CodePendingHandshake : public Authenticator {
 public:
  Result<SignedIn> Handshake(std::string_view, IChannel& channel, const PeerCredentials&) override {
    if (auto w = channel.Write(R"({"success":true,"second_factor":"totp"})"); !w) return Fail(w.error());
    return SignedIn{.key = "session-key", .username = "alice", .code_key = std::make_shared<crypto::Protector>()};
  }
  Result<std::unique_ptr<IPipe>> NewLayer(const std::string&) override {
    return std::make_unique<ReverseLayer>('1');
  }
};

TEST(ServerDeadlines, APendingCodeHasTheLongerWait) {
  testing::TempDir dir;
  const std::string address = dir / "vantorix-service";
  Router router;
  ServerOptions options;
  options.frame_timeout = 200ms;
  options.code_timeout = 900ms;
  logger::testing::LogCapture log("lib_ipc");
  RunningServer server(address, router, options, std::make_shared<CodePendingHandshake>());
  auto peer = TestPeer::Root(address);
  ASSERT_TRUE(peer->Connected());
  peer->SendRaw(std::string(R"({"action":"auth","data":{}})") + std::string(kDelimiter));
  bool cut = false;
  for (int i = 0; !cut && i < 100; ++i) cut = peer->Cut(50ms);
  ASSERT_TRUE(cut);
  // Cut by the code's wait, not by the 200 ms of an ordinary request.
  EXPECT_TRUE(log.Contains("no whole frame within 900 ms")) << log.Text();
}

TEST(ServerPermissions, APeerOtherThanRootMaySignInAndReadTheStatusOnly) {
  OpenFolder folder;
  auto handler = std::make_shared<EchoHandler>();
  Router router;
  router.AddRoute("get_random_key", Config{true, handler});
  for (const char* action :
       {"set_connected", "check_login", "add_activity", "check_master_key", "check_websocket_connected"}) {
    router.AddRoute(action, Config{false, handler});
  }
  RunningServer server(folder.address, router, ServerOptions{}, std::make_shared<FakeAuth>());
  PeerProcess nobody(folder.address, kNobody);
  auto peer = TestPeer::Of(nobody);
  ASSERT_TRUE(peer->Connected());

  constexpr const char* kNoPermission = R"({"success":false,"data":{"code":5,"reason":"no permission"}})";
  constexpr const char* kEchoed = R"({"success":true,"data":{"echo":1}})";
  struct Case {
    const char* action;
    const char* want;
  } cases[] = {
      {"get_random_key", kNoPermission},
      {"set_connected", kNoPermission},
      {"check_login", kNoPermission},
      {"add_activity", kNoPermission},
      {"check_master_key", kEchoed},
      {"check_websocket_connected", kEchoed},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(peer->Ask(fmt::format(R"({{"action":"{}","data":1}})", k.action)), k.want) << k.action;
  }
  EXPECT_EQ(handler->handled.load(), 2) << "a refused action never reaches its handler";
  // The handshake runs (and decides by the peer for itself).
  EXPECT_EQ(peer->Ask(R"({"action":"auth","data":{"ok":false}})"), R"({"success":false})");
}

}  // namespace
}  // namespace orvexa::ipc
