// The agent binary in a sandboxed data folder: start-up transitions, parking,
// a failed start-up and the stop.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/crypto/keys.h"
#include "lib/db/stores.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

// Handed to posix_spawn, so the child sees the variables set by the fixture.
extern char** environ;

namespace orvexa::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A file that does not exist reads as an empty string, which lets the polling helpers start before
// the agent has created its files.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Prepares a data folder, starts the real binary on it and watches it from outside through its
// log, its status file and its socket. Each test writes device_status itself before calling Start,
// because the agent picks its path from the status it finds at start-up.
class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetConfigCache();
    ::setenv("ORVEXA_PIPE_DIR", pipe_dir_.Path().c_str(), 1);
    fs::create_directories(sandbox_.File("log"));
    fs::create_directories(sandbox_.File("data"));
    ASSERT_TRUE(utils::WriteFile(sandbox_.File("config_version"), "3"));
    ASSERT_TRUE(utils::WriteFile(sandbox_.File("tenant"), "acme"));
    // Nothing listens there: connection attempts fail fast.
    ASSERT_TRUE(utils::WriteFile(sandbox_.File("domain"), "127.0.0.1:1"));
    ASSERT_TRUE(utils::WriteFile(sandbox_.File("k2"), std::string(16, '\x44')));
    ASSERT_TRUE(crypto::SetPrivateKey("c2stpvtaDh3jQLj="));
    device_uuid::DeviceSignature sig;
    // The signature comes from the machine running the test, so the child finds a matching one at
    // start-up. Where none can be collected, the tests are skipped rather than failed.
    if (auto r = device_uuid::CollectDeviceSignature(sig); !r) {
      GTEST_SKIP() << "this machine gives no hardware signature: " << r.error().Text();
    }
    ASSERT_TRUE(device_uuid::SaveToFile(sandbox_.File("device_signature"), sig));
  }

  void TearDown() override {
    // pid_ is positive only while a child is still to be reaped, for example after a failed
    // assertion. The guard matters because kill with -1 would signal every process the user may
    // reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("ORVEXA_PIPE_DIR");
  }

  void Start() {
    // A local copy, because argv needs a pointer to writable characters.
    std::string bin = ORVEXA_SERVICE_BINARY;
    char* argv[] = {bin.data(), nullptr};
    // posix_spawn returns the error number itself and 0 on success.
    ASSERT_EQ(::posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv, environ), 0);
  }

  // Sends SIGTERM and returns how long the process took to end.
  std::chrono::milliseconds StopAndWait() {
    auto start = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Polls for about 10 seconds, 1000 rounds of 10 ms. If the process is still running then, pid_
    // keeps its value and TearDown kills it.
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // True for a normal exit only; a process ended by the signal itself fails here, so the
        // agent has to handle SIGTERM.
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  std::string ServiceLog() { return ReadAll(sandbox_.File("log/service.log")); }

  // Reads the whole log again every 20 ms until the text appears or the time is up. The text may
  // have been written at any time since the start.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (ServiceLog().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string Status() { return ReadAll(sandbox_.File("device_status")); }
  bool SocketExists() { return fs::exists(pipe_dir_.Path() + "/vantorix-service"); }

  // Both folders outlive TearDown, so they are removed only after a leftover process has been
  // killed.
  testing::DataFolderSandbox sandbox_;
  testing::TempDir pipe_dir_;
  pid_t pid_ = -1;
};

