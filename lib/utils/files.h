// Whole-file helpers used across the agent.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/base/fd.h"

namespace orvexa::utils {

// Reads descriptor `fd` to its end.
[[nodiscard]] Result<std::string> ReadToBytes(int fd);
// Opens the file read-only, reads it whole, closes it.
[[nodiscard]] Result<std::string> ReadFileToBytes(const std::string& file_path);
// What tells one state of a file from another without reading it: its
// identity (device and inode), size, and modification and change times. A
// file replaced by rename has another identity; one rewritten in place has
// new times (to the file system's clock granularity).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at `path`.
[[nodiscard]] Result<FileStamp> StampOf(const std::string& path);
// File times come from a coarse clock: two changes within one of its ticks
// can leave equal stamps. A stamp whose change time is within `window` of
// now tells nothing yet, and what was read under it is not kept.
inline constexpr std::chrono::milliseconds kRacyStampWindow{20};
bool IsRacy(const FileStamp& stamp, std::chrono::milliseconds window = kRacyStampWindow);
// The file's content with the stamp of the state that was read (taken from
// the open descriptor, so a replacement between the two cannot mix them).
struct StampedContent {
  std::string bytes;
  FileStamp stamp;
};
[[nodiscard]] Result<StampedContent> ReadFileStamped(const std::string& path);

// Parses `bytes` as JSON.
[[nodiscard]] Result<nlohmann::json> ReadToJson(std::string_view bytes);
// Reads the file whole and parses it as JSON.
[[nodiscard]] Result<nlohmann::json> ReadFileToJson(const std::string& file_path);

// What becomes of the permission bits of a file that WriteFile replaces.
enum class OldMode {
  // It keeps its bits (and its owner where this process may set it), as a
  // file truncated in place would; the given bits only apply to a new file.
  kKeep,
  // The file always ends with the given bits.
  kReplace,
};

// How WriteFile replaces a file.
struct WriteOptions {
  // Permission bits of the written file, exactly (the umask does not narrow
  // them).
  mode_t perm = 0600;
  OldMode old_mode = OldMode::kKeep;
  // Called once the temporary file holds the whole content on the disk and
  // before it is renamed over the file; a failure stops the write there (the
  // temporary file is removed). Lets tests stop a writer at that point.
  std::function<Result<void>(const std::string& temp_path)> before_rename;
};

// Replaces the file whole, so that a reader (or the next start after a crash
// or power cut) finds either the old content or the new one, never a part:
// writes `content` to a new temporary file in the same folder, flushes it to
// the disk, renames it over `file_path` and flushes the folder. On a failure
// the temporary file is removed and the old file is untouched. Errors:
// "Failed to open file '<path>' (<cause>)", "Failed to write file '<path>'
// (<cause>)", "Failed to replace file '<path>' (<cause>)"; "Failed to flush
// the folder of file '<path>' (<cause>)" comes after the rename, when the file
// already holds the new content.
// Every writer of the agent's whole files goes through here.
[[nodiscard]] Result<void> WriteFile(const std::string& file_path, std::string_view content,
                                     const WriteOptions& options);
// The same with `perm` and `old_mode` and no stop before the rename.
[[nodiscard]] Result<void> WriteFile(const std::string& file_path, std::string_view content,
                                     mode_t perm = 0600, OldMode old_mode = OldMode::kKeep);

// How old a temporary file must be before it counts as left over: a
// younger one may be another program's replacement still running (the
// enrolment writes the data folder while the agent starts).
inline constexpr std::chrono::seconds kLeftoverTempFileAge{60};

// Removes the temporary files that a whole-file replacement interrupted by a
// crash or a power cut left in `folder` ("<name>.tmp-" and six letters or
// digits, unchanged for `min_age`), only those whose name starts with
// `prefix` when it is given. Returns how many went; a folder that cannot be
// read removes nothing.
std::size_t RemoveLeftoverTempFiles(const std::string& folder, std::string_view prefix = {},
                                    std::chrono::seconds min_age = kLeftoverTempFileAge);

// Whether getting the path's status succeeds.
bool IsFileExist(const std::string& path);
bool IsDirExist(const std::string& path);

// Changes the permission bits of a file or folder.
[[nodiscard]] Result<void> SetFilePermForCredProvider(const std::string& path, mode_t mode);

// How long FileLock waits for a lock that another holder keeps, and how often
// it tries again meanwhile.
inline constexpr std::chrono::milliseconds kFileLockWait{10'000};
inline constexpr std::chrono::milliseconds kFileLockRetry{20};

// The cause of a FileLock::Lock that gave up waiting.
inline const Error ErrLockTimeout = Error::Named("timed out waiting for a file lock");

// An exclusive flock on a lock file, held until the object goes (closing the
// descriptor releases it). Not shared between threads: each holder makes its
// own.
class FileLock {
 public:
  // `wait`: how long Lock waits for a lock held elsewhere (another program,
  // another descriptor); `retry`: the pause between two tries.
  explicit FileLock(std::chrono::milliseconds wait = kFileLockWait,
                    std::chrono::milliseconds retry = kFileLockRetry)
      : wait_(wait), retry_(retry) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Opens (creating with `mode`) and locks `path`. When the lock is still
  // held elsewhere after the wait: "timed out after <wait> waiting for the
  // lock file '<path>' (another process holds it)", with ErrLockTimeout as
  // its cause.
  [[nodiscard]] Result<void> Lock(const std::string& path, mode_t mode = 0600);

 private:
  std::chrono::milliseconds wait_;
  std::chrono::milliseconds retry_;
  UniqueFd fd_;
};

// Joins two path pieces with one "/".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace orvexa::utils
