#include "lib/user/linux/logind_sessions.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/fd.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/utils/testing/unix_socket.h"

// Passed to posix_spawnp so that the daemon runs with the test's own environment.
extern char** environ;

namespace orvexa::user::linux_accounts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// No account has this uid, so no test here can end a real session.
constexpr uid_t kUnusedUid = 3999999;

// A message bus of the test's own (the reference dbus-daemon, as a child
// process) on which no logind runs. Stopped when the object goes.
class PrivateBus {
 public:
  // Returns only after the daemon has reported its address, so the caller can connect at once. It
  // needs dbus-daemon on the PATH and fails with an error naming the package otherwise.
  static Result<std::unique_ptr<PrivateBus>> Start(const std::string& folder) {
    const std::string config = folder + "/bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=)" << folder << R"(/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int ends[2];
    // Both ends close on exec. The daemon therefore keeps only the copy that the dup2 action makes
    // at descriptor 3, because duplicating clears the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(Wrap(ErrnoError(errno), "pipe2"));
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);

    // The daemon writes its address to descriptor 3 once it accepts clients.
    std::vector<std::string> argv = {"dbus-daemon", "--nofork", "--config-file=" + config,
                                     "--print-address=3"};
    // The pointers refer to the strings in argv, so argv must stay unchanged until the spawn is
    // done. The null pointer at the end marks the end of the list.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, write_end.Get(), 3);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno, so rc is what gets wrapped.
    if (rc != 0) return Fail(Wrap(ErrnoError(rc), "start dbus-daemon (package dbus-daemon)"));
    // The object takes over the pid right away, so a failure below still stops and reaps the child
    // through the destructor.
    std::unique_ptr<PrivateBus> bus(new PrivateBus(pid));
    // While this process held a write end, a daemon that quit early would cause no end of file,
    // and ReadLine would wait out its full 10 seconds.
    write_end.Reset();

    Result<std::string> address = ReadLine(read_end.Get(), 10s);
    if (!address) return Fail(Wrap(address.error(), "dbus-daemon gave no address"));
    bus->address_ = *address;
    return bus;
  }

  ~PrivateBus() {
    ::kill(pid_, SIGTERM);
    // The wait reaps the child, which would otherwise stay behind as a zombie; a wait interrupted
    // by a signal is started again.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  const std::string& Address() const { return address_; }

 private:
  explicit PrivateBus(pid_t pid) : pid_(pid) {}

  // Reads up to the first newline, giving up after `limit`.
  static Result<std::string> ReadLine(int fd, std::chrono::milliseconds limit) {
    // One deadline covers the whole line, so text arriving in small pieces cannot extend the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // The cast rounds toward zero, so a rest of 0.4 ms counts as 0 and as timed out. Testing
      // this before poll matters, because a negative time-out would make poll wait without a
      // bound.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        return Fail("timed out");
      }
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof(buf));
      // Zero means the daemon closed its end before finishing the line; a negative value is a
      // failed read.
      if (n <= 0) return Fail("closed early");
      line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  pid_t pid_;
  std::string address_;
};

