// The self-update: fetch the announced installer package, check its digest
// and start the installer on it without waiting.
//
// Thread rules: every function runs on its caller's thread (the
// conversation's handler thread for an announcement); a download blocks it
// until it ends, fails its limits, or `ctx` is cancelled.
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

// Why a download ended early.
inline const Error ErrDownloadCancelled = Error::Named("download cancelled");
inline const Error ErrDownloadTooSlow = Error::Named("download too slow");
inline const Error ErrPackageTooLarge = Error::Named("package too large");

struct Options {
  // The running agent's version; its build number follows the one hyphen.
  std::string own_version;
  // The package installer, looked up on PATH: Debian's dpkg, which runs the
  // package's maintainer scripts (they restart the agent).
  std::string installer = "dpkg";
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
// is cancelled.
Result<void> Update(const protocol::DeviceUpgrade& message, const Context& ctx,
                    const Options& options = DefaultOptions());

// Finds a package in the installers folder whose digest matches, or
// downloads one; returns its path.
Result<std::string> getFile(const protocol::DeviceUpgrade& message, const Context& ctx,
                            const Options& options = DefaultOptions());

// HTTP GET of `url` into `filepath` (created 0600, emptied if it exists). The
// file is made once the answer's body begins (or empty for an empty body);
// the status is not looked at, so an error page lands in the file and fails
// the digest check. On any failure no file is left behind. Ends
// early with ErrDownloadCancelled when `ctx` is cancelled, ErrDownloadTooSlow
// under the speed limit, ErrPackageTooLarge above the size limit.
Result<void> downloadFile(const std::string& filepath, const std::string& url, const Context& ctx,
                          const Options& options = DefaultOptions());

// The MD5 digest of the file as 32 lowercase hexadecimal digits.
Result<std::string> getMd5(const std::string& path);

// Starts `installer --force-confdef --force-confold -i <path>` in a new
// session, without a shell and without waiting for it: unattended, files an
// administrator changed are kept. The installer starts with no blocked and no
// ignored signals and with no open descriptor but 0, 1 and 2.
Result<void> RunInstaller(const std::string& path, const std::string& installer = "dpkg");

}  // namespace orvexa::auto_update
