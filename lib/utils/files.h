// Whole-file helpers used across the agent.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/utils/error.h"

namespace orvexa::utils {

// Reads descriptor `fd` to its end.
Result<std::string> ReadToBytes(int fd);
// Opens the file read-only, reads it whole, closes it.
Result<std::string> ReadFileToBytes(const std::string& file_path);
// Parses `bytes` as JSON.
Result<nlohmann::json> ReadToJson(std::string_view bytes);
// Reads the file whole and parses it as JSON.
Result<nlohmann::json> ReadFileToJson(const std::string& file_path);

// The open flags every writer of the agent uses: the file is replaced whole.
inline constexpr int kWriteWhole = O_CREAT | O_TRUNC | O_WRONLY;

// Opens with `flags` and `perm`, writes `content`, flushes it to the disk and
// closes. Errors: "Failed to open file '<path>' (<cause>)", "Failed to write
// file '<path>' (<cause>)", or the flush's error.
Result<void> WriteFile(const std::string& file_path, std::string_view content,
                       int flags = kWriteWhole, mode_t perm = 0600);

// Whether getting the path's status succeeds.
bool IsFileExist(const std::string& path);
bool IsDirExist(const std::string& path);

// Changes the permission bits of a file or folder.
Result<void> SetFilePermForCredProvider(const std::string& path, mode_t mode);

// An exclusive flock on a lock file, held until the object goes (closing the
// descriptor releases it).
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Opens (creating with `mode`) and locks `path`, waiting for the lock.
  Result<void> Lock(const std::string& path, mode_t mode = 0600);

 private:
  int fd_ = -1;
};

// Joins two path pieces with one "/".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace orvexa::utils
