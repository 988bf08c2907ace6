// File descriptors: one owner that closes its descriptor, and whole reads and
// writes that carry on across interrupted calls and partial transfers.
//
// Failures are the system's own: ErrnoError of the failing call ("bad file
// descriptor"), with its identity (ErrNotExist, ErrPermission...) as cause.
// A caller that names the file wraps it with PathError(op, path, cause), which
// renders exactly as PathError(op, path, errno) does.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace orvexa {

// Owns one descriptor and closes it when it goes, unless it was released or
// closed before. Not shared between threads: one owner at a time, handed on
// by moving.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (its close error ignored) and takes `fd`.
  void Reset(int fd = -1);
  // Closes the descriptor now, reporting the close's own failure (a late
  // write error surfaces there on some file systems). Holds none afterwards,
  // whatever the outcome. Closing an empty owner succeeds.
  [[nodiscard]] Result<void> Close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`: partial writes are continued and interrupted
// calls retried. On a failure an unknown part may have been written.
[[nodiscard]] Result<void> WriteAll(int fd, std::string_view bytes);

// Reads `fd` to its end; interrupted calls are retried. The read buffer is
// wiped before return, as the content may be a secret.
[[nodiscard]] Result<std::string> ReadAll(int fd);

// The names in folder `path` other than "." and "..", sorted. Error:
// "open <path>: <reason>" when the folder cannot be opened.
[[nodiscard]] Result<std::vector<std::string>> SortedFolderNames(const std::string& path);

// "op path: reason" around a failure that WriteAll, ReadAll or Close gave.
inline Error PathError(std::string_view op, std::string_view path, Error cause) {
  return Error(fmt::format("{} {}: {}", op, path, cause.Text())).WithCause(std::move(cause));
}

}  // namespace orvexa
