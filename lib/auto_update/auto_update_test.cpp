#include "lib/auto_update/auto_update.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/auto_update/testing/stand_in.h"
#include "lib/auto_update/testing/update_env.h"
#include "lib/utils/config.h"

namespace orvexa::auto_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::MakePackage;
using testing::Page;

class AutoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::ResetConfigCache(); }
  void TearDown() override { utils::ResetConfigCache(); }

  testing::UpdateEnv env_;
  Context ctx_ = Context::Background();
};

TEST_F(AutoUpdateTest, Md5IsLowerCaseHex) {
  std::ofstream(env_.scratch / "empty");
  EXPECT_EQ(*getMd5(env_.scratch / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_THAT(env_.checksum, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_FALSE(getMd5(env_.scratch / "missing"));
}

TEST_F(AutoUpdateTest, SameBuildDoesNothing) {
  for (const char* build : {"133", "00133", "+133"}) {
    protocol::DeviceUpgrade msg = env_.Announcement("https://127.0.0.1:1/never");
    msg.BuildNumber = build;
    EXPECT_TRUE(Update(msg, ctx_, env_.options)) << build;
  }
  EXPECT_FALSE(fs::exists(env_.Installers()));
}

TEST_F(AutoUpdateTest, DownloadsOnceChecksAndInstalls) {
  auto server = env_.https.Serve({{"/pkg.deb", {200, env_.package}}});
  protocol::DeviceUpgrade msg = env_.Announcement(server->Url("/pkg.deb"));
  msg.BuildNumber = "not-a-number";  // counts as 0: installs
  ASSERT_TRUE(Update(msg, ctx_, env_.options));
  EXPECT_EQ(server->Requests(), 1);
  auto args = env_.installer.Args();
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 4u);
  EXPECT_THAT((std::vector<std::string>{(*args)[0], (*args)[1], (*args)[2]}),
              ElementsAre("--force-confdef", "--force-confold", "-i"));
  const std::string path = (*args)[3];
  EXPECT_THAT(path, MatchesRegex(env_.Installers() + "/installer-[0-9a-f]{8}\\.deb"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The same checksum again: the file is found by its digest, no download.
  env_.installer.Forget();
  ASSERT_TRUE(Update(msg, ctx_, env_.options));
  EXPECT_EQ(server->Requests(), 1);
  EXPECT_EQ(env_.installer.Args(), args);
}

// A package that fails its digest or is not the agent's package for this
// machine is refused and deleted; nothing is installed.
TEST_F(AutoUpdateTest, RefusedPackagesAreDeleted) {
  std::string upper = env_.checksum;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string other_name = MakePackage(env_.scratch.Path(), "other-tool", testing::MachineArchitecture());
  const std::string other_arch = MakePackage(env_.scratch.Path(), kAgentPackage, testing::OtherArchitecture());
  struct Case {
    const char* name;
    std::string body;      // served as /pkg.deb
    std::string checksum;  // "" : the body's own
    std::string error;
    bool wrong_package;
  } cases[] = {
      {"upper-case checksum", env_.package, upper,
       "': '" + env_.checksum + "' != '" + upper + "'", false},
      {"another package", testing::ReadWholeFile(other_name), "",
       "is 'other-tool', not 'orvexa-agent'", true},
      {"another architecture", testing::ReadWholeFile(other_arch), "",
       "is for the architecture '" + testing::OtherArchitecture() + "', this machine's is '" +
           testing::MachineArchitecture() + "'",
       true},
      {"not a package", "package-bytes", "", "cannot read the package fields of '", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = env_.https.Serve({{"/pkg.deb", {200, c.body}}});
    protocol::DeviceUpgrade msg = env_.Announcement(server->Url("/pkg.deb"));
    if (c.checksum.empty()) {
      std::ofstream(env_.scratch / "body", std::ios::binary) << c.body;
      msg.Checksum = *getMd5(env_.scratch / "body");
    } else {
      msg.Checksum = c.checksum;
    }
    auto r = Update(msg, ctx_, env_.options);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    EXPECT_EQ(Is(r, ErrWrongPackage), c.wrong_package) << r.error().Text();
    EXPECT_EQ(env_.InstallerFiles(), 0);
    EXPECT_FALSE(env_.installer.Ran());
  }

  // An error page lands in the file and fails the digest.
  auto server = env_.https.Serve({});
  auto r = Update(env_.Announcement(server->Url("/missing.deb")), ctx_, env_.options);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("file checksum not match for '"));
  EXPECT_EQ(env_.InstallerFiles(), 0);
}

// A file of the installers folder found by its digest is checked as a
// download would be: a foreign one is deleted, and nothing is fetched.
TEST_F(AutoUpdateTest, AFileFoundByItsDigestIsCheckedToo) {
  const std::string foreign = MakePackage(env_.scratch.Path(), kAgentPackage, testing::OtherArchitecture());
  fs::create_directories(env_.Installers());
  const std::string kept = env_.Installers() + "/installer-0badf00d.deb";
  fs::copy_file(foreign, kept);
  auto server = env_.https.Serve({{"/pkg.deb", {200, env_.package}}});
  protocol::DeviceUpgrade msg = env_.Announcement(server->Url("/pkg.deb"));
  msg.Checksum = *getMd5(kept);
  auto r = Update(msg, ctx_, env_.options);
  EXPECT_TRUE(Is(r, ErrWrongPackage));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(server->Connections(), 0);
  EXPECT_FALSE(env_.installer.Ran());
}

// An installer that does not start fails the upgrade and its package goes.
TEST_F(AutoUpdateTest, AnInstallerThatDoesNotStartDeletesThePackage) {
  auto server = env_.https.Serve({{"/pkg.deb", {200, env_.package}}});
  env_.options.installer = env_.scratch / "no-such-installer";
  auto r = Update(env_.Announcement(server->Url("/pkg.deb")), ctx_, env_.options);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("no-such-installer"));
  EXPECT_EQ(env_.InstallerFiles(), 0);
}

// A systemd-run cut short by the stop may have asked for the unit already:
// the package stays for the installer that may still start.
TEST_F(AutoUpdateTest, AStopDuringTheInstallersStartKeepsThePackage) {
  auto server = env_.https.Serve({{"/pkg.deb", {200, env_.package}}});
  std::filesystem::create_directories(env_.scratch / "systemd");
  env_.options.systemd_runtime_dir = env_.scratch / "systemd";
  testing::StandIn systemd_run(env_.options.systemd_run, "touch '" + (env_.scratch / "asked") + "'; exec sleep 30");
  systemd_run.Forget();
  Context stop = Context::Background().WithCancel();
  std::thread stopper([&] {
    while (!std::filesystem::exists(env_.scratch / "asked")) std::this_thread::sleep_for(5ms);
    stop.Cancel();
  });
  auto r = Update(env_.Announcement(server->Url("/pkg.deb")), stop, env_.options);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInstallerMayRun)) << r.error().Text();
  EXPECT_EQ(env_.InstallerFiles(), 1);
}

TEST_F(AutoUpdateTest, DefaultsAndTheSizeLimitOfTheDataFolder) {
  Options defaults = DefaultOptions();
  EXPECT_EQ(defaults.max_package_size, kDefaultMaxPackageSize);
  EXPECT_EQ(kDefaultMaxPackageSize, 1024 * 1024 * 1024);
  EXPECT_EQ(defaults.low_speed_limit, 1024);
  EXPECT_EQ(defaults.low_speed_time, 60s);
  EXPECT_EQ(defaults.installer, "dpkg");
  EXPECT_EQ(defaults.package_reader, "dpkg-deb");
  EXPECT_EQ(defaults.systemd_run, "systemd-run");
  EXPECT_EQ(defaults.systemd_runtime_dir, "/run/systemd/system");
  EXPECT_EQ(defaults.systemd_run_timeout, 30s);
  ASSERT_TRUE(utils::SetConfig(utils::kConfigMaxUpgradeSize, "4096"));
  EXPECT_EQ(DefaultOptions().max_package_size, 4096);
  ASSERT_TRUE(utils::SetConfig(utils::kConfigMaxUpgradeSize, "0"));
  EXPECT_EQ(DefaultOptions().max_package_size, kDefaultMaxPackageSize);
}

}  // namespace
}  // namespace orvexa::auto_update
