#include "lib/utils/files.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "lib/base/fd.h"

namespace orvexa::utils {

// The descriptor stays the caller's and is not closed here; with no path at hand, the error says
// only "read".
Result<std::string> ReadToBytes(int fd) {
  Result<std::string> content = ReadAll(fd);
  if (!content) return Fail(Wrap(content.error(), "read"));
  return content;
}

Result<std::string> ReadFileToBytes(const std::string& file_path) {
  UniqueFd fd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", file_path, errno));
  Result<std::string> content = ReadAll(fd.Get());
  if (!content) return Fail(PathError("read", file_path, content.error()));
  return content;
}

namespace {

FileStamp StampFrom(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  // Widened before the multiplication, so the product has 64 bits even where time_t is narrower: 5
  // s and 20 ns become 5000000020.
  s.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

}  // namespace

// stat follows symbolic links, as open does, so this stamp and that of ReadFileStamped both
// describe the file a link leads to.
Result<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return StampFrom(st);
}

bool IsRacy(const FileStamp& stamp, std::chrono::milliseconds window) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The later time counts, because a program can set the modification time back, while doing so
  // moves the change time forward.
  const std::int64_t changed = std::max(stamp.mtime_ns, stamp.ctime_ns);
  // With a window of 20 ms, a change 5 ms ago is racy and one exactly 20 ms ago is not. A stamp
  // ahead of the clock gives a negative difference and so counts as racy too.
  return now - changed < std::chrono::duration_cast<std::chrono::nanoseconds>(window).count();
}

Result<StampedContent> ReadFileStamped(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  struct stat st {};
  // Taken before the content is read: if the file is rewritten during the read, the stamp is the
  // older one, and the next comparison leads to a new read. A stamp taken afterwards could pass a
  // mix of old and new bytes off as current.
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  Result<std::string> content = ReadAll(fd.Get());
  if (!content) return Fail(PathError("read", path, content.error()));
  return StampedContent{std::move(*content), StampFrom(st)};
}

