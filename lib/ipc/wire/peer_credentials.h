// Who is at the other end of an accepted connection: the kernel's record of
// the connecting process (SO_PEERCRED) and that process's real uid, read from
// /proc/<pid>/status.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/ipc/wire/pipe.h"
#include "lib/base/error.h"

namespace orvexa::ipc {

// The real uid in the text of a /proc/<pid>/status file: the first number of
// its "Uid:" line (real, effective, saved, file system), provided its second
// is `effective`, the effective uid the kernel recorded at connect time.
// Nothing when the text has no such line, a field is not a uid, or the
// effective uid differs (the pid names another process now, or the process
// changed its ids since, as an exec of a setuid program does).
std::optional<uid_t> ParseStatusRealUid(std::string_view status, uid_t effective);

// The credentials of the peer of the connected Unix socket `fd`. The real
// uid is that of /proc/<pid>/status under `proc_root`; it is the effective
// uid when the pid is 0 (a peer in another pid namespace) or the status
// cannot be read (the process is gone). Fails only when the kernel gives no
// credentials.
[[nodiscard]] Result<PeerCredentials> ReadPeerCredentials(int fd, const std::string& proc_root = "/proc");

}  // namespace orvexa::ipc
