#include "tools/orvexactl/doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/base/fd.h"
#include "lib/base/text.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/logger/log_line.h"
#include "lib/user/backend.h"
#include "lib/user/platform/account_table.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "tools/orvexactl/device_status.h"
#include "tools/orvexactl/log_lines.h"

namespace orvexa::ctl {

namespace {

using utils::JoinPath;

constexpr const char* kStartAgent =
    "start the agent (systemctl start vantorix-service) and see `orvexactl logs --level error`";

// The next step stays empty, because RenderChecks prints one only for verdicts other than ok.
Check Ok(std::string name, std::string detail) {
  return Check{std::move(name), Verdict::kOk, std::move(detail), ""};
}
Check Warn(std::string name, std::string detail, std::string next) {
  return Check{std::move(name), Verdict::kWarn, std::move(detail), std::move(next)};
}
Check Failed(std::string name, std::string detail, std::string next) {
  return Check{std::move(name), Verdict::kFail, std::move(detail), std::move(next)};
}

// The separator goes in once `out` holds text, so an empty first part leaves none behind: {"",
// "b"} gives "b".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Shows at most two units and drops the rest: 59 gives "59s", 75 gives "1m 15s", and 3725 gives
// "1h 2m" without its 5 seconds. Expects a value that is not negative; ClockCheck takes the sign
// off first.
std::string DurationText(std::chrono::seconds s) {
  auto n = s.count();
  if (n < 60) return fmt::format("{}s", n);
  if (n < 3600) return fmt::format("{}m {}s", n / 60, n % 60);
  return fmt::format("{}h {}m", n / 3600, (n % 3600) / 60);
}

// Looks for the program in a colon-separated list like PATH. Empty entries are skipped, not taken
// as the current folder as a shell would.
bool IsProgramIn(const std::string& path_list, const std::string& name) {
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    // The last entry has no colon, so it ends with the text. For "/usr/sbin:/sbin" (15 characters)
    // the entries end at 9 and 15; `start` then becomes 16 and the loop stops.
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    if (!dir.empty() && ::access(JoinPath(dir, name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Really opens the path, so the answer reflects what this process may read, not just what the mode
// bits say. It works for folders too, which RunItemsCheck relies on. 0 means it opened; the
// descriptor is closed on return, after errno has been taken.
int OpenError(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd ? 0 : errno;
}

}  // namespace

// The words have at most four characters, which is the width of the first column in RenderChecks.
// The "?" is reached only by a value outside the enum.
const char* VerdictWord(Verdict v) {
  switch (v) {
    case Verdict::kOk: return "ok";
    case Verdict::kWarn: return "warn";
    case Verdict::kFail: return "FAIL";
  }
  return "?";
}

// The longest name sets the width of the name column, so the details line up: with "agent socket"
// in the list, "clock" is padded from 5 to 12 characters.
std::string RenderChecks(const std::vector<Check>& checks) {
  std::size_t width = 0;
  for (const Check& c : checks) width = std::max(width, c.name.size());
  std::string out;
  for (const Check& c : checks) {
    out += fmt::format("{:<4}  {:<{}}  {}\n", VerdictWord(c.verdict), c.name, width, c.detail);
    if (c.verdict != Verdict::kOk && !c.next_step.empty()) {
      // Empty verdict and name fields keep the same widths, which puts the next step right under
      // the detail it belongs to.
      out += fmt::format("{:<4}  {:<{}}  next step: {}\n", "", "", width, c.next_step);
    }
  }
  return out;
}

// Warnings do not count: a clock that is off gives a warn and, with no other problem, exit status
// 0. So does an empty list.
int DoctorExitCode(const std::vector<Check>& checks) {
  for (const Check& c : checks) {
    if (c.verdict == Verdict::kFail) return 1;
  }
  return 0;
}

// Judges the open results of the items. Missing and unreadable ones are gathered apart, because
// they call for different remedies, and a single check names them all.
Check ItemsCheck(const std::string& data_folder, const std::vector<ItemState>& items) {
  std::vector<std::string> missing, unreadable;
  for (const ItemState& item : items) {
    if (item.error == 0) continue;
    // ENOTDIR means that a part of the path is not a folder, so the item cannot exist there; it
    // counts as missing like ENOENT.
    if (item.error == ENOENT || item.error == ENOTDIR) {
      missing.push_back(item.name);
    } else {
      unreadable.push_back(fmt::format("{} ({})", item.name, ErrnoError(item.error).Text()));
    }
  }
  const char* name = "data folder items";
  if (missing.empty() && unreadable.empty()) {
    return Ok(name, fmt::format("all {} present and readable in {}", items.size(), data_folder));
  }
  std::vector<std::string> parts;
  if (!missing.empty()) parts.push_back("missing: " + Join(missing, ", "));
  if (!unreadable.empty()) parts.push_back("unreadable: " + Join(unreadable, ", "));
  // When some items are missing and others unreadable, the detail lists both but the next step is
  // to reinstall: other permissions would not bring back what is missing.
  std::string next = !missing.empty()
      ? "the installation is incomplete: reinstall the agent (its package, or orvexa-install --force)"
      : "run orvexactl as root; the items belong to root with mode 0600";
  return Failed(name, Join(parts, "; "), next);
}

Check KeyModesCheck(const std::string& data_folder, const std::vector<KeyFileMode>& files) {
  std::vector<std::string> wrong, paths;
  for (const KeyFileMode& f : files) {
    // No mode means the file could not be examined; it is passed over here and does not count as a
    // wrong mode.
    if (!f.mode) continue;
    // Removes the file type and keeps the permission bits with setuid, setgid and sticky. A
    // regular file's 0100644 becomes 0644 and is reported; 04600 is reported too, since only
    // exactly 0600 passes.
    mode_t bits = *f.mode & 07777;
    if (bits == 0600) continue;
    wrong.push_back(fmt::format("{} has mode {:04o}", f.name, bits));
    // Full paths, so that the chmod command of the next step works from any folder and repairs all
    // the files at once.
    paths.push_back(JoinPath(data_folder, f.name));
  }
  if (wrong.empty()) return Ok("key file modes", "0600 on every key file");
  return Failed("key file modes", Join(wrong, ", ") + " (must be 0600)",
                "chmod 0600 " + Join(paths, " "));
}

// `changed` has three states: empty when the comparison could not be made, with `error` saying
// why, true when the signatures differ, and false when they match. The empty state has to be
// tested before `*changed` is read.
Check SignatureCheck(std::optional<bool> changed, const std::string& error) {
  const char* name = "device signature";
  if (!changed) {
    return Failed(name, fmt::format("cannot compare the device signature ({})", error),
                  "make device_signature readable again, or reinstall the agent if it is damaged");
  }
  if (*changed) {
    return Failed(name, "the stored signature does not match this machine's hardware",
                  "this installation comes from other hardware: reinstall the agent so the "
                  "device is enrolled anew");
  }
  return Ok(name, "matches this machine");
}

// Each outcome has its own next step, because the remedy lies in different places: trusted roots,
// the domain item, the server, or the network.
Check TlsCheck(const std::string& domain, const TlsProbe& probe) {
  const char* name = "TLS to directory";
  // Shared by the outcomes in which the connection gave no usable answer, so that they give the
  // same advice.
  const std::string network =
      "check the network, the domain item and the proxy settings (https_proxy, no_proxy)";
  switch (probe.outcome) {
    case TlsOutcome::kVerified:
      return Ok(name, fmt::format("certificate chain and host name verified for {} (HTTP {})", domain,
                                  probe.http_status));
    case TlsOutcome::kUntrusted:
      return Failed(name, fmt::format("the certificate of {} is not trusted: {}", domain, probe.detail),
                    "install the directory's CA certificate among the system's trusted roots "
                    "(/usr/local/share/ca-certificates, then update-ca-certificates) or point "
                    "SSL_CERT_FILE/SSL_CERT_DIR at it");
    case TlsOutcome::kNameMismatch:
      return Failed(name, fmt::format("the certificate does not name {}: {}", domain, probe.detail),
                    "set the domain item to a name the server's certificate holds");
    case TlsOutcome::kHandshakeFailed:
      return Failed(name, fmt::format("TLS handshake with {} failed: {}", domain, probe.detail),
                    "check that " + domain + " serves TLS and that no proxy alters the connection");
    case TlsOutcome::kUnreachable:
      return Failed(name, fmt::format("cannot reach {}: {}", domain, probe.detail), network);
    case TlsOutcome::kTimedOut:
      return Failed(name, fmt::format("no answer from {} in time: {}", domain, probe.detail), network);
    case TlsOutcome::kError:
      return Failed(name, fmt::format("cannot check {}: {}", domain, probe.detail), network);
  }
  return Failed(name, "unknown outcome", network);
}

// Compares the clocks with the answer the TLS probe already got. Each problem is a warning, not a
// failure, so the clock alone does not change doctor's exit status.
Check ClockCheck(const TlsProbe& probe, std::chrono::seconds max_skew) {
  const char* name = "clock";
  // A status of 0 stands for no HTTP answer. It is tested first so that a broken connection is not
  // described as a missing Date header.
  if (probe.http_status == 0) {
    return Warn(name, "not compared: the server gave no answer", "fix the TLS check first");
  }
  if (!probe.server_date) {
    return Warn(name, "not compared: the server sent no Date header",
                "compare the clock with a time source (timedatectl status)");
  }
  // Positive when the local clock is ahead. The cast drops fractions toward zero, so 300.9 seconds
  // count as 300 and still pass a limit of 300. Local 12:07:00 against server 12:00:00 gives 420
  // and reads "7m 0s ahead of".
  auto skew = std::chrono::duration_cast<std::chrono::seconds>(probe.local_time - *probe.server_date);
  auto magnitude = skew < std::chrono::seconds(0) ? -skew : skew;
  if (magnitude > max_skew) {
    return Warn(name,
                fmt::format("the local clock is {} {} the server's (allowed: {})", DurationText(magnitude),
                            skew > std::chrono::seconds(0) ? "ahead of" : "behind",
                            DurationText(max_skew)),
                "synchronize the clock (timedatectl set-ntp true)");
  }
  return Ok(name, fmt::format("{} from the server's Date (allowed: {})", DurationText(magnitude),
                              DurationText(max_skew)));
}

// A missing socket or a refused connection means no agent is listening, so the advice is to start
// it. An agent that is late or answers badly is taken to be running, and the advice is to restart
// it.
Check SocketCheck(const AgentProbe& probe, const std::string& socket) {
  const char* name = "agent socket";
  switch (probe.state) {
    case AgentState::kAnswering: return Ok(name, fmt::format("the agent answers on {}", socket));
    case AgentState::kNoSocket:
      return Failed(name, fmt::format("no socket at {}: the agent is not running", socket), kStartAgent);
    case AgentState::kRefused:
      return Failed(name, fmt::format("{} refuses connections: the agent is not running", socket),
                    kStartAgent);
    case AgentState::kDenied:
      return Failed(name, fmt::format("permission denied on {}", socket), "run orvexactl as root");
    case AgentState::kNoAnswer:
      return Failed(name, fmt::format("the agent did not answer on {} in time", socket),
                    "restart the agent (systemctl restart vantorix-service) and see `orvexactl logs`");
    case AgentState::kError:
      return Failed(name, fmt::format("cannot talk to the agent on {} ({})", socket, probe.detail),
                    "restart the agent (systemctl restart vantorix-service) and see `orvexactl logs`");
  }
  return Failed(name, "unknown state", kStartAgent);
}

namespace {

constexpr const char* kFixSocketFirst = "fix the agent socket check first";

constexpr const char* kLetItLockMemory =
    "let the agent lock memory: its unit vantorix-service.service sets LimitMEMLOCK=infinity and keeps "
    "CAP_IPC_LOCK in CapabilityBoundingSet (look for drop-ins that change them: systemctl cat "
    "vantorix-service); a container must grant the capability too (systemd-nspawn "
    "--capability=CAP_IPC_LOCK); then systemctl restart vantorix-service";

// What to do while the agent answers but is not ready, by the device status.
std::string NotReadyStep(const std::string& device_status, const std::string& otherwise) {
  if (utils::WaitsForRestart(device_status)) return "restart the agent: systemctl restart vantorix-service";
  if (IsEnrolmentLost(device_status)) return EnrolAgainStep(device_status);
  return otherwise;
}

// The message of a log line ("time msg"), or the line as it is.
std::string LogSummary(const std::string& line) {
  std::optional<logger::LogEntry> entry = logger::ParseLogLine(line);
  if (!entry || entry->Field("msg").empty()) return line;
  std::string time = entry->Field("time");
  return time.empty() ? entry->Field("msg") : time + " " + entry->Field("msg");
}

}  // namespace

Check DeviceStatusCheck(const std::optional<std::string>& content) {
  const char* name = "device status";
  if (!content) {
    return Failed(name, "the item device_status cannot be read",
                  "see the data folder items check; the enrolment writes the item");
  }
  const std::string& s = *content;
  if (s == utils::kStatusApproved) return Ok(name, "approved: the directory manages this machine's accounts");
  if (s == utils::kStatusStaged) {
    return Warn(name, "staged: the directory has not approved this device yet",
                "approve the device in the directory (the development directory: orvexa-directory ctl "
                "set-device-status status=approved)");
  }
  if (s == utils::kStatusInit) {
    return Warn(name, "init: the directory has not told the agent this device's standing yet",
                "it does at the agent's next connection: see the directory connection check");
  }
  const std::string restart = "restart the agent: systemctl restart vantorix-service";
  if (s == utils::kStatusNewlyInstalled) {
    return Failed(name, "newly_installed: the agent has not started since the enrolment; its first start "
                        "reports this machine once and then waits for its restart",
                  restart);
  }
  if (s == utils::kStatusRebootNeeded) {
    return Failed(name, "reboot_needed: the agent reported this machine once and waits for its restart",
                  restart);
  }
  if (s == utils::kStatusRemoved) {
    return Failed(name, "removed: the directory removed this device; the agent stays off the directory",
                  EnrolAgainStep(s));
  }
  if (s == utils::kStatusDeviceSignatureChanged) {
    return Failed(name, "device_signature_changed: the installation turned up on other hardware; the agent "
                        "stays off the directory",
                  EnrolAgainStep(s));
  }
  if (s == utils::kStatusDeviceUuidDuplicated) {
    return Failed(name, "device_uuid_duplicated: another device in the directory holds this machine's id",
                  EnrolAgainStep(s));
  }
  std::string_view word = TrimSpace(s);
  if (word != s && !word.empty()) {
    return Failed(name,
                  fmt::format("the item holds '{}' with white space around it: no word the agent knows", word),
                  fmt::format("write the word alone (printf %s {} > device_status), then systemctl restart "
                              "vantorix-service",
                              word));
  }
  return Failed(name, fmt::format("unknown device status '{}'", s),
                "enrol this machine again (orvexa-install --force, or the organisation's installer)");
}

Check MasterKeyCheck(const AgentProbe& probe, const std::string& device_status) {
  const char* name = "master key";
  if (probe.state != AgentState::kAnswering) {
    return Failed(name, "unknown: the agent does not answer", kFixSocketFirst);
  }
  if (probe.master_key_ready) return Ok(name, "the agent holds the tenant's master key");
  const bool asks = !utils::WaitsForRestart(device_status) && !IsEnrolmentLost(device_status);
  return Failed(name,
                asks ? "the agent holds no master key yet (it asks the directory for it at every connection)"
                     : "the agent holds no master key",
                NotReadyStep(device_status,
                             "see the directory connection check and `orvexactl logs --level error`"));
}

Check ConnectionCheck(const AgentProbe& probe, const std::string& domain, const std::string& device_status) {
  const char* name = "directory connection";
  if (probe.state != AgentState::kAnswering) {
    return Failed(name, "unknown: the agent does not answer", kFixSocketFirst);
  }
  const std::string server = domain.empty() ? "the directory" : domain;
  if (probe.connected) return Ok(name, "the agent is connected to " + server);
  return Failed(name, "the agent is not connected to " + server,
                NotReadyStep(device_status,
                             "the agent tries again by itself: see the TLS check and `orvexactl logs --level "
                             "warning`"));
}

std::vector<Check> AgentChecks(const AgentProbe& probe, const std::string& socket,
                               const std::optional<std::string>& device_status, const std::string& domain) {
  const std::string status(TrimSpace(device_status.value_or("")));
  return {SocketCheck(probe, socket), DeviceStatusCheck(device_status), MasterKeyCheck(probe, status),
          ConnectionCheck(probe, domain, status)};
}

namespace {

// What the agent's process may lock, when it is known: the kernel lets a
// process with CAP_IPC_LOCK lock any amount, one without it only up to its
// locked-memory limit. Nothing when the process could not be read.
std::optional<std::string> ProcessLockProblem(const MemoryLockProbe& probe, std::uint64_t min_limit) {
  if (probe.pid <= 0 || !probe.read_error.empty()) return std::nullopt;
  const LockLimit limit = probe.limit.value_or(LockLimit{});
  if (probe.cap_ipc_lock.value_or(false) || limit.unlimited || limit.bytes >= min_limit) return "";
  return fmt::format("the agent (pid {}) lacks CAP_IPC_LOCK and may lock only {} of memory (needs "
                     "CAP_IPC_LOCK, or a limit of unlimited or at least {})",
                     probe.pid, LimitText(limit), LimitText(LockLimit{false, min_limit}));
}

std::string LogFailures(const MemoryLockProbe& probe) {
  return fmt::format("the agent's log holds {} failure{} of locking memory since its start (last: {})",
                     probe.log_failures, probe.log_failures == 1 ? "" : "s", LogSummary(probe.last_log_failure));
}

}  // namespace

Check MemoryLockCheck(const MemoryLockProbe& probe, std::uint64_t min_limit) {
  const char* name = "memory lock";
  std::optional<std::string> problem = ProcessLockProblem(probe, min_limit);
  if (problem && !problem->empty()) {
    if (probe.log_failures > 0) *problem += "; " + LogFailures(probe);
    return Failed(name, *problem, kLetItLockMemory);
  }
  if (probe.log_failures > 0) return Failed(name, LogFailures(probe), kLetItLockMemory);
  if (probe.pid <= 0) {
    return Warn(name, "not checked: the agent's process is not known (the agent does not answer)",
                kFixSocketFirst);
  }
  if (!probe.read_error.empty()) {
    return Warn(name, fmt::format("cannot read the agent's process {} ({})", probe.pid, probe.read_error),
                "run orvexactl as root");
  }
  const LockLimit limit = probe.limit.value_or(LockLimit{});
  if (probe.cap_ipc_lock.value_or(false)) {
    return Ok(name, fmt::format("the agent (pid {}) has CAP_IPC_LOCK (locked-memory limit {}); no failure "
                                "of locking memory in its log",
                                probe.pid, LimitText(limit)));
  }
  return Ok(name, fmt::format("the agent (pid {}) may lock {} of memory (no CAP_IPC_LOCK); no failure of "
                              "locking memory in its log",
                              probe.pid, LimitText(limit)));
}

// `error` is 0 for a writable folder, otherwise an errno value. ENOENT and ENOTDIR have their own
// advice, as there is no folder to change yet; other errors concern an existing folder or its file
// system.
Check LogFolderCheck(const std::string& log_folder, int error) {
  const char* name = "log folder";
  if (error == 0) return Ok(name, log_folder + " is writable");
  if (error == ENOENT) {
    return Failed(name, log_folder + " is missing", "mkdir -m 0755 " + log_folder);
  }
  if (error == ENOTDIR) {
    return Failed(name, log_folder + " is not a folder",
                  "replace it with a folder: mkdir -m 0755 " + log_folder);
  }
  return Failed(name, fmt::format("{} is not writable ({})", log_folder, ErrnoError(error).Text()),
                "let root write there (chown root " + log_folder + "; chmod 0755 " + log_folder +
                    ") and check the file system is neither read-only nor full");
}

// An empty `problem` means the backend can be used, and `summary` is then the detail. Any other
// backend name ends in the last return: "ldap" without a problem gives "unknown account backend
// 'ldap'", while an unreadable item arrives with an empty name and its problem as the text.
Check BackendCheck(const std::string& backend, const std::string& problem, const std::string& summary) {
  const char* name = "account backend";
  if (backend == user::kBackendTable) {
    if (problem.empty()) return Ok(name, "table: " + summary);
    return Failed(name, "table: " + problem,
                  "restore the local account table (valid JSON, readable by root)");
  }
  if (backend == user::kBackendSystem) {
    if (problem.empty()) return Ok(name, "system: " + summary);
    return Failed(name, "system: " + problem,
                  "install Debian's account tools (apt-get install passwd)");
  }
  return Failed(name, problem.empty() ? fmt::format("unknown account backend '{}'", backend) : problem,
                "set the item account_backend to \"table\" or \"system\"");
}

namespace {

Check RunItemsCheck(const std::string& folder) {
  std::vector<ItemState> items;
  for (const std::string& name : RequiredItems()) items.push_back({name, OpenError(JoinPath(folder, name))});
  // The two folders are tested like the items, so they also count in the "all N present" line.
  for (const char* sub : {"data", "log"}) items.push_back({sub, OpenError(JoinPath(folder, sub))});
  return ItemsCheck(folder, items);
}

Check RunKeyModesCheck(const std::string& folder) {
  std::vector<KeyFileMode> modes;
  for (const std::string& name : KeyFiles()) {
    struct stat st{};
    KeyFileMode m{name, std::nullopt};
    // On failure the mode stays empty instead of becoming 0, which KeyModesCheck would report as a
    // wrong mode.
    if (::stat(JoinPath(folder, name).c_str(), &st) == 0) m.mode = st.st_mode;
    modes.push_back(m);
  }
  return KeyModesCheck(folder, modes);
}

// The stored device signature against the one this machine gives now.
Check RunSignatureCheck(const std::string& folder) {
  // Stays empty unless both signatures were obtained. Each way through the chain below sets either
  // this or `error`, which is what SignatureCheck expects.
  std::optional<bool> changed;
  std::string error;
  auto stored = device_uuid::LoadFromFile(JoinPath(folder, device_uuid::kDeviceSignatureFile));
  device_uuid::DeviceSignature current;
  if (!stored) {
    error = stored.error().Text();
  } else if (auto collected = device_uuid::CollectDeviceSignature(current); !collected) {
    error = collected.error().Text();
  } else {
    changed = device_uuid::CompareSignature(*stored, current);
  }
  return SignatureCheck(changed, error);
}

// The TLS check and the clock check, both from one probe of the directory.
void RunDirectoryChecks(const std::string& folder, const DoctorOptions& options, std::vector<Check>& checks) {
  // A missing, unreadable or empty item all end as an empty domain, and then no connection is
  // tried.
  std::string domain = ReadItem(folder, utils::kConfigDomain).value_or("");
  if (domain.empty()) {
    checks.push_back(Failed("TLS to directory", "no domain configured (the item domain)",
                            "reinstall the agent: the installation names the directory's domain"));
    // The clock line is added here too, so the list holds the same two checks on either path and
    // the report keeps its shape.
    checks.push_back(Warn("clock", "not compared: no server to ask", "fix the TLS check first"));
    return;
  }
  TlsProbe tls = ProbeTls(domain, options.tls);
  checks.push_back(TlsCheck(domain, tls));
  checks.push_back(ClockCheck(tls, options.max_clock_skew));
}

Check RunLogFolderCheck(const std::string& log_folder) {
  // Produces the single error number that LogFolderCheck judges; 0 remains only if all three tests
  // pass.
  struct stat st{};
  int error = 0;
  if (::stat(log_folder.c_str(), &st) != 0) {
    error = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    // Set by hand, because stat succeeded and left no error to use.
    error = ENOTDIR;
  } else if (::access(log_folder.c_str(), W_OK | X_OK) != 0) {
    // Creating a file in a folder takes write and search permission, so both are asked for.
    error = errno;
  }
  return LogFolderCheck(log_folder, error);
}

// The configured backend can be used: the table reads, or the system
// backend's tools are on the path.
Check RunBackendCheck(const Places& places, const DoctorOptions& options) {
  std::string backend;
  std::string problem;
  std::string summary;
  auto item = utils::ReadFileToBytes(JoinPath(places.data_folder, user::kConfigAccountBackend));
  if (item) {
    // Trimmed because the names are compared exactly: a file holding "system" and a newline would
    // otherwise count as an unknown backend.
    backend = std::string(TrimSpace(*item));
  } else if (Is(item.error(), ErrNotExist)) {
    // A missing item is no problem: the table is the default backend. Other read errors are not
    // treated so, since the item may name a different backend.
    backend = user::kBackendTable;
  } else {
    // `backend` stays empty here, so neither branch below runs and BackendCheck shows this text.
    problem = "cannot read the item account_backend (" + item.error().Text() + ")";
  }
  if (backend == user::kBackendTable) {
    std::string path = JoinPath(places.program_data, user::platform::kAccountTableFile);
    // The table is actually read, so a damaged file shows up as well as a missing one. It lies
    // under the program data folder, not in the agent's data folder.
    user::platform::FileAccountStore store(path);
    if (auto table = store.Read()) {
      summary = fmt::format("{} accounts in {}", table->accounts.size(), path);
    } else {
      problem = table.error().Text();
    }
  } else if (backend == user::kBackendSystem) {
    // All the tools are looked up before judging, so one run names each one that is absent.
    std::vector<std::string> absent;
    for (const char* tool : {"useradd", "usermod", "gpasswd"}) {
      if (!IsProgramIn(options.tool_path, tool)) absent.push_back(tool);
    }
    if (absent.empty()) {
      summary = "the account tools useradd, usermod and gpasswd are present";
    } else {
      problem = "missing account tools: " + Join(absent, ", ");
    }
  }
  return BackendCheck(backend, problem, summary);
}

// The running agent: one probe for its socket, master key and connection,
// with the device status beside them, then whether it may lock memory.
void RunAgentChecks(const Places& places, const DoctorOptions& options, std::vector<Check>& checks) {
  AgentProbe agent = QueryAgent(places.socket, options.socket_timeout);
  std::optional<std::string> device_status;
  if (auto item = utils::ReadFileToBytes(JoinPath(places.data_folder, utils::kDeviceStatusFile))) {
    device_status = std::move(*item);
  }
  std::string domain = ReadItem(places.data_folder, utils::kConfigDomain).value_or("");
  for (Check& c : AgentChecks(agent, places.socket, device_status, domain)) checks.push_back(std::move(c));
  std::string log = utils::ReadFileToBytes(JoinPath(places.log_folder, kServiceLogFile)).value_or("");
  checks.push_back(
      MemoryLockCheck(ProbeMemoryLock(agent.pid, options.proc_root, log), options.min_locked_memory));
}

}  // namespace

std::vector<Check> RunDoctor(const Places& places, const DoctorOptions& options) {
  std::vector<Check> checks;
  checks.push_back(RunItemsCheck(places.data_folder));
  checks.push_back(RunKeyModesCheck(places.data_folder));
  checks.push_back(RunSignatureCheck(places.data_folder));
  RunDirectoryChecks(places.data_folder, options, checks);
  RunAgentChecks(places, options, checks);
  checks.push_back(RunLogFolderCheck(places.log_folder));
  checks.push_back(RunBackendCheck(places, options));
  return checks;
}

}  // namespace orvexa::ctl
