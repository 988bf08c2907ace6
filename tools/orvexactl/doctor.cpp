/*
 * Examines an installation and turns each finding into a verdict, a detail and a next step. The
 * work is split in two: the Run... functions touch files, network and socket, and the ...Check
 * functions only judge the values handed to them, so they can be tried with made-up input.
 * RunDoctor calls them in a fixed order and keeps going after a failure. RenderChecks and
 * DoctorExitCode then turn the list into text and an exit status.
 */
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
#include "lib/user/backend.h"
#include "lib/user/platform/account_table.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"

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

}  // namespace

// The order here is the order of the printed lines. No check depends on the result of an earlier
// one except the clock, which shares the TLS probe and is therefore added with it in
// RunDirectoryChecks. Each run gives eight checks.
std::vector<Check> RunDoctor(const Places& places, const DoctorOptions& options) {
  std::vector<Check> checks;
  checks.push_back(RunItemsCheck(places.data_folder));
  checks.push_back(RunKeyModesCheck(places.data_folder));
  checks.push_back(RunSignatureCheck(places.data_folder));
  RunDirectoryChecks(places.data_folder, options, checks);
  // Waits at most as long as the caller allows, so a hanging agent becomes a failed check and the
  // ones after it still run.
  checks.push_back(SocketCheck(QueryAgent(places.socket, options.socket_timeout), places.socket));
  checks.push_back(RunLogFolderCheck(places.log_folder));
  checks.push_back(RunBackendCheck(places, options));
  return checks;
}

}  // namespace orvexa::ctl
