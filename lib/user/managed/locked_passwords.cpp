#include "lib/user/managed/locked_passwords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/base/fd.h"
#include "lib/utils/files.h"

namespace orvexa::user::managed {

Result<void> RecordLockedPassword(const std::string& data_folder, std::uint32_t uid,
                                  const std::string& name) {
  const std::string path = utils::JoinPath(data_folder, kLockedAccountsFile);
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), kFlags));
  const bool made = !fd && errno == ENOENT;
  if (made) fd.Reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  if (!fd) return Fail(PathError("open", path, errno));
  if (::fchmod(fd.Get(), 0600) != 0) return Fail(PathError("chmod", path, errno));
  if (auto r = WriteAll(fd.Get(), fmt::format("{} {}\n", uid, name)); !r) {
    return Fail(PathError("write", path, r.error()));
  }
  if (::fsync(fd.Get()) != 0) return Fail(PathError("sync", path, errno));
  if (auto r = fd.Close(); !r) return Fail(PathError("close", path, r.error()));
  if (made) {
    // The new file's entry in its folder survives a power cut too.
    UniqueFd folder(::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder && ::fsync(folder.Get()) != 0 && errno != EINVAL) {
      return Fail(PathError("sync", data_folder, errno));
    }
  }
  return Ok();
}

}  // namespace orvexa::user::managed
