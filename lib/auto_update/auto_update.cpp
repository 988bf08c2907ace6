/*
 * Takes one upgrade announcement from version check to a started installer. Update compares build
 * numbers, getFile picks a package from the installers folder or has downloadFile fetch one, and
 * RunInstaller spawns the installer on that path. getMd5 checks a file already in the folder and a
 * fresh download alike, so Update installs nothing whose digest differs from the announced one.
 * Download keeps the state of one transfer between curl's callbacks, and CleanSpawn holds the
 * spawn set-up. The installers folder carries over between calls, so a package fetched once can be
 * found again by its digest.
 */
#include "lib/auto_update/auto_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <curl/curl.h>
#include <openssl/evp.h>

#include "lib/auto_update/log.h"
#include "lib/base/fd.h"
#include "lib/base/text.h"
#include "lib/logger/logger.h"
#include "lib/openssl/ptr.h"
#include "lib/utils/config.h"
#include "lib/utils/version.h"

extern char** environ;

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

std::string NewPackageName() {
  boost::uuids::random_generator gen;
  std::string id = boost::uuids::to_string(gen());
  return "installer-" + id.substr(0, 8) + ".deb";
}

// The size-limit error for a limit of `max_size` bytes.
Error TooLarge(std::int64_t max_size) {
  // The text carries the limit while the cause lets callers test for ErrPackageTooLarge. Write and
  // TransferError both use it, so the error is the same whichever of them notices the size.
  return Errorf("package larger than {} bytes", max_size).WithCause(ErrPackageTooLarge);
}

// One download into one package file, with curl's callbacks. The file is
// made when the first byte of a successful answer arrives; Discard removes
// whatever was written.
class Download {
 public:
  Download(CURL* curl, std::string path, const Context& ctx, std::int64_t max_size)
      : curl_(curl), path_(std::move(path)), ctx_(ctx), max_size_(max_size) {}
  // curl holds this object's address as its callback data, so the object must stay in place until
  // the transfer is over.
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  static size_t OnWrite(char* data, size_t size, size_t nmemb, void* self) {
    return static_cast<Download*>(self)->Write(data, size * nmemb);
  }
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which TransferError turns
    // into ErrDownloadCancelled. curl also calls this while no data moves, so a stalled transfer
    // can be cancelled.
    return static_cast<Download*>(self)->ctx_.Done() ? 1 : 0;
  }

  // Makes the (empty) package file for an answer without a body.
  [[nodiscard]] Result<void> Finish() {
    // Without a body Write never ran and no file is open yet.
    if (!fd_) {
      if (auto r = Begin(); !r) return r;
    }
    // Some file systems report a failed write only on close, so the result counts as part of the
    // download.
    if (auto closed = fd_.Close(); !closed) return Fail(PathError("close", path_, closed.error()));
    return Ok();
  }
  void Discard() {
    fd_.Reset();
    // Unlinks only what this object opened: if the transfer fails before any body arrives, a file
    // already at the path is left alone.
    if (created_) ::unlink(path_.c_str());
  }
  // Why a callback stopped the transfer, when one did.
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  size_t Write(const char* data, size_t n) {
    if (!fd_) {
      if (auto r = Begin(); !r) return Stop(r.error());
    }
    // Checked before writing, so the file never grows past the limit, even when the answer states
    // no length. With a limit of 13 and 10 bytes written, a piece of 3 still fits and a piece of 4
    // stops the transfer.
    if (written_ + static_cast<std::int64_t>(n) > max_size_) {
      return Stop(TooLarge(max_size_));
    }
    if (auto r = WriteAll(fd_.Get(), std::string_view(data, n)); !r) {
      return Stop(PathError("write", path_, r.error()));
    }
    written_ += static_cast<std::int64_t>(n);
    return n;
  }

  // The file is made once an answer has begun. The status is not looked at:
  // an error page lands in the file and fails the digest check. Only this
  // user may touch the package between its digest check and the install.
  Result<void> Begin() {
    fd_.Reset(::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd_) return Fail(PathError("open", path_, errno));
    created_ = true;
    return Ok();
  }
  size_t Stop(Error e) {
    // curl itself would report only a general write error, so the real reason is kept here for
    // TransferError.
    failure_ = std::move(e);
    return 0;  // a short count makes curl fail the transfer
  }

  CURL* curl_;
  std::string path_;
  Context ctx_;
  std::int64_t max_size_;
  UniqueFd fd_;
  bool created_ = false;
  std::int64_t written_ = 0;
  std::optional<Error> failure_;
};

// The error of a finished transfer, named by its cause where it has one.
Error TransferError(CURLcode rc, const char* errbuf, const Download& download,
                    std::int64_t max_size) {
  // Comes first because after a stop in Write the curl code says less than the stored error.
  if (download.Failure()) return *download.Failure();
  // downloadFile zeroes the buffer beforehand, so an empty one means curl gave no detail.
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrDownloadCancelled;
    case CURLE_OPERATION_TIMEDOUT:
      return Error(detail).WithCause(ErrDownloadTooSlow);
    case CURLE_FILESIZE_EXCEEDED:
      // curl can refuse a stated length before any body reaches Write.
      return TooLarge(max_size);
    default:
      return Error(detail);
  }
}

