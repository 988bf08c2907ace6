// Whether the running agent may lock its secret pages in memory: the
// capability CAP_IPC_LOCK in its effective set and its locked-memory limit,
// read from /proc/<pid>/status and /proc/<pid>/limits of the agent's process,
// and the "locking memory" failures its log holds for this run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvexa::ctl {

// The capability's bit in the capability sets.
inline constexpr int kCapIpcLock = 14;

// The text the agent's failures to lock a secret page carry
// ("setting password failed when locking memory (...)").
inline constexpr std::string_view kLockFailureText = "locking memory";

// The effective capability set of a /proc/<pid>/status text (its "CapEff:"
// line, hexadecimal); nothing when the text has none or it is not a number.
std::optional<std::uint64_t> ParseEffectiveCapabilities(std::string_view status);

// The soft limit of "Max locked memory" in a /proc/<pid>/limits text: the
// one the kernel enforces. Nothing when the text has no such line or the
// value is neither a number of bytes nor "unlimited".
struct LockLimit {
  bool unlimited = false;
  std::uint64_t bytes = 0;  // when not unlimited
  friend bool operator==(const LockLimit&, const LockLimit&) = default;
};
std::optional<LockLimit> ParseLockedMemoryLimit(std::string_view limits);

// "unlimited", "64 KiB", "8 MiB", "1.5 GiB", "100 bytes".
std::string LimitText(const LockLimit& limit);

// What the probe found; `pid` 0 when the agent's process is not known (the
// agent does not answer, or it runs in another pid namespace).
struct MemoryLockProbe {
  pid_t pid = 0;
  std::string read_error;  // /proc could not be read or understood
  std::optional<bool> cap_ipc_lock;
  std::optional<LockLimit> limit;
  // The "locking memory" failures of the agent's log since its last start,
  // and the last of them.
  int log_failures = 0;
  std::string last_log_failure;
};

// Reads /proc/<pid>/status and /proc/<pid>/limits below `proc_root` (for a
// pid that is not 0) and takes the log failures from `log_text`.
MemoryLockProbe ProbeMemoryLock(pid_t pid, const std::string& proc_root, std::string_view log_text);

}  // namespace orvexa::ctl
