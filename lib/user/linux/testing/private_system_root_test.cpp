/*
 * Runs the real account tools inside a private system root and checks that their changes show up
 * there and leave the machine's own account files as they were. The fixture records the machine's
 * state before any root exists and compares it in TearDown, after the test body's roots have gone
 * out of scope. Only one root can be held at a time, so a test that needs a second one has to drop
 * the first. Where Enter fails, the tests skip with its reason.
 */
#include "lib/user/linux/testing/private_system_root.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "lib/utils/files.h"
#include "lib/utils/run_program.h"

namespace orvexa::user::linux_accounts::testing {
namespace {

const char* const kAccountFiles[] = {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"};

// The machine's account files as this process sees them now.
std::map<std::string, std::string> AccountFiles() {
  // An unreadable file is recorded as its error text, so the comparison also notices a file that
  // became readable or stopped being so.
  std::map<std::string, std::string> files;
  for (const char* path : kAccountFiles) {
    auto content = utils::ReadFileToBytes(path);
    files[path] = content ? *content : "unreadable: " + content.error().Text();
  }
  return files;
}

// Compares without printing: the shadow files hold password hashes.
void ExpectSameFiles(const std::map<std::string, std::string>& before,
                     const std::map<std::string, std::string>& after) {
  for (const char* path : kAccountFiles) {
    EXPECT_TRUE(before.at(path) == after.at(path)) << path << " changed";
  }
}

utils::ProgramOutcome Tool(const std::vector<std::string>& argv) {
  utils::ProgramRun run;
  run.argv = argv;
  auto out = utils::RunProgram(run);
  EXPECT_TRUE(out.has_value()) << argv[0] << ": " << (out ? "" : out.error().Text());
  return out ? *out : utils::ProgramOutcome{};
}

// ASSERT macros need a function that returns void, so a failure is recorded here and each caller
// stops its own test on the null result.
std::unique_ptr<PrivateSystemRoot> EnterOrNull() {
  auto root = PrivateSystemRoot::Enter();
  if (!root) {
    ADD_FAILURE() << root.error().Text();
    return nullptr;
  }
  return std::move(*root);
}

class PrivateSystemRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the first Enter, after which /etc shows the copy instead of the machine's
    // files.
    machine_ = AccountFiles();
    // The machine may have a real alice, so her status is kept for comparison rather than assumed
    // to be "not found".
    machine_alice_ = Tool({"getent", "passwd", "alice"}).exit_status;
    // The probe is destroyed when SetUp returns, which frees the place for the root that the test
    // enters itself.
    auto probe = PrivateSystemRoot::Enter();
    if (!probe) GTEST_SKIP() << "no private system root here: " << probe.error().Text();
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp.
    if (IsSkipped()) return;
    ExpectSameFiles(machine_, AccountFiles());
    EXPECT_EQ(Tool({"getent", "passwd", "alice"}).exit_status, machine_alice_);
  }

  std::map<std::string, std::string> machine_;
  int machine_alice_ = -1;
};

TEST_F(PrivateSystemRootTest, AccountToolsChangeOnlyThePrivateCopy) {
  auto root = EnterOrNull();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Tool({"getent", "passwd", "root"}).exit_status, 0);
  EXPECT_EQ(Tool({"getent", "group", "sudo"}).exit_status, 0);
  // getent exits with 2 when the key is not in the database.
  EXPECT_EQ(Tool({"getent", "passwd", "alice"}).exit_status, 2) << "the copy holds no regular user";

  utils::ProgramOutcome add = Tool({"useradd", "-m", "-c", "Alice Doe", "alice"});
  ASSERT_EQ(add.exit_status, 0) << add.err;
  utils::ProgramOutcome get = Tool({"getent", "passwd", "alice"});
  EXPECT_EQ(get.exit_status, 0);
  EXPECT_NE(get.out.find(":Alice Doe:/home/alice:"), std::string::npos) << get.out;
  EXPECT_TRUE(utils::IsDirExist("/home/alice"));
  EXPECT_TRUE(utils::IsDirExist(root->Folder() + "/home/alice"));
  EXPECT_EQ(Tool({"gpasswd", "-a", "alice", "sudo"}).exit_status, 0);
  EXPECT_NE(Tool({"id", "-nG", "alice"}).out.find("sudo"), std::string::npos);

  // Folder() returns a reference into the root, so the path is copied before reset() destroys it.
  std::string folder = root->Folder();
  root.reset();
  EXPECT_FALSE(utils::IsDirExist(folder)) << "the copies are removed";
  EXPECT_FALSE(utils::IsDirExist("/home/alice"));
}

TEST_F(PrivateSystemRootTest, EachRootStartsAfresh) {
  {
    auto first = EnterOrNull();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(Tool({"useradd", "alice"}).exit_status, 0);

    auto second = PrivateSystemRoot::Enter();
    EXPECT_FALSE(second.has_value()) << "one root at a time";
  }
  auto again = EnterOrNull();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Tool({"getent", "passwd", "alice"}).exit_status, 2);
  EXPECT_EQ(Tool({"useradd", "alice"}).exit_status, 0);
}

}  // namespace
}  // namespace orvexa::user::linux_accounts::testing
