// Test support: everything one self-update needs, on this machine's real
// parts: a sandboxed data folder, a trusted HTTPS server factory, a real
// package of the agent for this machine (built by dpkg-deb), stand-ins for
// the installer and systemd-run, and options that point at them. systemd
// counts as not running the machine unless a test says otherwise.
#pragma once

#include <filesystem>
#include <string>

#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/testing/stand_in.h"
#include "lib/auto_update/testing/test_package.h"
#include "lib/auto_update/testing/trusted_https.h"
#include "lib/protocol/messages.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::auto_update::testing {

class UpdateEnv {
 public:
  UpdateEnv() {
    options.own_version = "1.0.0-00133";
    options.installer = installer.Path();
    options.systemd_run = systemd_run.Path();
    options.systemd_runtime_dir = scratch / "no-systemd";
    package_path = MakePackage(scratch.Path(), kAgentPackage, MachineArchitecture());
    package = ReadWholeFile(package_path);
    if (auto md5 = getMd5(package_path)) checksum = *md5;
  }

  // An announcement of build 134 at `url` with the package's checksum.
  protocol::DeviceUpgrade Announcement(const std::string& url) const {
    protocol::DeviceUpgrade message;
    message.BuildNumber = "134";
    message.Url = url;
    message.Checksum = checksum;
    return message;
  }

  // The installers folder and how many files it holds.
  std::string Installers() const { return sandbox.File("installers"); }
  long InstallerFiles() const {
    std::error_code ec;
    std::filesystem::directory_iterator it(Installers(), ec);
    return ec ? 0 : std::distance(it, std::filesystem::directory_iterator());
  }
  orvexa::testing::DataFolderSandbox sandbox;
  TrustedHttps https;
  orvexa::testing::TempDir scratch;  // the test's own files
  StandIn installer{scratch / "dpkg"};
  StandIn systemd_run{scratch / "systemd-run"};
  Options options;
  std::string package_path;  // the agent's package for this machine
  std::string package;       // its bytes
  std::string checksum;      // its MD5
};

}  // namespace orvexa::auto_update::testing
