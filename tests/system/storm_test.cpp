// Faults from outside, many times over: a directory that cuts the
// connection again and again, a flood of sign-in connections that never
// finish, and a directory that answers garbage. The agent comes through
// each with nothing left behind (threads, descriptors, memory) and goes on
// serving sign-ins.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/fd.h"
#include "lib/ipc/wire/testing/peer_process.h"
#include "lib/utils/base64.h"
#include "lib/utils/testing/unix_socket.h"
#include "tests/system/agent_sandbox.h"
#include "tests/system/process_stats.h"
#include "tools/directory-server/control.h"

namespace orvexa::system_test {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A count of the environment (a longer run than the default, say), or `def`.
int CountFromEnvironment(const char* name, int def) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return def;
  int n = std::atoi(text);
  return n > 0 ? n : def;
}

// How far resident memory may be above its starting value after a storm:
// the sanitizer's quarantine (4 MiB, below) and the allocator's caches fill
// once and stay; 150 drops end 6.6 MiB up and 1000 drops 8.5 MiB, where a
// leak of a connection's worth would grow with the count.
constexpr std::int64_t kRssToleranceKb = 12 * 1024;

class AgentStorm : public AgentSandbox {
 protected:
  void SetUp() override {
    // The sanitizer run-time keeps freed memory in a quarantine of 256 MiB,
    // which a storm of connections fills: resident memory would only tell
    // how full it is. A small one keeps the agent's memory readable.
    const char* asan = std::getenv("ASAN_OPTIONS");
    saved_asan_ = asan != nullptr ? std::optional<std::string>(asan) : std::nullopt;
    std::string options = saved_asan_.value_or("");
    ::setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
    AgentSandbox::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDirectory());
    auto endpoint = directory::ReadControlEndpoint(DirectoryDir() + "/server.json");
    ASSERT_TRUE(endpoint) << endpoint.error().Text();
    control_ = *endpoint;
  }

  void TearDown() override {
    AgentSandbox::TearDown();
    if (saved_asan_) {
      ::setenv("ASAN_OPTIONS", saved_asan_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }

  // A command straight to the directory's control port: the command-line
  // client costs a process start per command, too slow for a thousand.
  json Control(const json& command) {
    auto answer = directory::CallControl(control_, command, 60s);
    EXPECT_TRUE(answer) << command.value("cmd", "") << ": " << answer.error().Text();
    return answer ? *answer : json::object();
  }

  int Connections() { return Control({{"cmd", "info"}}).value("connections", -1); }
  bool Connected() {
    json info = Control({{"cmd", "info"}});
    return info.contains("sessions") && info["sessions"].size() == 1;
  }

  // An approved agent with alice, reconnecting after a back-off step of 1 ms.
  void BringUp() {
    ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
    ASSERT_NO_FATAL_FAILURE(Install({"--local-user", "alice"}));
    std::ofstream(DataFile("reconnect_backoff_ms")) << "1";
    ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  }

  ProcessStats Stats() {
    std::optional<ProcessStats> stats = ReadProcessStats(AgentPid());
    EXPECT_TRUE(stats) << "the agent does not run";
    return stats.value_or(ProcessStats{});
  }

  // The agent's reading once its threads and descriptors are back at
  // `start` (or the last reading when `wait` passed first).
  ProcessStats Settled(const ProcessStats& start, std::chrono::milliseconds wait = 15s) {
    ProcessStats now;
    WaitFor(
        [&] {
          now = Stats();
          return now.threads == start.threads && now.descriptors == start.descriptors;
        },
        wait);
    return now;
  }

  void ExpectBackAt(const ProcessStats& start, const ProcessStats& end) {
    EXPECT_EQ(end.threads, start.threads) << "threads left behind";
    EXPECT_EQ(end.descriptors, start.descriptors) << "descriptors left behind";
    EXPECT_LE(end.rss_kb, start.rss_kb + kRssToleranceKb) << "resident memory grew";
  }

  bool AgentAlive() {
    int status = 0;
    return AgentPid() > 0 && ::waitpid(AgentPid(), &status, WNOHANG) == 0;
  }

  directory::ControlEndpoint control_;
  std::optional<std::string> saved_asan_;
};

// The directory drops the connection over and over, now right after it was
// accepted (mid-exchange: the failure counts and backs off), now once the
// agent finished its start-up exchange and asked for the users. Every time
// the agent connects again, never with two connections at once, and ends
// where it started. ORVEXA_STORM_DROPS sets the count (1000 for the full
// storm; the default keeps the test short under the sanitizers).
TEST_F(AgentStorm, ThousandDropsLeaveNothingBehind) {
  const int drops = CountFromEnvironment("ORVEXA_STORM_DROPS", 150);
  ASSERT_NO_FATAL_FAILURE(BringUp());
  const int warm_up = std::max(10, drops / 20);
  const auto started = Clock::now();
  ProcessStats start;
  int connections = Connections();
  for (int round = 0; round < warm_up + drops; ++round) {
    if (round == warm_up) start = Settled(Stats(), 2s);
    std::int64_t seq = Control({{"cmd", "info"}}).value("last_seq", std::int64_t{0});
    json dropped = Control({{"cmd", "drop"}});
    ASSERT_EQ(dropped.value("dropped", 0), 1) << "round " << round;
    ASSERT_TRUE(WaitFor([&] { return Connections() > connections; }, 20s))
        << "no reconnection in round " << round;
    connections = Connections();
    if (round % 2 == 0) {
      json asked = Control({{"cmd", "messages"}, {"channel", "user"}, {"since", seq},
                            {"wait_ms", 20000}, {"min_count", 1}});
      ASSERT_TRUE(asked.value("ok", false)) << "no start-up exchange in round " << round;
    }
  }
  const auto took = Since(started);
  ASSERT_TRUE(WaitFor([&] { return Connected(); }, 20s));
  ASSERT_TRUE(SigninSaysConnected(true));
  ProcessStats end = Settled(start);
  json info = Control({{"cmd", "info"}});
  std::cout << drops << " drops (after " << warm_up << " to warm up) in " << took.count()
            << " ms, " << info.value("connections", 0) << " connections\n  start: " << start.Text()
            << "\n  end:   " << end.Text() << std::endl;
  EXPECT_EQ(info.value("peak_sessions", 0), 1) << "two connections at once";
  ExpectBackAt(start, end);
  ToolRun signin = SignInForKey("alice");
  EXPECT_EQ(signin.exit_code, 0) << Scrub(signin.err);
  ExpectLacks(ServiceLogOfThisRun(), "sleep 10s", "(the back-off step is 1 ms)");
}

// Silent and half-framed sign-in connections from a few local users (each
// a setuid program's peer: real uid the user's, effective root): each user
// holds a few connections with a thread each and the rest are turned away at
// once, a sign-in of root's takes its usual time among them, and once they
// close the agent holds what it held before. The flood comes twice: resident
// memory is compared between the ends of the two (the first fills the
// allocator's caches for good).
TEST_F(AgentStorm, SilentAndHalfFramedSignInConnectionsLeaveNothingBehind) {
  const int silent = CountFromEnvironment("ORVEXA_STORM_SILENT", 200);
  const int half = CountFromEnvironment("ORVEXA_STORM_HALF_FRAMED", 50);
  constexpr int kUsers = 5;
  constexpr int kSlotsPerUser = 4;  // the socket's default share of one user
  ASSERT_NO_FATAL_FAILURE(BringUp());
  ToolRun usual = SignInForKey("alice");
  ASSERT_EQ(usual.exit_code, 0) << Scrub(usual.err);
  const ProcessStats before = Settled(Stats(), 2s);
  ProcessStats start;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("flood " + std::to_string(round));
    std::vector<std::unique_ptr<orvexa::testing::PeerProcess>> users;
    int made = 0;
    for (int u = 0; u < kUsers; ++u) {
      const uid_t uid = static_cast<uid_t>(40001 + u);
      users.push_back(std::make_unique<orvexa::testing::PeerProcess>(
          SocketPath(), orvexa::testing::PeerIds{uid, 0, uid}, (silent + half) / kUsers));
      for (UniqueFd& fd : users.back()->Conns()) {
        ASSERT_TRUE(fd) << "connection " << made << " of user " << uid;
        // A connection the agent already turned away refuses the bytes.
        static constexpr std::string_view kHalfFrame = R"({"action":"auth","data":"{\"username\":\"ali)";
        if (made++ >= silent) (void)::send(fd.Get(), kHalfFrame.data(), kHalfFrame.size(), MSG_NOSIGNAL);
      }
    }
    ProcessStats busy;
    EXPECT_TRUE(WaitFor([&] { return (busy = Stats()).threads >= before.threads + kUsers * kSlotsPerUser; }, 20s))
        << "the agent serves " << busy.threads - before.threads << " of the connections";
    ToolRun among = SignInForKey("alice");
    EXPECT_EQ(among.exit_code, 0) << Scrub(among.err);
    busy = Stats();
    EXPECT_LE(busy.threads, before.threads + kUsers * kSlotsPerUser + 2) << "more than each user's share held";
    users.clear();
    ProcessStats end = Settled(before);
    std::cout << "flood " << round << ": sign-in alone " << usual.took.count() << " ms, among "
              << silent << " silent and " << half << " half-framed connections of " << kUsers << " users "
              << among.took.count() << " ms\n  before: " << before.Text()
              << "\n  flood:  " << busy.Text() << "\n  after:  " << end.Text() << std::endl;
    EXPECT_LT(among.took, usual.took + 3s) << "the flood slowed the sign-in down";
    if (round == 1) {
      EXPECT_EQ(end.threads, before.threads) << "threads left behind";
      EXPECT_EQ(end.descriptors, before.descriptors) << "descriptors left behind";
      start = end;
    } else {
      ExpectBackAt(start, end);
    }
  }
}

// One kind of garbage from the directory.
struct Garbage {
  std::string name;
  json push;  // the push command's parameters
};

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string ManyUsers(int n) {
  std::string users;
  for (int i = 0; i < n; ++i) users += (i == 0 ? "" : ",") + std::string(R"({"username":7})");
  return R"({"channel":"user","data":{"idType":"Username","users":[)" + users + "]}}";
}

std::string ManyIds(int n) {
  std::string ids;
  for (int i = 0; i < n; ++i) ids += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\"";
  return R"({"channel":"user","data":{"idType":"ID","notFound":[)" + ids + "]}}";
}

std::vector<Garbage> GarbageCases() {
  const std::string bad_utf8 = "{\"channel\":\"user\",\"data\":{\"idType\":\"Username\",\"users\":"
                               "[{\"username\":\"al\xff\xfe\xc0\xafice\"}]}}";
  const std::string piece(64 << 10, 'x');
  return {
      {"not an object", {{"raw", "[1,2,3]"}}},
      {"not JSON", {{"raw", "{\"channel\":"}}},
      {"channel a number", {{"raw", R"({"channel":5,"data":{}})"}}},
      {"data a text", {{"channel", "user"}, {"data", "text"}}},
      {"user answer of wrong types", {{"channel", "user"}, {"data", {{"idType", 7}, {"users", {{"x", 1}}}}}}},
      {"user change of wrong types",
       {{"channel", "userChangedEvent"}, {"data", {{"userId", json::array()}, {"version", "x"}}}}},
      {"group change of wrong types", {{"channel", "groupChangedEvent"}, {"data", {{"groups", 5}}}}},
      {"notify action an object", {{"channel", "notifyDevice"}, {"data", {{"action", json::object()}}}}},
      {"command an array", {{"channel", "command"}, {"data", {1, 2}}}},
      {"error code too large", {{"raw", R"({"channel":"error","data":{"code":1e300}})"}}},
      {"upgrade of wrong types", {{"channel", "deviceUpgrade"}, {"data", {{"build_number", {1}}}}}},
      {"status a number", {{"channel", "deviceStatus"}, {"data", {{"status", 12}}}}},
      {"50000 users of wrong types", {{"raw", ManyUsers(50000)}}},
      {"100000 unknown ids", {{"raw", ManyIds(100000)}}},
      {"arrays nested 100000 deep", {{"raw", R"({"channel":"user","data":)" + Nested(100000) + "}"}}},
      {"invalid UTF-8", {{"raw_base64", utils::Base64Encode(bad_utf8)}}},
      {"escaped lone surrogate", {{"raw", R"({"channel":"user","data":{"idType":"Username","users":[{"username":"\udc00"}]}})"}}},
      {"binary envelope", {{"channel", "user"}, {"data", json::object()}, {"binary", true}}},
      {"binary garbage", {{"raw_base64", utils::Base64Encode(std::string("\0\1\2\xff", 4))}, {"binary", true}}},
      {"64 MiB of garbage", {{"raw", piece}, {"repeat", 1024}}},
      {"64 MiB and 1 KiB of garbage", {{"raw", piece + std::string(1, 'x')}, {"repeat", 1024}}},
  };
}

// Whatever the directory sends, the agent logs it, drops it or connects
// again, and answers sign-ins all the while.
TEST_F(AgentStorm, GarbageFromTheDirectoryNeverStopsTheAgent) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  const ProcessStats start = Settled(Stats(), 2s);
  for (const Garbage& g : GarbageCases()) {
    SCOPED_TRACE(g.name);
    ASSERT_TRUE(WaitFor([&] { return Connected(); }, 20s)) << "the agent did not connect again";
    const int connections = Connections();
    json push = g.push;
    push["cmd"] = "push";
    json sent = Control(push);
    EXPECT_TRUE(sent.value("ok", false)) << sent.dump();
    ToolRun signin = SignInForKey("alice");
    ASSERT_TRUE(AgentAlive()) << "the agent ended";
    EXPECT_EQ(signin.exit_code, 0) << Scrub(signin.err);
    std::cout << g.name << ": sign-in " << signin.took.count() << " ms"
              << (Connections() > connections ? ", connected again" : "") << std::endl;
  }
  ASSERT_TRUE(WaitFor([&] { return Connected(); }, 20s));
  ProcessStats end = Settled(start);
  std::cout << "  start: " << start.Text() << "\n  end:   " << end.Text() << std::endl;
  EXPECT_EQ(end.threads, start.threads) << "threads left behind";
  EXPECT_EQ(end.descriptors, start.descriptors) << "descriptors left behind";
  EXPECT_TRUE(AgentAlive());
}

}  // namespace
}  // namespace orvexa::system_test
