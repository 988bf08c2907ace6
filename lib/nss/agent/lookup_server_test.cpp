#include "lib/nss/agent/lookup_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/ipc/wire/testing/peer_process.h"
#include "lib/login_manager/errors.h"
#include "lib/nss/agent/testing/etc_fixture.h"
#include "lib/nss/agent/testing/lookup_client.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/utils/testing/unix_socket.h"

namespace orvexa::nss::agent {
namespace {

using namespace std::chrono_literals;
using user::context::UserCtx;
using SteadyClock = std::chrono::steady_clock;

// The directory: known users answer, others are forbidden; "slowpoke"
// answers only once released. It records how long each ask could wait.
class FakeDirectory {
 public:
  Result<UserCtx> Ask(const std::string& name, Duration timeout) {
    std::unique_lock lock(mu_);
    ++asks_[name];
    waits_[name] = timeout;
    cv_.notify_all();
    // Bounded by the test, not by the ask's wait: the test decides when the
    // answer comes (5 s is never reached when things work).
    if (name == "slowpoke" && !cv_.wait_for(lock, 5s, [&] { return released_; })) {
      return Fail(login_manager::ErrorRequestTimeout);
    }
    if (name == "ghost") return Fail(login_manager::ErrorUserForbidden);
    UserCtx u;
    u.UserID = "id-" + name;
    u.Username = name;
    u.DisplayName = "User " + name;
    u.SrpVerifier = "SECRET-VERIFIER";
    return u;
  }
  int Asks(const std::string& name) {
    std::lock_guard lock(mu_);
    return asks_[name];
  }
  // How long the last ask for `name` could wait.
  Duration Wait(const std::string& name) {
    std::lock_guard lock(mu_);
    return waits_[name];
  }
  void WaitForAsk(const std::string& name) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return asks_[name] > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> asks_;
  std::map<std::string, Duration> waits_;
  bool released_ = false;
};

class LookupServerTest : public ::testing::Test {
 protected:
  void Start(LookupServerOptions options = {}) {
    // Other users reach the socket through the folder.
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    auto system = std::make_shared<SystemAccountFiles>(etc_.Path());
    ResolverParts parts;
    parts.ask = [this](const std::string& name, Duration timeout) { return directory_.Ask(name, timeout); };
    parts.rules = std::make_shared<NameRules>(system);
    parts.negatives = std::make_shared<NegativeCache>();
    parts.answers = std::make_shared<AnswerCache>();
    parts.limiter = std::make_shared<RateLimiter>();
    parts.ids = std::make_shared<NewUserIds>(
        system, [](const std::string&) -> Result<std::string> { return Fail(MakeError("none").WithCause(ErrNotExist)); });
    parts.accounts = [accounts = std::make_shared<const LocalAccounts>()] { return accounts; };
    auto server = LookupServer::Start(address_, std::make_shared<LookupResolver>(std::move(parts)), options);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  // Waits until the server holds `n` connections (at most 5 s).
  void WaitOpen(std::size_t n) {
    for (int i = 0; i < 500 && server_->OpenConnections() != n; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_->OpenConnections(), n);
  }

  orvexa::testing::TempDir dir_;
  testing::EtcFixture etc_;
  const std::string address_ = dir_ / "vantorix-nss";
  FakeDirectory directory_;
  std::unique_ptr<LookupServer> server_;
};

// Whether the server closed `fd` (end of stream) within `wait`.
bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(LookupServerTest, ServesTheSocketAndRemovesItAtTheStop) {
  // A socket file that nobody serves any more is replaced.
  { auto stale = orvexa::testing::BindUnix(address_, std::nullopt); }
  Start();
  struct stat st {};
  ASSERT_EQ(::lstat(address_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  auto carol = testing::LookUp(address_, "carol");
  ASSERT_TRUE(carol) << carol.error().Text();
  ASSERT_TRUE(*carol);
  EXPECT_EQ((*carol)->name, "carol");
  EXPECT_EQ((*carol)->gecos, "User carol");
  EXPECT_GE((*carol)->uid, 200000u);
  auto root = testing::LookUp(address_, "root");  // the machine's own: never asked
  ASSERT_TRUE(root);
  EXPECT_FALSE(*root);
  EXPECT_EQ(directory_.Asks("root"), 0);

  server_->Stop();
  EXPECT_NE(::lstat(address_.c_str(), &st), 0);
}

TEST_F(LookupServerTest, AFloodFromOneUserStaysWithinItsCapAndRootIsStillAnswered) {
  LookupServerOptions options;
  options.request_deadline = 30s;  // the flood's connections stay until the test ends
  Start(options);
  orvexa::testing::PeerProcess flood(address_, {40001, 40001, 40001}, 100);
  ASSERT_EQ(flood.Conns().size(), 100u);
  for (auto& c : flood.Conns()) ASSERT_TRUE(c);
  // Four stay open (the per-user cap); every other one is closed at once.
  std::vector<bool> closed(100, false);
  int closed_count = 0;
  for (int round = 0; round < 500 && closed_count < 96; ++round) {
    for (std::size_t i = 0; i < closed.size(); ++i) {
      if (!closed[i] && ClosedWithin(flood.Conns()[i].Get(), 0ms)) {
        closed[i] = true;
        ++closed_count;
      }
    }
    if (closed_count < 96) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(closed_count, 96);
  WaitOpen(4);

  // Root, and another user, still get in and are answered.
  auto carol = testing::LookUp(address_, "carol");
  ASSERT_TRUE(carol) << carol.error().Text();
  EXPECT_TRUE(*carol);
  orvexa::testing::PeerProcess other(address_, {40002, 40002, 40002}, 1);
  ASSERT_TRUE(other.Conns()[0]);
  WaitOpen(5);  // the other user's connection holds a slot
}

TEST_F(LookupServerTest, AClientThatDoesNotSendItsWholeRequestIsClosedAtItsDeadline) {
  LookupServerOptions options;
  options.request_deadline = 10ms;
  Start(options);
  const std::string request = wire::EncodeLookupRequest("carol");
  for (std::size_t sent : {std::size_t{0}, std::size_t{2}, request.size() - 1}) {
    SCOPED_TRACE(sent);
    UniqueFd client = orvexa::testing::ConnectUnix(address_);
    ASSERT_TRUE(client);
    ASSERT_EQ(::send(client.Get(), request.data(), sent, MSG_NOSIGNAL), static_cast<ssize_t>(sent));
    EXPECT_TRUE(ClosedWithin(client.Get(), 5s));  // without an answer
  }
  WaitOpen(0);
  EXPECT_EQ(directory_.Asks("carol"), 0);
  // A request that breaks the format is closed without an answer.
  UniqueFd bad = orvexa::testing::ConnectUnix(address_);
  ASSERT_EQ(::send(bad.Get(), "\x07\x01\x00\x00", 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(ClosedWithin(bad.Get(), 5s));
}

TEST_F(LookupServerTest, AnUnknownNameIsAskedOnceAndConcurrentAsksShareOneAsk) {
  Start();
  for (int i = 0; i < 2; ++i) {
    auto ghost = testing::LookUp(address_, "ghost");
    ASSERT_TRUE(ghost) << ghost.error().Text();
    EXPECT_FALSE(*ghost);
  }
  EXPECT_EQ(directory_.Asks("ghost"), 1);

  std::vector<std::future<Result<std::optional<wire::CachedUser>>>> waiting;
  waiting.push_back(std::async(std::launch::async, [&] { return testing::LookUp(address_, "slowpoke"); }));
  directory_.WaitForAsk("slowpoke");
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return testing::LookUp(address_, "slowpoke"); }));
  }
  WaitOpen(3);
  directory_.Release();
  for (auto& w : waiting) {
    auto r = w.get();
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->name, "slowpoke");
  }
  EXPECT_EQ(directory_.Asks("slowpoke"), 1);
}

TEST(DirectoryWait, IsWhatIsLeftOfTheBudget) {
  const SteadyClock::time_point arrived{std::chrono::seconds(100)};
  const struct {
    Duration spent;
    std::optional<Duration> wait;
  } cases[] = {
      {0ms, 900ms},          {300ms, 600ms},          {800ms, 100ms}, {801ms, std::nullopt},
      {900ms, std::nullopt}, {5s, std::nullopt},
      {-5ms, 900ms},  // a clock that went back spends nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectoryWait(900ms, 100ms, arrived, arrived + c.spent), c.wait) << c.spent.count();
  }
}

TEST_F(LookupServerTest, AnAskWaitsWhatIsLeftOfTheAnswerBudgetAndIsNotMadeWithoutEnough) {
  FakeClock clock;
  LookupServerOptions options;
  options.workers = 1;
  options.clock = &clock;
  Start(options);
  // The only worker waits for "slowpoke" while two more names queue.
  auto slow = std::async(std::launch::async, [&] { return testing::LookUp(address_, "slowpoke"); });
  directory_.WaitForAsk("slowpoke");
  EXPECT_EQ(directory_.Wait("slowpoke"), 900ms);
  auto late = std::async(std::launch::async, [&] { return testing::LookUp(address_, "late"); });
  WaitOpen(2);  // its arrival is the time of its acceptance
  clock.Advance(850ms);
  auto soon = std::async(std::launch::async, [&] { return testing::LookUp(address_, "soon"); });
  WaitOpen(3);
  clock.Advance(300ms);
  directory_.Release();

  auto slow_answer = slow.get();
  ASSERT_TRUE(slow_answer) << slow_answer.error().Text();
  EXPECT_TRUE(*slow_answer);
  auto late_answer = late.get();  // 1150 ms spent: unknown without asking
  ASSERT_TRUE(late_answer) << late_answer.error().Text();
  EXPECT_FALSE(*late_answer);
  EXPECT_EQ(directory_.Asks("late"), 0);
  auto soon_answer = soon.get();  // 300 ms spent: asked for the 600 ms left
  ASSERT_TRUE(soon_answer) << soon_answer.error().Text();
  EXPECT_TRUE(*soon_answer);
  EXPECT_EQ(directory_.Asks("soon"), 1);
  EXPECT_EQ(directory_.Wait("soon"), 600ms);
}

}  // namespace
}  // namespace orvexa::nss::agent