// Whole seconds, at least one: curl counts the speed limit's time so.
long Seconds(Duration d) {
  // Rounds up, so 1500 ms becomes 2. Zero must not get through, as it would switch curl's speed
  // check off.
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<long>(std::max<decltype(s)>(s, 1));
}

// The attributes and file actions that start a program clean: a new
// session, no blocked signal, every signal at its default, and no descriptor
// but 0, 1 and 2.
class CleanSpawn {
 public:
  // Each step runs only if those before it succeeded, so rc_ keeps the first error. The two flags
  // record which objects were initialised, because the destructor may destroy only those.
  CleanSpawn() {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    rc_ = posix_spawnattr_init(&attr_);
    if (rc_ != 0) return;
    attr_ok_ = true;
    rc_ = posix_spawn_file_actions_init(&actions_);
    if (rc_ != 0) return;
    actions_ok_ = true;
    rc_ = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc_ == 0) rc_ = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc_ == 0) {
      // The mask and the default set take effect only when their flags are set. Both are needed,
      // since blocked and ignored signals survive an exec.
      rc_ = posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    // Also closes descriptors that were opened without O_CLOEXEC.
    if (rc_ == 0) rc_ = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~CleanSpawn() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  CleanSpawn(const CleanSpawn&) = delete;
  CleanSpawn& operator=(const CleanSpawn&) = delete;

  // 0, or the error number of the failed set-up.
  int SetupError() const { return rc_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
  int rc_ = 0;
};

}  // namespace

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

Result<void> downloadFile(const std::string& filepath, const std::string& url, const Context& ctx,
                          const Options& options) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("curl_easy_init failed");
  Download download(curl, filepath, ctx, options.max_package_size);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have a protocol list of their own, so the first URL and its redirects are limited
  // separately.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, as they would affect the whole multi-threaded
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_limit));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, Seconds(options.low_speed_time));
  // Refuses a package by its stated length; Write counts the bytes for answers without one.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options.max_package_size));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Download::OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
  // Progress calls are off by default; without this line OnProgress would never run and cancelling
  // `ctx` would not end the transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Download::OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &download);
  CURLcode rc = curl_easy_perform(curl);
  Result<void> result = Ok();
  if (rc != CURLE_OK) {
    result = Fail(TransferError(rc, errbuf, download, options.max_package_size));
  } else {
    result = download.Finish();
  }
  curl_easy_cleanup(curl);
  if (!result) {
    download.Discard();
    // Wrapping keeps the cause, so callers can still test for the named download errors.
    return Fail(WrapF(result.error(), "Get \"{}\": {}", url, result.error()));
  }
  return Ok();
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
    // An entry that has vanished since the listing is passed over like a folder.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto md5 = getMd5(path);
    // A file that cannot be read does not end the search; the next name is tried.
    if (md5 && *md5 == message.Checksum) {
      log.Info("md5 of '{}' match, use it", path);
      return path;
    }
  }

  std::string path = *folder + "/" + NewPackageName();
  log.Info("No md5-matched file exists, download from '{}' to '{}'", message.Url, path);
  if (auto r = downloadFile(path, message.Url, ctx, options); !r) return Fail(r.error());
  // The digest is taken from the file on disk, the same one the installer will open.
  auto md5 = getMd5(path);
  if (!md5) return Fail(md5.error());
  if (*md5 != message.Checksum) {
    return Failf("file checksum not match for '{}': '{}' != '{}'", path, *md5, message.Checksum);
  }
  return path;
}

Result<void> RunInstaller(const std::string& path, const std::string& installer) {
  CleanSpawn spawn;
  if (spawn.SetupError() != 0) {
    return Fail(Wrap(ErrnoError(spawn.SetupError()), fmt::format("exec: \"{}\"", installer)));
  }
  std::vector<std::string> args = {installer, "--force-confdef", "--force-confold", "-i", path};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn call
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, installer.c_str(), spawn.Actions(), spawn.Attr(), argv.data(),
                          environ);
  // posix_spawnp returns the error number itself and does not report through errno. Success means
  // the installer started, not that it installed anything.
  if (rc != 0) return Fail(Wrap(ErrnoError(rc), fmt::format("exec: \"{}\"", installer)));
  // Nobody looks at the installer's result; reap it so it leaves no zombie.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return Ok();
}

Result<void> Update(const protocol::DeviceUpgrade& message, const Context& ctx,
                    const Options& options) {
  std::vector<std::string> parts = SplitHyphen(options.own_version);
  // A version with no hyphen or with several has no usable build number, so the comparison is
  // skipped and the package is installed.
  if (parts.size() == 2) {
    std::int64_t own = BuildNumber(parts[1]);
    std::int64_t announced = BuildNumber(message.BuildNumber);
    // Only equality stops the upgrade: with own build 133, an announced "00133" does nothing,
    // while 120 installs the older build. Text that is no number counts as 0 and so differs from
    // 133.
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
  if (auto r = RunInstaller(*path, options.installer); !r) {
    log.Error("RunInstaller failed for '{}'", *path);
    return r;
  }
  return Ok();
}

}  // namespace orvexa::auto_update
