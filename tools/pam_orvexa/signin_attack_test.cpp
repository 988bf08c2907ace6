// The sign-in as a local attacker meets it, through the stack that Debian's
// pam-auth-update writes from the package's profile, over the machine's own
// accounts in a private mount namespace, with the real agent (system account
// backend), real pam_unix and pamtester:
//   - a flood of stalled connections from one local user leaves root's
//     sign-ins (and every other user's) to the agent;
//   - the stale local password of an account the agent keeps never opens it,
//     whether the agent runs, is hung, flooded or stopped;
//   - ALICE, a local account beside the directory's alice, keeps its own
//     password and is never signed in with alice's;
//   - guessing is slowed, and the right password works again soon after;
//   - a screen locker (a program of the user) unlocks its own account with
//     the directory password, online and offline, and no other account.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/fd.h"
#include "lib/ipc/wire/testing/peer_process.h"
#include "tools/pam_orvexa/testing/pam_sandbox.h"

namespace orvexa::system_test {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kFrameEnd = "^^2552*1814^^";

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// How many times `needle` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

// What the agent made of a flood's connections: answered (taken) or closed
// at once (turned away).
struct FloodCounts {
  int answered = 0;
  int closed = 0;
};

// Asks on each connection to sign alice in and then never goes on, as su
// processes stopped with SIGSTOP would; after a second, counts what the
// agent made of them.
FloodCounts Stall(std::vector<UniqueFd>& conns) {
  const std::string auth = std::string(R"({"action":"auth","data":{"username":"alice"}})") + kFrameEnd;
  for (UniqueFd& fd : conns) {
    // One the agent closed already refuses it: counted below.
    if (fd) (void)::send(fd.Get(), auth.data(), auth.size(), MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  FloodCounts counts;
  for (UniqueFd& fd : conns) {
    if (!fd) continue;
    char buf[512];
    ssize_t n = ::recv(fd.Get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) ++counts.answered;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ++counts.closed;
  }
  return counts;
}

// Runs `sign_in` in this process with real uid `uid` and effective uid 0,
// as a setuid su started by that user runs (pamtester through setpriv would
// be a secure execution, in which a sanitized module cannot load).
PamRun AsSetuidProgramOf(uid_t uid, const std::function<PamRun()>& sign_in) {
  EXPECT_EQ(::setresuid(uid, 0, 0), 0) << std::strerror(errno);
  PamRun run = sign_in();
  EXPECT_EQ(::setresuid(0, 0, 0), 0) << std::strerror(errno);
  return run;
}

class SignInUnderAttack : public PamSystemStack {
 protected:
  void SetUp() override {
    PamSystemStack::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
    ASSERT_NO_FATAL_FAILURE(AddUser("bob", "Bob Roe"));
    // Local accounts made before the machine was bound: alice and bob with
    // the local passwords they had then, ALICE (an administrator) beside
    // alice, a local guest and mallory, a local user who is no directory user.
    // Their uids lie apart from those of the other tests' accounts: the
    // programs run here as these users must not make another test's
    // account look busy to its account tools (the pid namespace is shared).
    uid_t uid = 43001;
    for (const std::string name : {"alice", "bob", "ALICE", "guest", "mallory"}) {
      local_[name] = NewPassword();
      std::vector<std::string> extra{"-u", std::to_string(uid++)};
      if (name == "ALICE") extra.insert(extra.end(), {"-G", "sudo"});
      ASSERT_NO_FATAL_FAILURE(AddLocalUser(name, local_[name], extra));
    }
    ASSERT_NO_FATAL_FAILURE(Install({"--accounts", "system"}));
    ASSERT_NO_FATAL_FAILURE(BringUpApproved());
    ASSERT_NO_FATAL_FAILURE(EnableProfile());
    service_ = SystemService();
    // The agent took alice and bob in: the list beside its socket names them.
    ASSERT_TRUE(WaitFor([&] {
      std::string list = ReadFile(PipeDir() + "/vantorix-managed");
      return list.find("\nalice\n") != std::string::npos && list.find("\nbob\n") != std::string::npos;
    })) << ReadFile(PipeDir() + "/vantorix-managed");
  }

  // Whether pamtester signed `user` in with `password`, run through setpriv
  // with `setpriv_options` (see Pamtester).
  bool SignsIn(const std::string& user, const std::string& password, const std::string& setpriv_options = "",
               ToolRun* out = nullptr) {
    ToolRun run = Pamtester(setpriv_options, service_, user, password);
    if (out != nullptr) *out = run;
    return run.exit_code == 0;
  }

  // How often `needle` occurs in the service log and its rotated copies.
  std::size_t CountInLogs(const std::string& needle) {
    std::size_t n = Count(ServiceLog(), needle);
    for (int copy = 1; copy <= 16; ++copy) n += Count(ReadFile(ServiceLogPath() + "_" + std::to_string(copy)), needle);
    return n;
  }

  // The password field of `user` in the private /etc/shadow.
  std::string ShadowHash(const std::string& user) {
    std::ifstream in("/etc/shadow");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(user + ":", 0) == 0) {
        std::string rest = line.substr(user.size() + 1);
        return rest.substr(0, rest.find(':'));
      }
    }
    return "";
  }

  std::map<std::string, std::string> local_;  // local account -> its local password
  std::string service_;
};

// The local password of an account the agent keeps is locked (kept aside,
// never deleted), ALICE keeps hers, and with the agent up, hung or stopped
// no stale local password opens alice, while the local accounts the agent
// does not keep sign in through pam_unix as before.
TEST_F(SignInUnderAttack, TheStaleLocalPasswordNeverOpensAManagedAccount) {
  EXPECT_EQ(ShadowHash("alice").rfind('!', 0), 0u) << "alice's local password is not locked";
  EXPECT_EQ(ShadowHash("ALICE").rfind('!', 0), std::string::npos) << "ALICE's local password was locked";

  // Up.
  EXPECT_TRUE(SignsIn("alice", passwords_.at("alice")));
  EXPECT_FALSE(SignsIn("alice", local_.at("alice")));
  EXPECT_TRUE(SignsIn("ALICE", local_.at("ALICE"))) << "ALICE keeps her own password";
  ToolRun folded;
  EXPECT_FALSE(SignsIn("ALICE", passwords_.at("alice"), "", &folded)) << "alice's directory password must not open ALICE";
  // The directory's answer for ALICE (its alice) is refused at once: the
  // sign-in neither waits out the directory's time-out nor cuts the agent's
  // connection (the failure delay is all it costs).
  EXPECT_LT(folded.took, std::chrono::milliseconds(4500));
  EXPECT_TRUE(SignsIn("guest", local_.at("guest"))) << "a local guest signs in through pam_unix";
  EXPECT_TRUE(SignsIn("mallory", local_.at("mallory")));

  // Offline: the stores answer for alice, never for ALICE.
  ASSERT_TRUE(SigninSaysConnected(true));
  ASSERT_EQ(Signin({"set-connected", "false"}).exit_code, 0);
  ASSERT_TRUE(SigninSaysConnected(false));
  EXPECT_TRUE(SignsIn("alice", passwords_.at("alice")));
  EXPECT_FALSE(SignsIn("ALICE", passwords_.at("alice")));
  EXPECT_TRUE(SignsIn("ALICE", local_.at("ALICE")));

  // Hung: a local user waits no longer than the probe, alice's stale
  // password still fails.
  ASSERT_EQ(::kill(AgentPid(), SIGSTOP), 0);
  ToolRun local_run;
  EXPECT_TRUE(SignsIn("mallory", local_.at("mallory"), "", &local_run));
  EXPECT_LT(local_run.took, std::chrono::milliseconds(3500)) << "a hung agent held a local user's sign-in";
  std::cout << "[ figures ] a local user's sign-in with the agent hung: " << local_run.took.count() << " ms\n";
  ToolRun hung;
  EXPECT_FALSE(SignsIn("alice", local_.at("alice"), "", &hung));
  EXPECT_THAT(hung.err, HasSubstr(kUnavailable));
  ASSERT_EQ(::kill(AgentPid(), SIGCONT), 0);

  // Stopped.
  ASSERT_TRUE(StopAgent().ended);
  ToolRun down;
  EXPECT_FALSE(SignsIn("alice", local_.at("alice"), "", &down));
  EXPECT_THAT(down.err, HasSubstr(kUnavailable));
  EXPECT_FALSE(SignsIn("alice", passwords_.at("alice")));
  EXPECT_TRUE(SignsIn("mallory", local_.at("mallory")));
  EXPECT_TRUE(SignsIn("guest", local_.at("guest")));
}

// One local user's flood of stalled sign-ins gets a few slots; root's
// sign-in goes through at once; the user's own sign-ins during the flood
// find no way in past the agent; once the flood ends, the service is back.
TEST_F(SignInUnderAttack, AFloodFromOneUserLeavesTheOthersTheirSignIns) {
  // mallory's su processes: real uid mallory's, effective root.
  const uid_t mallory = UidOf("mallory");
  auto flood = std::make_unique<orvexa::testing::PeerProcess>(
      SocketPath(), orvexa::testing::PeerIds{mallory, 0, static_cast<gid_t>(mallory)}, 300);
  const auto [answered, closed] = Stall(flood->Conns());
  EXPECT_LE(answered, 4) << "one user's programs hold at most a few connections";
  EXPECT_GE(answered + closed, 290) << "the flood's connections were neither taken nor turned away";

  // mallory's own su (real uid mallory, effective root) finds the slots
  // taken: the sign-in ends at the agent, never with a local password.
  const std::string stack = SystemStack("nodelay");
  PamRun refused = AsSetuidProgramOf(mallory, [&] { return WithPassword(stack, "alice", local_.at("alice")); });
  EXPECT_EQ(refused.auth, PAM_AUTH_ERR) << pam_strerror(nullptr, refused.auth);
  EXPECT_EQ(refused.conv.errors, std::vector<std::string>{kUnavailable});
  auto start = Clock::now();
  EXPECT_TRUE(SignsIn("alice", passwords_.at("alice"))) << "root's sign-in under the flood";
  const auto root_took = Since(start);
  EXPECT_LT(root_took, std::chrono::seconds(5));
  EXPECT_TRUE(SignsIn("bob", passwords_.at("bob"), AsUser("bob"))) << "another user's screen locker under the flood";
  std::cout << "[ figures ] flood of 300 stalled connections from one user: " << answered << " taken, " << closed
            << " turned away; root's sign-in under it: " << root_took.count() << " ms\n";

  flood.reset();
  start = Clock::now();
  PamRun back = AsSetuidProgramOf(mallory, [&] { return WithPassword(stack, "alice", passwords_.at("alice")); });
  EXPECT_EQ(back.auth, PAM_SUCCESS) << "right after the flood, the user's su goes through: "
                                    << pam_strerror(nullptr, back.auth);
  EXPECT_LT(Since(start), std::chrono::seconds(5));
}

// Guessing one name, as fast as PAM allows without its failure delay: five
// passwords are checked at once, then one per period (2 s, doubling); the
// right password works again as soon as the period after the guessing ends.
TEST_F(SignInUnderAttack, GuessingIsSlowedAndTheRightPasswordWorksAgainSoon) {
  const std::string stack = SystemStack("nodelay");
  const std::size_t checked_before = CountInLogs("GoodClientProof failed");
  const std::size_t held_before = CountInLogs("too many failed sign-ins in a row");
  const auto start = Clock::now();
  int guesses = 0;
  std::chrono::milliseconds first_five{0};
  while (Since(start) < std::chrono::seconds(5)) {
    ASSERT_EQ(WithPassword(stack, "alice", NewPassword()).auth, PAM_AUTH_ERR);
    if (++guesses == 5) first_five = Since(start);
  }
  const auto guessing = Since(start);
  const std::size_t checked = CountInLogs("GoodClientProof failed") - checked_before;
  const std::size_t held = CountInLogs("too many failed sign-ins in a row") - held_before;
  EXPECT_EQ(checked + held, static_cast<std::size_t>(guesses));
  EXPECT_LE(checked, 7u) << "five at once, then one in each period";
  EXPECT_GE(held, 1u);

  const auto stopped = Clock::now();
  bool back = false;
  while (!back && Since(stopped) < std::chrono::seconds(20)) {
    back = WithPassword(stack, "alice", passwords_.at("alice")).auth == PAM_SUCCESS;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(back) << "the right password did not work again after the guessing";
  const double per_minute_before = 5 * 60'000.0 / static_cast<double>(std::max<long>(1, first_five.count()));
  const double per_minute_after = static_cast<double>(checked) * 60'000.0 / static_cast<double>(guessing.count());
  std::cout << "[ figures ] guessing: " << guesses << " guesses in " << guessing.count() << " ms, " << checked
            << " passwords checked; checks per minute: " << static_cast<long>(per_minute_before) << " before the throttle, "
            << static_cast<long>(per_minute_after) << " with it; the right password worked again "
            << Since(stopped).count() << " ms after the guessing stopped\n";
}

// A screen locker runs as its user and calls PAM for that user: it unlocks
// with the directory password, online and offline, never for another
// account, and not once the user is disabled. The agent records its
// sign-ins, which the locker itself cannot.
TEST_F(SignInUnderAttack, AScreenLockerUnlocksItsOwnAccountOnly) {
  const std::int64_t seq = LastSeq();
  ToolRun run;
  EXPECT_TRUE(SignsIn("alice", passwords_.at("alice"), AsUser("alice"), &run)) << run.err;
  EXPECT_FALSE(SignsIn("alice", local_.at("alice"), AsUser("alice"))) << "the stale local password unlocked";
  EXPECT_FALSE(SignsIn("bob", passwords_.at("bob"), AsUser("alice"))) << "alice's locker signed bob in";
  EXPECT_FALSE(SignsIn("mallory", local_.at("mallory"), AsUser("alice"))) << "alice's locker signed mallory in";
  ASSERT_TRUE(Ctl({"drop"}).ok());
  EXPECT_TRUE(WaitActivity("alice has signed in to " + HostName() + " successfully.", seq));
  EXPECT_TRUE(WaitActivity("alice has failed to sign in to " + HostName() + ".", seq));

  ASSERT_TRUE(SigninSaysConnected(true));
  ASSERT_EQ(Signin({"set-connected", "false"}).exit_code, 0);
  ASSERT_TRUE(SigninSaysConnected(false));
  EXPECT_TRUE(SignsIn("alice", passwords_.at("alice"), AsUser("alice"))) << "offline";
  ASSERT_EQ(Signin({"set-connected", "true"}).exit_code, 0);
  ASSERT_TRUE(SigninSaysConnected(true));

  ASSERT_TRUE(Ctl({"disable-user", "user=alice"}).ok());
  ASSERT_TRUE(WaitFor([&] { return !SignsIn("alice", passwords_.at("alice"), AsUser("alice"), &run); }))
      << "a disabled user unlocked";
  EXPECT_THAT(run.err, HasSubstr(kDisabled));
}

}  // namespace
}  // namespace orvexa::system_test
