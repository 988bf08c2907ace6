// The self-update: fetch the announced installer package, check its digest
// and start the installer on it without waiting.
#pragma once

#include <chrono>
#include <string>

#include "lib/protocol/messages.h"
#include "lib/utils/error.h"

namespace orvexa::auto_update {

struct Options {
  // The running agent's version; its build number follows the one hyphen.
  std::string own_version;
  // The installer program, looked up on PATH.
  std::string installer = "msiexec";
};
Options DefaultOptions();

// The whole upgrade for one announcement.
Result<void> Update(const protocol::DeviceUpgrade& message, const Options& options = DefaultOptions());

// Finds a package in the installers folder whose digest matches, or
// downloads one; returns its path.
Result<std::string> getFile(const protocol::DeviceUpgrade& message);

// HTTP GET of `url` into `filepath` (created 0600, emptied if it exists). The
// response status is not looked at: a wrong body fails the digest check.
Result<void> downloadFile(const std::string& filepath, const std::string& url);

// The MD5 digest of the file as 32 lowercase hexadecimal digits.
Result<std::string> getMd5(const std::string& path);

// Starts `installer /i <path> /qn` in a new session, without a shell and
// without waiting for it.
Result<void> RunInstaller(const std::string& path, const std::string& installer = "msiexec");

}  // namespace orvexa::auto_update
