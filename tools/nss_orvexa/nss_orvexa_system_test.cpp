// The built libnss_orvexa.so.2 as the machine's programs meet it: real
// glibc NSS in getent and id, in a private system root with the module in
// nsswitch.conf, the cache at /run/vantorix-nss.cache and a fake agent on
// /run/vantorix-nss. Needs root; skipped otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/nss/wire/cache_format.h"
#include "lib/nss/wire/cache_writer.h"
#include "lib/user/linux/testing/private_system_root.h"
#include "lib/utils/files.h"
#include "lib/utils/run_program.h"
#include "tools/nss_orvexa/testing/fake_agent.h"

namespace orvexa::nss {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using user::linux_accounts::testing::PrivateSystemRoot;
using wire::CachedUser;

// RunProgram sets ORVEXA_NSS_CACHE_ONLY=1 unless the environment names it:
// the runs that may ask the agent name it empty.
constexpr const char* kMayAsk = "ORVEXA_NSS_CACHE_ONLY=";
constexpr const char* kModulePath = "/usr/lib/x86_64-linux-gnu/libnss_orvexa.so.2";

utils::ProgramOutcome Tool(std::vector<std::string> argv, std::vector<std::string> env = {kMayAsk}) {
  utils::ProgramRun run;
  run.argv = std::move(argv);
  run.env.insert(run.env.end(), env.begin(), env.end());
  auto out = utils::RunProgram(run);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Text());
  return out ? *out : utils::ProgramOutcome{};
}

// What the module's enabling changes, as this process sees it.
std::vector<std::string> MachineView() {
  auto conf = utils::ReadFileToBytes("/etc/nsswitch.conf");
  return {conf ? *conf : conf.error().Text(), utils::IsFileExist(kModulePath) ? "module" : "no module",
          utils::IsFileExist(wire::kModuleCachePath) ? "cache" : "no cache"};
}

class NssModuleSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = MachineView();
    auto root = PrivateSystemRoot::Enter();
    if (!root) GTEST_SKIP() << "no private system root here: " << root.error().Text();
    root_ = std::move(*root);
    auto enabled = root_->EnableNssModule(ORVEXA_NSS_MODULE);
    ASSERT_TRUE(enabled.has_value()) << enabled.error().Text();

    wire::CacheContent c;
    c.users = {{"alice", 200001, 200001, "Alice Doe", "/home/alice", "/bin/bash", -1, {27, 300000}}};
    c.groups = {{"alice", 200001, {}}, {"devs", 300000, {"alice"}}};
    auto w = utils::WriteFile(wire::kModuleCachePath, wire::EncodeCache(c), 0644, utils::OldMode::kReplace);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    ASSERT_EQ(::chown(wire::kModuleCachePath, 0, 0), 0);
  }

  std::vector<std::string> machine_;
  std::unique_ptr<PrivateSystemRoot> root_;
};

TEST_F(NssModuleSystemTest, GetentAndIdSeeCachedUsers) {
  EXPECT_EQ(Tool({"getent", "passwd", "alice"}).out, "alice:x:200001:200001:Alice Doe:/home/alice:/bin/bash\n");
  EXPECT_EQ(Tool({"getent", "passwd", "200001"}).out, "alice:x:200001:200001:Alice Doe:/home/alice:/bin/bash\n");
  EXPECT_EQ(Tool({"getent", "group", "devs"}).out, "devs:x:300000:alice\n");
  EXPECT_EQ(Tool({"getent", "group", "200001"}).out, "alice:x:200001:\n");
  EXPECT_EQ(Tool({"getent", "shadow", "alice"}).out, "alice:!*:::::::\n");
  EXPECT_EQ(Tool({"id", "alice"}).out,
            "uid=200001(alice) gid=200001(alice) groups=200001(alice),27(sudo),300000(devs)\n");
  EXPECT_EQ(Tool({"getent", "passwd", "root"}).out.substr(0, 7), "root:x:") << "files first";
  EXPECT_EQ(Tool({"getent", "passwd", "ghost"}).exit_status, 2) << "no agent to ask";

  // The root's end leaves the machine's view as it was.
  root_.reset();
  EXPECT_EQ(MachineView(), machine_);
}

// A miss by name asks the agent, unless the tool runs cache-only or the name
// can never be a directory user's (a password typed in its place).
TEST_F(NssModuleSystemTest, AMissByNameAsksTheAgentUnlessCacheOnlyOrRefused) {
  testing::FakeAgent agent(wire::kModuleSocketPath, [](const std::string& name) -> std::optional<std::string> {
    if (name != "bob") return wire::EncodeLookupAnswer(std::nullopt);
    return wire::EncodeLookupAnswer(CachedUser{"bob", 200010, 200010, "Bob", "/home/bob", "/bin/bash", -1, {}});
  });
  ASSERT_TRUE(agent.Serving());
  EXPECT_EQ(Tool({"getent", "passwd", "bob"}, {"ORVEXA_NSS_CACHE_ONLY=1"}).exit_status, 2);
  EXPECT_THAT(agent.Names(), IsEmpty());
  EXPECT_EQ(Tool({"getent", "passwd", "bob"}).out, "bob:x:200010:200010:Bob:/home/bob:/bin/bash\n");
  EXPECT_EQ(Tool({"getent", "passwd", "nosuchuser"}).exit_status, 2);
  EXPECT_EQ(Tool({"getent", "passwd", "correct horse battery"}).exit_status, 2);
  EXPECT_EQ(Tool({"getent", "passwd", "gdm-greeter"}).exit_status, 2);
  EXPECT_EQ(Tool({"getent", "passwd", "200010"}).exit_status, 2) << "uids come from the cache alone";
  EXPECT_THAT(agent.Names(), ElementsAre("bob", "nosuchuser"));
}

}  // namespace
}  // namespace orvexa::nss