// Stands in for logind on a private bus: owns logind's name and answers
// TerminateUser, ending nothing. It refuses uid 0 and does not know
// kUnusedUid, as logind would answer for a user without sessions. Serves on
// a thread of its own, which alone uses the connection once started.
class BusLogind {
 public:
  // Each step runs only while r is not negative, so the first failure falls through to the one
  // check at the end, and the destructor releases what exists by then. The object is added before
  // the name is requested, so a caller that finds the name also finds the handler.
  static Result<std::unique_ptr<BusLogind>> Start(const std::string& address) {
    std::unique_ptr<BusLogind> logind(new BusLogind());
    int r = sd_bus_new(&logind->bus_);
    if (r >= 0) r = sd_bus_set_address(logind->bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(logind->bus_, 1);
    if (r >= 0) r = sd_bus_start(logind->bus_);
    if (r >= 0) {
      r = sd_bus_add_object(logind->bus_, &logind->slot_, "/org/freedesktop/login1", &OnCall,
                            logind.get());
    }
    if (r >= 0) r = sd_bus_request_name(logind->bus_, "org.freedesktop.login1", 0);
    if (r < 0) return Fail(Wrap(ErrnoError(-r), "serve logind's name"));
    // The thread starts last, after all set-up on the connection. Its raw pointer stays valid
    // because the object lives on the heap and its destructor joins the thread.
    logind->server_ = std::jthread([raw = logind.get()](std::stop_token stop) { raw->Serve(stop); });
    return logind;
  }

  ~BusLogind() {
    // The thread must end before the slot and the connection are released, since it still uses
    // them. After a failed Start there is no thread to join.
    if (server_.joinable()) {
      server_.request_stop();
      server_.join();
    }
    (void)sd_bus_slot_unref(slot_);     // returns null
    (void)sd_bus_close_unref(bus_);     // returns null
  }

  std::vector<std::uint32_t> Asked() const {
    // The serving thread may append at any moment, so the caller gets a copy made under the lock.
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  BusLogind() = default;

  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return;
      // Waiting only when nothing was processed drains queued messages first. The wait lasts at
      // most 20,000 microseconds, so on an idle bus a stop request is noticed after about 20 ms.
      if (r == 0) (void)sd_bus_wait(bus_, 20'000);  // stop is checked between waits
    }
  }

  static int OnCall(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "TerminateUser")) {
      // Zero tells sd-bus that the message was not handled here, which leaves it to the library's
      // default handling.
      return 0;
    }
    std::uint32_t uid = 0;
    int r = sd_bus_message_read(m, "u", &uid);
    if (r < 0) return r;
    auto* self = static_cast<BusLogind*>(userdata);
    {
      // The uid is recorded before any answer is sent, refusals included, so Asked already
      // contains it when the client's call returns.
      std::lock_guard lock(self->mu_);
      self->asked_.push_back(uid);
    }
    if (uid == 0) {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied",
                                        "Refused for uid %u", uid);
    }
    if (uid == kUnusedUid) {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.login1.NoSuchUser",
                                        "No user %u known or logged in", uid);
    }
    return sd_bus_reply_method_return(m, nullptr);
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::uint32_t> asked_;
  std::jthread server_;
};

// A Unix socket that takes connections into its backlog and never answers.
Result<UniqueFd> ListenSilently(const std::string& path) {
  // The kernel completes a connect without an accept, so a client gets past connecting and is then
  // stuck in the handshake until its own deadline.
  UniqueFd fd = orvexa::testing::BindUnix(path, 4);
  if (!fd) return Fail(Wrap(ErrnoError(errno), "bind/listen " + path));
  return fd;
}

TEST(LogindSessionsTest, ListIsEmptyWhereLogindDoesNotRun) {
  orvexa::testing::TempDir no_logind;
  // The first folder is the machine's real one: even if logind runs there, it has no record of
  // this uid. The second has no "seats" folder, so List returns before it asks sd-login.
  for (const std::string& state_folder : {std::string("/run/systemd"), no_logind.Path()}) {
    LogindSessions sessions(state_folder);
    Result<std::vector<std::string>> ids = sessions.List(kUnusedUid);
    ASSERT_TRUE(ids.has_value()) << ids.error().Text();
    EXPECT_TRUE(ids->empty()) << state_folder;
  }
}

TEST(LogindSessionsTest, TerminateUserOnThisMachineNamesWhyItCannot) {
  // A running logind would answer that it does not know the user, which counts as success and
  // would contradict the assertion below.
  if (sd_booted() > 0) GTEST_SKIP() << "systemd runs this machine, so logind may run";
  LogindSessions sessions;
  const auto start = std::chrono::steady_clock::now();
  Result<void> result = sessions.TerminateUser(kUnusedUid);
  ASSERT_FALSE(result.has_value());
  // The default time-out is 10 s, so ending within 5 s shows that the failure did not come from
  // waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The comparison stops at the bracket because the detail depends on the machine: a missing
  // folder or a missing bus, for example.
  EXPECT_THAT(result.error().Text(),
              StartsWith("unable to end the sessions of uid 3999999: logind is not running ("));
}