// The parser reports bad input, empty input included, by throwing; the catch turns that into a
// failed Result, so callers need no handler for it.
Result<nlohmann::json> ReadToJson(std::string_view bytes) {
  try {
    return nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

// A read failure names the path, whereas a parse failure carries only the parser's text, since
// ReadToJson is not given the path.
Result<nlohmann::json> ReadFileToJson(const std::string& file_path) {
  auto bytes = ReadFileToBytes(file_path);
  if (!bytes) return Fail(bytes.error());
  return ReadToJson(*bytes);
}

namespace {

// The folder that holds `path` ("." for a bare name).
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/item" the substring before the slash would be empty, so the root is named outright;
  // "/a/item" gives "/a".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Gives the new file at `fd` its permission bits, and the old file's owner
// where it had another one and this process may set it. `old_file`: the
// status of the file being replaced, null for a new one.
Result<void> SetModeOf(int fd, const std::string& path, const struct stat* old_file,
                       const WriteOptions& options) {
  // A new file has no bits to keep, so `perm` applies to it even under kKeep.
  const bool keep = options.old_mode == OldMode::kKeep && old_file != nullptr;
  const mode_t mode = keep ? (old_file->st_mode & 07777) : options.perm;
  // fchmod sets the bits exactly; a mode passed to open would be narrowed by the umask.
  if (::fchmod(fd, mode) != 0) return Fail(PathError("chmod", path, errno));
  if (keep && (old_file->st_uid != ::geteuid() || old_file->st_gid != ::getegid())) {
    // Best effort: only root may give a file away. (A (void) cast does not
    // quiet the unused-result warning of fortified builds.)
    if (::fchown(fd, old_file->st_uid, old_file->st_gid) != 0) {
    }
  }
  return Ok();
}

// Flushes the folder's entries, so the rename itself survives a power cut.
// A folder that cannot be opened for reading is left to the file system.
Result<void> SyncFolder(const std::string& folder) {
  UniqueFd dfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return Ok();
  // EINVAL means that this file system does not support fsync on a folder, which is not counted as
  // a failed write.
  if (::fsync(dfd.Get()) != 0 && errno != EINVAL) return Fail(PathError("sync", folder, errno));
  return Ok();
}

// The suffix a temporary file of WriteFile carries: ".tmp-" and mkostemp's
// six letters or digits.
constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempLetters = 6;

bool IsTempFileName(std::string_view name) {
  if (name.size() <= kTempMarker.size() + kTempLetters) return false;
  const std::string_view tail = name.substr(name.size() - kTempLetters);
  const std::string_view marker = name.substr(name.size() - kTempLetters - kTempMarker.size(), kTempMarker.size());
  return marker == kTempMarker &&
         std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The temporary file being written; removed unless it was renamed.
class TempFile {
 public:
  explicit TempFile(const std::string& target)
      : path_(target + std::string(kTempMarker) + std::string(kTempLetters, 'X')) {
    fd_.Reset(::mkostemp(path_.data(), O_CLOEXEC));  // O_EXCL, mode 0600
    made_ = fd_.Valid();
  }
  ~TempFile() {
    fd_.Reset();
    if (made_ && !renamed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool made() const { return made_; }
  int fd() const { return fd_.Get(); }
  const std::string& path() const { return path_; }
  // Closes the descriptor; the close's own error counts (NFS reports late
  // write errors there).
  [[nodiscard]] Result<void> Close() { return fd_.Close(); }
  // To be called only after a successful rename, since it turns off the removal in the destructor.
  void Renamed() { renamed_ = true; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool made_ = false;
  bool renamed_ = false;
};

// Gives the temporary file its mode and the whole content, flushed to the
// disk, and closes it.
Result<void> Fill(TempFile& tmp, std::string_view content, const std::string& path,
                  const struct stat* old_file, const WriteOptions& options) {
  // The mode is set before the fsync, so the bits reach the disk together with the content.
  if (auto r = SetModeOf(tmp.fd(), path, old_file, options); !r) return r;
  // `path` is the target, so errors name the file the caller asked for and not the temporary one.
  if (auto r = WriteAll(tmp.fd(), content); !r) return Fail(PathError("write", path, r.error()));
  // Must come before the rename: otherwise a power cut could leave the target's name on a file
  // whose content never reached the disk.
  if (::fsync(tmp.fd()) != 0) return Fail(PathError("sync", path, errno));
  if (auto r = tmp.Close(); !r) return Fail(PathError("close", path, r.error()));
  return Ok();
}

}  // namespace

Result<void> WriteFile(const std::string& file_path, std::string_view content,
                       const WriteOptions& options) {
  auto open_failed = [&](int err) {
    Error cause = PathError("open", file_path, err);
    return Fail(WrapF(cause, "Failed to open file '{}' ({})", file_path, cause));
  };
  struct stat old {};
  // Any stat failure counts as "no old file"; if the folder is missing, making the temporary file
  // fails next and reports it.
  const bool replacing = ::stat(file_path.c_str(), &old) == 0;
  // Only a file is replaced, never a folder in its place.
  if (replacing && S_ISDIR(old.st_mode)) return open_failed(EISDIR);
  TempFile tmp(file_path);
  if (!tmp.made()) return open_failed(errno);
  if (auto written = Fill(tmp, content, file_path, replacing ? &old : nullptr, options);
      !written) {
    Error cause = written.error();
    return Fail(WrapF(cause, "Failed to write file '{}' ({})", file_path, cause));
  }
  if (options.before_rename) {
    // Passed on without a "Failed to ..." wrapping; the return destroys `tmp`, which removes the
    // temporary file.
    if (auto r = options.before_rename(tmp.path()); !r) return r;
  }
  // The switch is atomic: a reader that already has the old file open goes on reading the old
  // content.
  if (::rename(tmp.path().c_str(), file_path.c_str()) != 0) {
    Error cause = PathError("rename", file_path, errno);
    return Fail(WrapF(cause, "Failed to replace file '{}' ({})", file_path, cause));
  }
  // Marked before the folder is flushed, because a failure there returns early although the new
  // content is already in place.
  tmp.Renamed();
  if (auto r = SyncFolder(FolderOf(file_path)); !r) {
    Error cause = r.error();
    return Fail(WrapF(cause, "Failed to flush the folder of file '{}' ({})", file_path, cause));
  }
  return Ok();
}

Result<void> WriteFile(const std::string& file_path, std::string_view content, mode_t perm,
                       OldMode old_mode) {
  WriteOptions options;
  options.perm = perm;
  options.old_mode = old_mode;
  return WriteFile(file_path, content, options);
}

bool IsFileExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> SetFilePermForCredProvider(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path, errno));
  return Ok();
}

FileLock::~FileLock() = default;

namespace {

// "10s" for whole seconds, "250ms" otherwise.
std::string DurationText(std::chrono::milliseconds d) {
  // 10000 ms gives "10s", 1500 ms gives "1500ms" and zero gives "0s".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

Result<void> FileLock::Lock(const std::string& path, mode_t mode) {
  // An flock belongs to the open descriptor, so a lock this object still held would block its own
  // new attempt until the timeout.
  fd_.Reset();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
  if (!fd) return Fail(PathError("open", path, errno));
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  // flock has no timeout of its own, hence the non-blocking tries. The try comes before the
  // deadline check, so a wait of zero still makes one.
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return Fail(PathError("flock", path, err));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Fail(WrapF(ErrLockTimeout,
                        "timed out after {} waiting for the lock file '{}' (another process "
                        "holds it)",
                        DurationText(wait_), path));
    }
    // The pause is cut to the time left: with a wait of 150 ms and a retry of 100 ms, the tries
    // come at about 0, 100 and 150 ms.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(retry_, deadline - now));
  }
  // Stored only once locked; on the failure paths the local descriptor closes and the object holds
  // nothing.
  fd_ = std::move(fd);
  return Ok();
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  // Only the root still ends in a slash here, so "/" and "x" give "/x" and not "//x".
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::size_t RemoveLeftoverTempFiles(const std::string& folder, std::string_view prefix,
                                    std::chrono::seconds min_age) {
  auto names = SortedFolderNames(folder);
  if (!names) return 0;
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix) || !IsTempFileName(name)) continue;
    const std::string path = JoinPath(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - changed < min_age) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace orvexa::utils
