#include "lib/ipc/wire/peer_credentials.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cstdint>
#include <limits>

#include "lib/base/fd.h"
#include "lib/base/text.h"

namespace orvexa::ipc {

namespace {

constexpr std::string_view kUidField = "Uid:";

// A uid_t in decimal; (uid_t)-1 is no uid.
std::optional<uid_t> Uid(std::string_view word) {
  auto value = ParseDecimal(word);
  if (!value || *value < 0 || *value >= std::int64_t{std::numeric_limits<uid_t>::max()}) return std::nullopt;
  return static_cast<uid_t>(*value);
}

// The text of /proc/<pid>/status; nothing when it cannot be read.
std::optional<std::string> ReadStatus(const std::string& proc_root, pid_t pid) {
  const std::string path = proc_root + "/" + std::to_string(pid) + "/status";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = ReadAll(fd.Get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<uid_t> ParseStatusRealUid(std::string_view status, uid_t effective) {
  auto line = FieldLine(status, kUidField);
  if (!line) return std::nullopt;
  std::string_view fields = *line;
  auto real = Uid(NextWord(fields));
  auto now_effective = Uid(NextWord(fields));
  if (!real || now_effective != effective) return std::nullopt;
  return real;
}

Result<PeerCredentials> ReadPeerCredentials(int fd, const std::string& proc_root) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Wrap(ErrnoError(errno), "peer credentials"));
  }
  PeerCredentials peer{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid, .real_uid = cred.uid};
  if (cred.pid <= 0) return peer;
  if (auto status = ReadStatus(proc_root, cred.pid)) {
    if (auto real = ParseStatusRealUid(*status, cred.uid)) peer.real_uid = *real;
  }
  return peer;
}

}  // namespace orvexa::ipc
