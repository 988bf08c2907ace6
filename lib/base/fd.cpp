#include "lib/base/fd.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace orvexa {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);  // nobody to tell about the close's failure
  fd_ = fd;
}

Result<void> UniqueFd::Close() {
  if (fd_ < 0) return Ok();
  // The descriptor is gone after close even when it fails (EINTR included),
  // so it is never closed twice.
  if (::close(Release()) != 0) return Fail(ErrnoError(errno));
  return Ok();
}

Result<void> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<std::string> ReadAll(int fd) {
  std::string out;
  std::array<char, 16384> buf;
  std::size_t used = 0;  // bytes of `buf` that held content: wiped on the way out
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::explicit_bzero(buf.data(), used);
      return Fail(ErrnoError(err));
    }
    if (n == 0) break;
    used = std::max(used, static_cast<std::size_t>(n));
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::explicit_bzero(buf.data(), used);
  return out;
}

Result<std::vector<std::string>> SortedFolderNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(PathError("open", path, errno));
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvexa
