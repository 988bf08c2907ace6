// The self-update: fetch the announced installer package over https, check
// its digest and that it is the agent's package for this machine, and start
// the installer on it detached from the agent.
//
// Thread rules: every function runs on its caller's thread (the worker's,
// lib/auto_update/worker.h, for an announcement); a download blocks it until
// it ends, fails its limits, or `ctx` is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/protocol/messages.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace orvexa::auto_update {

// The largest package fetched unless the item "max_upgrade_size" says
// otherwise.
inline constexpr std::int64_t kDefaultMaxPackageSize = std::int64_t{1} << 30;

// The Debian package of the agent: the only one the self-update installs.
inline constexpr const char* kAgentPackage = "orvexa-agent";

// Why a download ended early.
inline const Error ErrDownloadCancelled = Error::Named("download cancelled");
inline const Error ErrDownloadTooSlow = Error::Named("download too slow");
inline const Error ErrPackageTooLarge = Error::Named("package too large");
// A package address (or a redirect) whose scheme is not https.
inline const Error ErrNotHttps = Error::Named("only https is fetched");
// A package that is not the agent's for this machine.
inline const Error ErrWrongPackage = Error::Named("not the agent's package for this machine");
// An installer start that was cut short (time-out, stop) after systemd-run
// had asked for the unit: the installer may still run, so its package stays.
inline const Error ErrInstallerMayRun = Error::Named("the installer may still start");

struct Options {
  // The running agent's version; its build number follows the one hyphen.
  std::string own_version;
  // The package installer: Debian's dpkg, which runs the package's
  // maintainer scripts (they restart the agent).
  std::string installer = "dpkg";
  // Reads a package's control fields (`dpkg-deb --field`).
  std::string package_reader = "dpkg-deb";
  // Names this machine's architecture (`dpkg --print-architecture`).
  std::string architecture_reader = "dpkg";
  // Starts the installer as a transient unit when systemd runs the machine.
  std::string systemd_run = "systemd-run";
  // The folder that exists only when systemd runs the machine.
  std::string systemd_runtime_dir = "/run/systemd/system";
  // How long systemd-run may take to start the installer's unit, and how
  // long a reading of the package or of the architecture may take.
  Duration systemd_run_timeout = std::chrono::seconds(30);
  Duration check_timeout = std::chrono::seconds(30);
  // A download that moves fewer than `low_speed_limit` bytes a second for
  // `low_speed_time` is given up.
  std::int64_t low_speed_limit = 1024;
  Duration low_speed_time = std::chrono::seconds(60);
  // A package larger than this many bytes is refused.
  std::int64_t max_package_size = kDefaultMaxPackageSize;
};
// The running agent's version and the package size limit of the data
// folder's item "max_upgrade_size" (read anew on every call).
Options DefaultOptions();

// The whole upgrade for one announcement; a download ends early when `ctx`
// is cancelled. A package that fails a check, or whose installer does not
// start, is deleted.
Result<void> Update(const protocol::DeviceUpgrade& message, const Context& ctx,
                    const Options& options = DefaultOptions());

// Finds a package in the installers folder whose digest matches, or
// downloads one, and checks it (CheckPackage); returns its path. A package
// that fails its digest or its check is deleted.
Result<std::string> getFile(const protocol::DeviceUpgrade& message, const Context& ctx,
                            const Options& options = DefaultOptions());

// HTTPS GET of `url` into `filepath` (created 0600, emptied if it exists).
// Any other scheme, of the address or of a redirect, fails with ErrNotHttps
// (the address's before any connection). The server is trusted as the
// websocket's (lib/curl_tls/trust.h). The file is made once the answer's body
// begins (or empty for an empty body); the status is not looked at, so an
// error page lands in the file and fails the digest check. On any failure no
// file is left behind. Ends early with ErrDownloadCancelled when `ctx` is
// cancelled, ErrDownloadTooSlow under the speed limit, ErrPackageTooLarge
// above the size limit.
Result<void> downloadFile(const std::string& filepath, const std::string& url, const Context& ctx,
                          const Options& options = DefaultOptions());

// The MD5 digest of the file as 32 lowercase hexadecimal digits.
Result<std::string> getMd5(const std::string& path);

// Fails with ErrWrongPackage unless the package file is the agent's
// (control field Package) for this machine's architecture (control field
// Architecture against `dpkg --print-architecture`). The readers are killed
// when `stop` is cancelled.
Result<void> CheckPackage(const std::string& path, const Options& options = DefaultOptions(),
                          const Context* stop = nullptr);

// Starts `installer --force-confdef --force-confold -i <path>` detached from
// the agent, unattended (DEBIAN_FRONTEND=noninteractive; files an
// administrator changed are kept). When systemd runs the machine, as a
// transient unit of its own through systemd-run, waited for until the unit
// started (a failure of systemd-run is the result); otherwise in a new
// session, without a shell and without waiting, with no blocked and no
// ignored signals and no open descriptor but 0, 1 and 2. A systemd-run that
// does not end in time, or is cut short by `stop`, fails with
// ErrInstallerMayRun.
Result<void> RunInstaller(const std::string& path, const Options& options = DefaultOptions(),
                          const Context* stop = nullptr);

}  // namespace orvexa::auto_update
