#include "lib/utils/files.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvexa::utils {

Result<std::string> ReadToBytes(int fd) {
  std::string out;
  char buf[16384];
  std::size_t used = 0;  // bytes of `buf` that held content (a key file's, say): wiped
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::explicit_bzero(buf, used);
      return Fail(Wrap(ErrnoError(err), "read"));
    }
    if (n == 0) break;
    used = std::max(used, static_cast<std::size_t>(n));
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(buf, used);
  return out;
}

Result<std::string> ReadFileToBytes(const std::string& file_path) {
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", file_path, errno));
  auto r = ReadToBytes(fd);
  int saved = errno;
  ::close(fd);
  if (!r) return Fail(PathError("read", file_path, saved));
  return r;
}

Result<nlohmann::json> ReadToJson(std::string_view bytes) {
  try {
    return nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<nlohmann::json> ReadFileToJson(const std::string& file_path) {
  auto bytes = ReadFileToBytes(file_path);
  if (!bytes) return Fail(bytes.error());
  return ReadToJson(*bytes);
}

Result<void> WriteFile(const std::string& file_path, std::string_view content, int flags,
                       mode_t perm) {
  int fd = ::open(file_path.c_str(), flags | O_CLOEXEC, perm);
  if (fd < 0) {
    Error cause = PathError("open", file_path, errno);
    return Fail(WrapF(cause, "Failed to open file '{}' ({})", file_path, cause));
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error cause = PathError("write", file_path, errno);
      ::close(fd);
      return Fail(WrapF(cause, "Failed to write file '{}' ({})", file_path, cause));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    Error cause = PathError("sync", file_path, errno);
    ::close(fd);
    return Fail(cause);
  }
  ::close(fd);
  return Ok();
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

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileLock::Lock(const std::string& path, mode_t mode) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd_ < 0) return Fail(PathError("open", path, errno));
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(PathError("flock", path, errno));
  }
  return Ok();
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

}  // namespace orvexa::utils