TEST(LogindSessionsTest, TerminateUserFailsWithinItsTimeOutNamingTheReason) {
  orvexa::testing::TempDir dir;
  orvexa::testing::TempDir no_logind;
  // Only the folder's existence is checked, so an empty one is enough to let the calls go on to
  // the bus.
  std::filesystem::create_directory(dir / "seats");
  Result<UniqueFd> silent = ListenSilently(dir / "silent");
  ASSERT_TRUE(silent.has_value()) << silent.error().Text();
  Result<std::unique_ptr<PrivateBus>> bus = PrivateBus::Start(dir.Path());
  ASSERT_TRUE(bus.has_value()) << bus.error().Text();

  struct Case {
    std::string name;
    std::string state_folder;
    std::string bus_address;
    std::string reason;
  };
  // The rows fail at different steps: the folder check, connecting, finding an owner for logind's
  // name, and the handshake. The first row uses the silent socket, so skipping the folder check
  // would show up as the time-out text.
  const std::vector<Case> cases = {
      {"no seats folder", no_logind.Path(), "unix:path=" + (dir / "silent"),
       "logind is not running (no folder " + no_logind.Path() + "/seats)"},
      {"nothing at the bus address", dir.Path(), "unix:path=" + (dir / "none"),
       "logind is not running (no system bus: no such file or directory)"},
      {"a bus without logind", dir.Path(), (*bus)->Address(),
       "logind is not running (org.freedesktop.DBus.Error.ServiceUnknown: "},
      {"a peer that never answers", dir.Path(), "unix:path=" + (dir / "silent"),
       "logind did not answer within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the silent peer the full 300 ms pass. The 3 s limit below leaves room for a slow
    // machine, yet would expose a call that fell back to the default 10 s.
    LogindSessions sessions(c.state_folder, 300ms, c.bus_address);
    const auto start = std::chrono::steady_clock::now();
    Result<void> result = sessions.TerminateUser(1001);
    ASSERT_FALSE(result.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_THAT(result.error().Text(), StartsWith("unable to end the sessions of uid 1001: "));
    EXPECT_THAT(result.error().Text(), HasSubstr(c.reason));
  }
}

TEST(LogindSessionsTest, TerminateUserAsksLogindOverTheBus) {
  orvexa::testing::TempDir dir;
  std::filesystem::create_directory(dir / "seats");
  Result<std::unique_ptr<PrivateBus>> bus = PrivateBus::Start(dir.Path());
  ASSERT_TRUE(bus.has_value()) << bus.error().Text();
  Result<std::unique_ptr<BusLogind>> logind = BusLogind::Start((*bus)->Address());
  ASSERT_TRUE(logind.has_value()) << logind.error().Text();
  LogindSessions sessions(dir.Path(), 5s, (*bus)->Address());

  EXPECT_TRUE(sessions.TerminateUser(1001).has_value());
  // A user logind does not know has no session left to end.
  EXPECT_TRUE(sessions.TerminateUser(kUnusedUid).has_value());
  // AccessDenied is not among the errors that LogindSessions gives a text of their own, so the
  // peer's error name and message appear unchanged after "TerminateUser failed".
  Result<void> refused = sessions.TerminateUser(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "unable to end the sessions of uid 0: TerminateUser failed "
            "(org.freedesktop.DBus.Error.AccessDenied: Refused for uid 0)");
  // Each call waits for its answer before the next begins, so the order is fixed. Exactly three
  // entries also show that neither the unknown user nor the refusal led to a second attempt.
  EXPECT_THAT((*logind)->Asked(), ElementsAre(1001u, kUnusedUid, 0u));
}

}  // namespace
}  // namespace orvexa::user::linux_accounts
