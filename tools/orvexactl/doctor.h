// `orvexactl doctor`: the installation's checks, one by one, each with a
// verdict and, when not ok, the next step to take.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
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

// `error`: 0 when the folder is a writable folder, else the errno
// (ENOTDIR for something that is not a folder).
Check LogFolderCheck(const std::string& log_folder, int error);

// The account backend: its name and whether it can be used; `problem` says
// what is wrong (empty: usable), `summary` what was found.
Check BackendCheck(const std::string& backend, const std::string& problem, const std::string& summary);

// --- Running them ---

struct DoctorOptions {
  Duration socket_timeout = std::chrono::seconds(3);
  TlsProbeOptions tls;
  std::chrono::seconds max_clock_skew{300};
  // Where the system backend's account tools are looked for.
  std::string tool_path = "/usr/sbin:/usr/bin:/sbin:/bin";
};

std::vector<Check> RunDoctor(const Places& places, const DoctorOptions& options);

}  // namespace orvexa::ctl
