#include "lib/user/linux/user_processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/user/context/user_interface.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::user::linux_accounts {
namespace {

using namespace std::chrono_literals;

// A process of its own uid, apart from every other test's accounts.
constexpr uid_t kUid = 43160;

// A status file as /proc writes it, for the uid lines given.
std::string Status(const std::string& state, const std::string& uids) {
  return "Name:\tsleep\nState:\t" + state + "\nTgid:\t7\nUid:\t" + uids + "\nGid:\t100\t100\t100\t100\n";
}

// Which processes count as the user's: real, effective or saved uid (as the
// account tools count them), never the file-system uid alone, never a zombie.
TEST(ProcessesOf, CountsTheUidsTheAccountToolsCount) {
  orvexa::testing::TempDir proc;
  struct Entry {
    const char* pid;
    std::string status;
  };
  const Entry entries[] = {
      {"10", Status("S (sleeping)", "43160\t43160\t43160\t43160")},
      {"11", Status("R (running)", "0\t43160\t0\t0")},
      {"12", Status("S (sleeping)", "0\t0\t43160\t0")},
      {"13", Status("S (sleeping)", "0\t0\t0\t43160")},
      {"14", Status("Z (zombie)", "43160\t43160\t43160\t43160")},
      {"15", Status("S (sleeping)", "431600\t1\t2\t3")},
      {"self", Status("S (sleeping)", "43160\t43160\t43160\t43160")},
  };
  for (const Entry& e : entries) {
    std::filesystem::create_directories(proc / e.pid);
    std::ofstream(proc / (std::string(e.pid) + "/status")) << e.status;
  }
  std::vector<pid_t> pids = ProcessesOf(kUid, proc.Path());
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<pid_t>{10, 11, 12}));
}

// A real process of the user: the wait ends when it does, woken by its end,
// and a stop or the deadline ends it first otherwise.
TEST(WaitForNoProcesses, EndsWithTheUsersLastProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another uid";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kUid) != 0 || ::setuid(kUid) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      if (!ProcessesOf(kUid).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  EXPECT_TRUE(Is(WaitForNoProcesses(kUid, Duration::zero(), nullptr), ErrProcessesRemain));
  EXPECT_TRUE(Is(WaitForNoProcesses(kUid, 50ms, nullptr), ErrProcessesRemain));
  Context stop = Context::Background();
  std::thread cancel([&] {
    std::this_thread::sleep_for(50ms);
    stop.Cancel();
  });
  EXPECT_TRUE(Is(WaitForNoProcesses(kUid, std::chrono::hours(1), &stop), ErrProcessesRemain));
  cancel.join();

  std::thread end([&] {
    std::this_thread::sleep_for(50ms);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  });
  EXPECT_TRUE(WaitForNoProcesses(kUid, std::chrono::hours(1), nullptr));
  end.join();
  EXPECT_THAT(ProcessesOf(kUid), ::testing::IsEmpty());
}

}  // namespace
}  // namespace orvexa::user::linux_accounts
