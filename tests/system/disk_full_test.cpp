// The agent on a full disk: its data folder is a small tmpfs that the test
// fills while the agent runs. The agent keeps serving the sign-in socket
// and the server connection, corrupts nothing, tells of every activity
// record it could not keep, and goes on by itself once space is freed.
//
// The tmpfs is mounted in a mount namespace of the test's own (the test
// thread leaves the machine's namespace for it and comes back at the end);
// the agent, started from that thread, lives in it too. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/fd.h"
#include "tests/system/agent_sandbox.h"
#include "tests/system/store_checks.h"

namespace orvexa::system_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTmpfsSize = "4m";
const char* const kKeptFiles[] = {"device_signature", "private.key", "device_status"};

class AgentDiskFull : public AgentSandbox {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    machine_ns_.Reset(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(machine_ns_) << std::strerror(errno);
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "unshare(CLONE_NEWNS): " << std::strerror(errno);
    in_own_ns_ = true;
    // Nothing mounted here may reach the machine.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    AgentSandbox::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(DataDir());
    std::string options = std::string("size=") + kTmpfsSize + ",mode=0755";
    ASSERT_EQ(::mount("orvexa-data", DataDir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      options.c_str()),
              0)
        << std::strerror(errno);
    mounted_ = true;
    ASSERT_NO_FATAL_FAILURE(StartDirectory());
  }

  void TearDown() override {
    if (!in_own_ns_) return;
    AgentSandbox::TearDown();  // stops the children (and cannot remove the mount point)
    if (mounted_) ::umount2(DataDir().c_str(), MNT_DETACH);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
    // Back to the machine's namespace; the private one ends with its last user.
    EXPECT_EQ(::setns(machine_ns_.Get(), CLONE_NEWNS), 0) << std::strerror(errno);
  }

  std::string FillerPath() const { return DataDir() + "/filler"; }

  // Writes the filler until the tmpfs is full; returns the bytes written.
  std::size_t FillDisk() {
    UniqueFd fd(::open(FillerPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd) << std::strerror(errno);
    if (!fd) return 0;
    const std::string chunk(4096, 'x');
    std::size_t total = 0;
    while (true) {
      ssize_t n = ::write(fd.Get(), chunk.data(), chunk.size());
      if (n <= 0) {
        EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
        break;
      }
      total += static_cast<std::size_t>(n);
    }
    return total;
  }

  std::map<std::string, std::string> KeptFiles() const {
    std::map<std::string, std::string> files;
    for (const char* name : kKeptFiles) files[name] = ReadFile(DataFile(name));
    return files;
  }

  UniqueFd machine_ns_;
  bool in_own_ns_ = false;
  bool mounted_ = false;
};

TEST_F(AgentDiskFull, KeepsServingTellsOfLostRecordsAndGoesOnOnceSpaceIsFreed) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(AddUser("carol", "Carol Jones"));
  ASSERT_NO_FATAL_FAILURE(Install({"--local-user", "alice", "--local-user", "carol"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  const std::map<std::string, std::string> kept = KeptFiles();

  // The disk fills up under the running agent.
  const std::size_t filled = FillDisk();
  std::cout << "the filler took " << filled / 1024 << " KiB of the " << kTmpfsSize << " tmpfs"
            << std::endl;
  const std::size_t log_size = ServiceLog().size();

  // Work that writes the stores and records activities: a disabled user
  // (its store records cannot be written, so it waits for a later change),
  // a sign-in that the sign-in component records, and a dropped connection
  // made again.
  std::int64_t seq = LastSeq();
  ASSERT_TRUE(Ctl({"disable-user", "user=carol"}).ok());
  ToolRun recorded = Signin({"add-activity", "user_login_succeeded", "alice", "pc-full"});
  EXPECT_EQ(recorded.exit_code, 0) << recorded.err;
  ASSERT_TRUE(Ctl({"drop"}).ok());
  EXPECT_FALSE(WaitMessages("deviceStatus", seq, 1, 20s).empty()) << "no reconnection on a full disk";
  EXPECT_TRUE(SigninSaysConnected(true)) << "the connection is not made again on a full disk";
  ToolRun key = SignInForKey("alice");
  EXPECT_EQ(key.exit_code, 0) << "the socket does not serve on a full disk: " << Scrub(key.err);
  EXPECT_TRUE(KeptFiles() == kept) << "an installation file changed on the full disk";

  // Space comes back: the next changes of the directory go through, their
  // activities go out, with no restart.
  fs::remove(FillerPath());
  seq = LastSeq();
  ASSERT_TRUE(Ctl({"update-user", "user=carol", "display_name=Carol Smith"}).ok());
  EXPECT_TRUE(WaitFor([&] {
    json carol = Account("carol");
    return carol.value("full_name", "") == "Carol Smith" && !carol.value("enabled", true);
  })) << Account("carol").dump();
  ASSERT_TRUE(Ctl({"enable-user", "user=carol"}).ok());
  EXPECT_TRUE(WaitFor([&] { return Account("carol").value("enabled", false); })) << Account("carol").dump();
  // The uploader rests a minute after each upload (within which the
  // activity of a change may fall, or not), and a new connection uploads at
  // once what it holds back; the activity is recorded a moment after the
  // account changed, so the connection is dropped until it went. (An enabled
  // user's activity says the user was taken over.)
  EXPECT_TRUE(WaitFor([&] {
    return Ctl({"drop"}).ok() && WaitActivity("carol has been taken over by Orvexa", seq, 3s);
  })) << "no activity went out after space was freed";
  EXPECT_EQ(SignInForKey("alice").exit_code, 0);

  // The failed store write and the record that could not be kept were told
  // of (the log lines written while the disk was full were held back until
  // it took writes again).
  const std::string log = ServiceLog();
  std::string since_full = log.substr(std::min(log_size, log.size()));
  ExpectHas(since_full, "fail to insert into ", "(the failed store write)");
  bool told = false;
  for (std::size_t at = 0; (at = since_full.find("activity record lost", at)) != std::string::npos; ++at) {
    std::size_t end = since_full.find('\n', at);
    if (since_full.substr(at, end - at).find("pc-full") != std::string::npos) told = true;
  }
  EXPECT_TRUE(told) << "the record that the full disk did not take was not told of";
  std::cout << "errors and warnings logged from the full disk on:\n";
  std::istringstream lines(since_full);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("level=error") != std::string::npos || line.find("level=warn") != std::string::npos) {
      std::cout << "  " << Scrub(line.substr(0, 300)) << "\n";
    }
  }
  StopAgent();
  for (const std::string& store : SqliteStores(DataDir())) {
    std::string result = IntegrityCheck(store);
    std::cout << "integrity of " << store.substr(DataDir().size() + 1) << ": " << result << std::endl;
    EXPECT_EQ(result, "ok") << store;
  }
  EXPECT_TRUE(KeptFiles() == kept) << "an installation file changed";
  EXPECT_TRUE(Accounts().is_object()) << "the account table does not read";
}

}  // namespace
}  // namespace orvexa::system_test
