#include "lib/auto_update/auto_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/evp.h>

#include "lib/auto_update/internal.h"
#include "lib/auto_update/log.h"
#include "lib/base/fd.h"
#include "lib/base/text.h"
#include "lib/logger/logger.h"
#include "lib/openssl/ptr.h"
#include "lib/utils/config.h"
#include "lib/utils/version.h"

namespace orvexa::auto_update {

namespace {

// Decimal text as a number; anything else counts as 0.
std::int64_t BuildNumber(const std::string& text) {
  return ParseDecimal(text).value_or(0);
}

// Empty pieces are kept, so the result has one part more than there are hyphens: "7.1-133" gives
// "7.1" and "133", "7.1-" gives "7.1" and "", and an empty string gives one empty part. Update
// relies on that count.
std::vector<std::string> SplitHyphen(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find('-', start);
    // substr takes a length, not an end: in "7.1-133" the first pass has start 0 and at 3, the
    // second starts at 4 and takes the rest.
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string NewPackageName() { return "installer-" + RandomTag() + ".deb"; }

// A refused package goes, so that failed pushes do not pile up.
void RemovePackage(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log.Warning("cannot delete the refused package: {}", PathError("remove", path, errno));
    return;
  }
  log.Info("deleted the refused package '{}'", path);
}

// The package at `path` once it passed CheckPackage; deleted when it does not.
Result<std::string> Checked(const std::string& path, const Options& options, const Context& ctx) {
  if (auto r = CheckPackage(path, options, &ctx); !r) {
    RemovePackage(path);
    return Fail(r.error());
  }
  return path;
}

}  // namespace

std::string RandomTag() {
  boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen()).substr(0, 8);
}

Options DefaultOptions() {
  Options options;
  options.own_version = kAgentVersion;
  // A stored 4096 becomes the limit, while a stored 0 gives the default.
  options.max_package_size =
      utils::GetConfigNumber(utils::kConfigMaxUpgradeSize, kDefaultMaxPackageSize, 1);
  return options;
}

Result<std::string> getMd5(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  openssl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return Fail("md5: cannot initialise the digest");
  }
  // Read in pieces: a package is too large to hold whole.
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
    if (n < 0) {
      // The interrupted read delivered nothing, so repeating it leaves the digest correct.
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) {
      return Fail("md5: cannot update the digest");
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return Fail("md5: cannot finish the digest");
  // For MD5 len is 16, giving 32 digits. getFile compares them as plain text, so an announced
  // checksum in upper case does not match.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<std::string> getFile(const protocol::DeviceUpgrade& message, const Context& ctx,
                            const Options& options) {
  auto folder = utils::GetDataFolder("installers");
  if (!folder) return Fail(folder.error());
  ::mkdir(folder->c_str(), 0755);

  Result<std::vector<std::string>> names = SortedFolderNames(*folder);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    std::string path = *folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto md5 = getMd5(path);
    if (md5 && *md5 == message.Checksum) {
      log.Info("md5 of '{}' match, use it", path);
      return Checked(path, options, ctx);
    }
  }

  std::string path = *folder + "/" + NewPackageName();
  log.Info("No md5-matched file exists, download from '{}' to '{}'", message.Url, path);
  if (auto r = downloadFile(path, message.Url, ctx, options); !r) return Fail(r.error());
  auto md5 = getMd5(path);
  if (!md5) {
    RemovePackage(path);
    return Fail(md5.error());
  }
  if (*md5 != message.Checksum) {
    RemovePackage(path);
    return Failf("file checksum not match for '{}': '{}' != '{}'", path, *md5, message.Checksum);
  }
  return Checked(path, options, ctx);
}

Result<void> Update(const protocol::DeviceUpgrade& message, const Context& ctx,
                    const Options& options) {
  std::vector<std::string> parts = SplitHyphen(options.own_version);
  if (parts.size() == 2) {
    std::int64_t own = BuildNumber(parts[1]);
    std::int64_t announced = BuildNumber(message.BuildNumber);
    if (own == announced) {
      log.Info("deviceUpgrade version is the same as current version {}", message.BuildNumber);
      return Ok();
    }
    log.Info("deviceUpgrade from '{}' to '{}'", own, announced);
  }
  auto path = getFile(message, ctx, options);
  if (!path) {
    log.Error("getFile failed, {}", path.error());
    return Fail(path.error());
  }
  log.Info("RunInstaller '{}'", *path);
  if (auto r = RunInstaller(*path, options, &ctx); !r) {
    log.Error("RunInstaller failed for '{}'", *path);
    // A package the installer may still open stays until the next start.
    if (!Is(r.error(), ErrInstallerMayRun)) RemovePackage(*path);
    return r;
  }
  return Ok();
}

}  // namespace orvexa::auto_update
