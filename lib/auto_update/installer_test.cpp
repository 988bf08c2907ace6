#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/testing/update_env.h"

namespace orvexa::auto_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::StandIn;

class InstallerTest : public ::testing::Test {
 protected:
  testing::UpdateEnv env_;
  const std::string package_ = env_.scratch / "installer-1234abcd.deb";
};

// When systemd runs the machine, systemd-run starts dpkg as a transient unit
// of its own and is waited for; its failure, or its not ending in time, is
// the installer's failure.
TEST_F(InstallerTest, AsATransientUnitWhenSystemdRunsTheMachine) {
  fs::create_directories(env_.scratch / "systemd");
  env_.options.systemd_runtime_dir = env_.scratch / "systemd";
  env_.options.systemd_run_timeout = 300ms;
  struct Case {
    const char* name;
    std::string extra;
    int status;
    const char* error;  // "" : started
  } cases[] = {
      {"started", "", 0, ""},
      {"refused", "echo 'Failed to start transient service unit: Access denied' >&2", 1,
       "Failed to start transient service unit: Access denied"},
      {"hangs", "exec sleep 30", 0, "did not end within"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn systemd_run(env_.options.systemd_run, c.extra, c.status);
    systemd_run.Forget();
    auto r = RunInstaller(package_, env_.options);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
      // systemd may still start a unit that systemd-run asked for.
      EXPECT_EQ(Is(r.error(), ErrInstallerMayRun), c.status == 0);
      continue;
    }
    auto args = systemd_run.Args(0ms);  // waited for: recorded already
    ASSERT_TRUE(args);
    ASSERT_EQ(args->size(), 12u) << ::testing::PrintToString(*args);
    EXPECT_THAT((*args)[0], MatchesRegex("--unit=orvexa-agent-upgrade-[0-9a-f]{8}"));
    EXPECT_THAT(std::vector<std::string>(args->begin() + 1, args->end()),
                ElementsAre("--description=Orvexa agent upgrade", "--collect", "--quiet",
                            "--property=Type=exec", "--setenv=DEBIAN_FRONTEND=noninteractive", "--",
                            env_.installer.Path(), "--force-confdef", "--force-confold", "-i",
                            package_));
    EXPECT_FALSE(env_.installer.Ran()) << "systemd starts dpkg, not the agent";
  }

  // Every upgrade has a unit of its own.
  StandIn systemd_run(env_.options.systemd_run);
  systemd_run.Forget();
  ASSERT_TRUE(RunInstaller(package_, env_.options));
  std::string first = (*systemd_run.Args())[0];
  systemd_run.Forget();
  ASSERT_TRUE(RunInstaller(package_, env_.options));
  EXPECT_NE((*systemd_run.Args())[0], first);
}

// Bit `sig` of a /proc status mask line ("SigBlk:\t0000000000004002").
bool MaskHas(const std::string& line, int sig) {
  std::uint64_t mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

// Without systemd, dpkg starts in a session of its own, unattended, with no
// blocked or ignored stop signals and with none of the agent's descriptors
// beyond 0, 1 and 2, whatever the calling thread blocks and keeps open.
TEST_F(InstallerTest, InANewSessionOtherwise) {
  const std::string out = env_.scratch.Path();
  StandIn installer(env_.options.installer,
                    "grep -E '^Sig(Blk|Ign)' /proc/$$/status > " + out + "/status\n" +
                        "ls /proc/self/fd > " + out + "/fds\n" +
                        "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $DEBIAN_FRONTEND\" > " + out + "/session");
  sigset_t stop_signals;
  sigset_t old_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask), 0);
  struct sigaction ignore {};
  struct sigaction old_int {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  // Without O_CLOEXEC, and well above where the listing's own one lands.
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  int leaked = ::fcntl(null_fd, F_DUPFD, 40);
  ::close(null_fd);
  ASSERT_GE(leaked, 40);

  auto r = RunInstaller(package_, env_.options);
  ::close(leaked);
  ::sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  auto args = installer.Args();
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ElementsAre("--force-confdef", "--force-confold", "-i", package_));
  EXPECT_FALSE(env_.systemd_run.Ran());

  // The session's leader, unattended.
  std::ifstream session(out + "/session");
  std::string pid, sid, frontend;
  session >> pid >> sid >> frontend;
  EXPECT_EQ(pid, sid);
  EXPECT_EQ(frontend, "noninteractive");

  std::ifstream status(out + "/status");
  std::string blocked;
  std::string ignored;
  std::getline(status, blocked);
  std::getline(status, ignored);
  ASSERT_THAT(blocked, ::testing::StartsWith("SigBlk:"));
  ASSERT_THAT(ignored, ::testing::StartsWith("SigIgn:"));
  EXPECT_EQ(std::stoull(blocked.substr(blocked.find('\t') + 1), nullptr, 16), 0u) << blocked;
  EXPECT_FALSE(MaskHas(ignored, SIGTERM) || MaskHas(ignored, SIGINT)) << ignored;

  // Besides 0, 1 and 2 only the listing's own descriptor of its folder.
  std::ifstream fds(out + "/fds");
  std::set<int> open;
  for (int fd; fds >> fd;) open.insert(fd);
  std::set<int> extra = open;
  for (int fd : {0, 1, 2}) extra.erase(fd);
  EXPECT_TRUE(open.contains(1));
  EXPECT_LE(extra.size(), 1u) << ::testing::PrintToString(open);
  EXPECT_FALSE(open.contains(leaked)) << ::testing::PrintToString(open);

  env_.options.installer = env_.scratch / "no-such-installer";
  EXPECT_FALSE(RunInstaller(package_, env_.options));
}

}  // namespace
}  // namespace orvexa::auto_update