TEST_F(AgentProcess, FirstStartWaitsForRebootAndStopMovesToInit) {
  ASSERT_TRUE(utils::WriteFile(sandbox_.File("device_status"), "newly_installed"));
  Start();
  ASSERT_TRUE(WaitForLog("[ipcThread] start")) << ServiceLog();
  EXPECT_EQ(Status(), "reboot_needed");
  EXPECT_THAT(ServiceLog(), HasSubstr("====== Start service: 1.0.0-00133 ======"));
  EXPECT_THAT(ServiceLog(), HasSubstr("Service start with status 'newly_installed'"));
  // The log line above is written before the server is up, so the socket gets up to 5 more seconds
  // to appear.
  for (int i = 0; i < 500 && !SocketExists(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(SocketExists());
  struct stat st {};
  ASSERT_EQ(::stat(sandbox_.File("device_status").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  EXPECT_LT(StopAndWait(), 5500ms);
  EXPECT_EQ(pid_, -1) << "the process ended";
  // Start-up moved the status from newly_installed to reboot_needed, and the stop moves it on to
  // init.
  EXPECT_EQ(Status(), "init");
  std::string log = ServiceLog();
  EXPECT_THAT(log, HasSubstr("Service stopping ..."));
  EXPECT_THAT(log, HasSubstr("====== Stop service: 1.0.0-00133 ======"));
  EXPECT_THAT(log, HasSubstr("[syncThread] stopped"));
  EXPECT_THAT(log, HasSubstr("[websocketThreads] stopped"));
  EXPECT_THAT(log, HasSubstr("[ipcThread] stopped"));
  EXPECT_FALSE(SocketExists()) << "the socket is removed on stop";
  std::size_t crlf = 0;
  // Counts the \r\n pairs, stepping over both characters each time. The number equals that of all
  // newlines only if each newline has a \r before it.
  for (std::size_t at = 0; (at = log.find("\r\n", at)) != std::string::npos; at += 2) ++crlf;
  EXPECT_EQ(crlf, static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')))
      << "every line ends with \\r\\n";
  EXPECT_THAT(ReadAll(sandbox_.File("log/stderr.txt")), HasSubstr("Init at "));
}

TEST_F(AgentProcess, EndStateParksWithoutWorkers) {
  ASSERT_TRUE(utils::WriteFile(sandbox_.File("device_status"), "removed"));
  Start();
  ASSERT_TRUE(WaitForLog("Service start with status 'removed'")) << ServiceLog();
  // Gives workers time to appear if they were started by mistake; without the wait the checks
  // below could pass too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(SocketExists());
  EXPECT_THAT(ServiceLog(), Not(HasSubstr("[ipcThread] start")));
  EXPECT_THAT(ServiceLog(), Not(HasSubstr("[websocketThreads] start")));
  EXPECT_LT(StopAndWait(), 2000ms);
  // An end state survives the stop, unlike reboot_needed in the test above.
  EXPECT_EQ(Status(), "removed");
}

// Without the stored signature the agent gets no further than the check: no status line is logged
// and no socket appears. The process stays alive until it is told to stop, and the status is still
// init afterwards.
TEST_F(AgentProcess, MissingSignatureStopsTheStartUp) {
  ASSERT_TRUE(utils::WriteFile(sandbox_.File("device_status"), "init"));
  fs::remove(sandbox_.File("device_signature"));
  Start();
  ASSERT_TRUE(WaitForLog("checkDeviceSignature failed (")) << ServiceLog();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(SocketExists());
  EXPECT_THAT(ServiceLog(), Not(HasSubstr("Service start with status")));
  EXPECT_LT(StopAndWait(), 2000ms);
  EXPECT_EQ(Status(), "init");
}

TEST_F(AgentProcess, UnknownAccountBackendStopsTheStartUpTouchingNothing) {
  ASSERT_TRUE(utils::WriteFile(sandbox_.File("device_status"), "newly_installed"));
  ASSERT_TRUE(utils::WriteFile(sandbox_.File("account_backend"), "ldap"));
  Start();
  ASSERT_TRUE(WaitForLog("Unable to open the account backend (unknown account backend 'ldap' in "
                         "the configuration item 'account_backend' (expected 'system' or 'table'))"))
      << ServiceLog();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(SocketExists());
  EXPECT_THAT(ServiceLog(), Not(HasSubstr("Service start with status")));
  // Still newly_installed, where a normal start would have written reboot_needed, so the backend
  // is opened before the status is moved on.
  EXPECT_EQ(Status(), "newly_installed");
  EXPECT_LT(StopAndWait(), 2000ms);
}

TEST_F(AgentProcess, ChangedSignatureStopsWorkAndParksNextTime) {
  ASSERT_TRUE(utils::WriteFile(sandbox_.File("device_status"), "approved"));
  // Each part differs from the real hardware, so the comparison at start-up cannot come out as a
  // match.
  device_uuid::DeviceSignature other;
  other.BiosUuid = "00000000-0000-0000-0000-000000000001";
  other.DiskUuids = {"other-disk"};
  other.MacAddrs = {"02:00:00:00:00:01"};
  ASSERT_TRUE(device_uuid::SaveToFile(sandbox_.File("device_signature"), other));
  Start();
  ASSERT_TRUE(WaitForLog("SetDeviceStatus device_signature_changed")) << ServiceLog();
  // The log line may come before the file is written, so the status gets up to 2 seconds to
  // follow.
  for (int i = 0; i < 200 && Status() != "device_signature_changed"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Status(), "device_signature_changed");
  EXPECT_NE(ReadAll(sandbox_.File("device_signature")).find(other.BiosUuid), 0u);
  EXPECT_THAT(ReadAll(sandbox_.File("device_signature")), Not(HasSubstr(other.BiosUuid)))
      << "the current signature is saved";
  EXPECT_LT(StopAndWait(), 2000ms);
}

}  // namespace
}  // namespace orvexa::service
