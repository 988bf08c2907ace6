// `orvexactl doctor`: the installation's checks, one by one, each with a
// verdict and, when not ok, the next step to take.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "tools/orvexactl/memory_lock.h"
#include "tools/orvexactl/probes.h"
#include "tools/orvexactl/tls_probe.h"

namespace orvexa::ctl {

enum class Verdict { kOk, kWarn, kFail };

struct Check {
  std::string name;
  Verdict verdict = Verdict::kOk;
  std::string detail;
  std::string next_step;  // empty when ok
};

// "ok", "warn" or "FAIL".
const char* VerdictWord(Verdict v);
// One line per check ("ok    name  detail"), then "      next step: ..."
// under every check that is not ok.
std::string RenderChecks(const std::vector<Check>& checks);
// 0 when no check failed, 1 otherwise.
int DoctorExitCode(const std::vector<Check>& checks);

// --- Verdicts from what the probes found (pure) ---

// An item of the data folder: 0 when it opened for reading, else the errno.
struct ItemState {
  std::string name;
  int error = 0;
};
Check ItemsCheck(const std::string& data_folder, const std::vector<ItemState>& items);

// The permission bits of a key file (nothing: missing, judged by ItemsCheck).
struct KeyFileMode {
  std::string name;
  std::optional<mode_t> mode;
};
Check KeyModesCheck(const std::string& data_folder, const std::vector<KeyFileMode>& files);

// The stored signature against this machine's: `changed` as the agent's
// comparison gives it; `error` when either could not be had.
Check SignatureCheck(std::optional<bool> changed, const std::string& error);

Check TlsCheck(const std::string& domain, const TlsProbe& probe);

// The local clock against the server's Date header (when the server could
// be asked and sent one).
Check ClockCheck(const TlsProbe& probe, std::chrono::seconds max_skew);

Check SocketCheck(const AgentProbe& probe, const std::string& socket);

// The item device_status as the agent reads it: `content` byte for byte,
// nothing when the item cannot be read. "approved" is ok; "staged" and
// "init" are warnings; the statuses that wait for a restart, that end the
// enrolment, and unknown words fail.
Check DeviceStatusCheck(const std::optional<std::string>& content);

// The master key (check_master_key) and the connection to the directory
// (check_websocket_connected), as the running agent answered; both fail
// while it does not answer. `device_status` chooses the next step.
Check MasterKeyCheck(const AgentProbe& probe, const std::string& device_status);
Check ConnectionCheck(const AgentProbe& probe, const std::string& domain, const std::string& device_status);

// The checks of the running agent from one probe: its socket, the device
// status, its master key and its connection. Each condition of a healthy
// `orvexactl status` (IsHealthy) that does not hold fails one of them.
std::vector<Check> AgentChecks(const AgentProbe& probe, const std::string& socket,
                               const std::optional<std::string>& device_status, const std::string& domain);

// Whether the agent may lock its secret pages: CAP_IPC_LOCK in its
// effective set, a locked-memory limit that is unlimited or at least
// `min_limit` bytes, and no "locking memory" failure in its log since its
// start.
Check MemoryLockCheck(const MemoryLockProbe& probe, std::uint64_t min_limit);

// `error`: 0 when the folder is a writable folder, else the errno
// (ENOTDIR for something that is not a folder).
Check LogFolderCheck(const std::string& log_folder, int error);

// The account backend: its name and whether it can be used; `problem` says
// what is wrong (empty: usable), `summary` what was found.
Check BackendCheck(const std::string& backend, const std::string& problem, const std::string& summary);

// --- Running them ---

// The locked-memory limit below which the agent may run out of lockable
// pages: the kernel's default since Linux 5.16. Every secret the agent holds
// takes a page of its own; the old default of 64 KiB holds only 16.
inline constexpr std::uint64_t kMinLockedMemory = 8u << 20;

struct DoctorOptions {
  Duration socket_timeout = std::chrono::seconds(3);
  TlsProbeOptions tls;
  std::chrono::seconds max_clock_skew{300};
  // Where the system backend's account tools are looked for.
  std::string tool_path = "/usr/sbin:/usr/bin:/sbin:/bin";
  // Where the agent's process is read (/proc/<pid>/status, limits).
  std::string proc_root = "/proc";
  std::uint64_t min_locked_memory = kMinLockedMemory;
};

std::vector<Check> RunDoctor(const Places& places, const DoctorOptions& options);

}  // namespace orvexa::ctl
