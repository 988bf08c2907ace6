#include "tools/orvexactl/doctor.h"

#include <curl/curl.h>

#include <cerrno>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/orvexactl/status.h"

namespace orvexa::ctl {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// `check` is a callable and not a finished Check, so the function under test runs inside the test
// body and not while the table is built. The two texts are substrings, which leaves the wording
// around them free to change.
struct VerdictCase {
  std::string name;
  std::function<Check()> check;
  Verdict verdict;
  std::string detail_has;
  std::string next_has;  // "" for none
};

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, VerdictDetailAndNextStep) {
  const VerdictCase& c = GetParam();
  Check check = c.check();
  EXPECT_EQ(check.verdict, c.verdict) << check.detail;
  EXPECT_THAT(check.detail, HasSubstr(c.detail_has));
  // HasSubstr("") matches any string, so without this branch a row that expects no next step would
  // accept a stray one.
  if (c.next_has.empty()) {
    EXPECT_EQ(check.next_step, "");
  } else {
    EXPECT_THAT(check.next_step, HasSubstr(c.next_has));
  }
}

const std::string kFolder = "/d";

// A verified answer. `server_offset` is the server's time minus the local time, so its sign is the
// reverse of the local clock's error: -400s means the local clock is ahead, 2h means it is behind.
// Without an offset the probe has an answer but no Date.
TlsProbe Answered(std::optional<std::chrono::seconds> server_offset) {
  TlsProbe p;
  p.outcome = TlsOutcome::kVerified;
  p.http_status = 404;
  // A fixed instant keeps the rows independent of the machine's own clock.
  p.local_time = std::chrono::system_clock::from_time_t(1'800'000'000);
  if (server_offset) p.server_date = p.local_time + *server_offset;
  return p;
}

// Sets the outcome and its text and leaves the other fields at their defaults. The untrusted row
// looks for the default "why" to see that the probe's detail reaches the check's detail.
TlsProbe Outcome(TlsOutcome o, std::string detail = "why") {
  TlsProbe p;
  p.outcome = o;
  p.detail = std::move(detail);
  return p;
}

AgentProbe Agent(AgentState s) {
  AgentProbe p;
  p.state = s;
  p.detail = "broken pipe";
  return p;
}

AgentProbe Answering(bool master_key_ready, bool connected) {
  AgentProbe p;
  p.state = AgentState::kAnswering;
  p.master_key_ready = master_key_ready;
  p.connected = connected;
  p.pid = 812;
  return p;
}

MemoryLockProbe Lock(std::optional<bool> cap, std::optional<LockLimit> limit, int log_failures = 0) {
  MemoryLockProbe p;
  p.pid = 812;
  p.cap_ipc_lock = cap;
  p.limit = limit;
  p.log_failures = log_failures;
  if (log_failures > 0) {
    p.last_log_failure = "time=t level=error msg=\"setting password failed when locking memory (x)\" func=f";
  }
  return p;
}

constexpr LockLimit kUnlimited{true, 0};
constexpr std::uint64_t kMin = 8u << 20;

INSTANTIATE_TEST_SUITE_P(
    Table, VerdictTest,
    ::testing::Values(
        VerdictCase{"items_all_there", [] { return ItemsCheck(kFolder, {{"tenant", 0}, {"domain", 0}}); },
                    Verdict::kOk, "all 2 present", ""},
        VerdictCase{"items_missing",
                    [] { return ItemsCheck(kFolder, {{"tenant", 0}, {"domain", ENOENT}, {"log", ENOENT}}); },
                    Verdict::kFail, "missing: domain, log", "reinstall the agent"},
        VerdictCase{"items_unreadable", [] { return ItemsCheck(kFolder, {{"k2", EACCES}}); },
                    Verdict::kFail, "unreadable: k2 (permission denied)", "run orvexactl as root"},
        VerdictCase{"modes_right",
                    [] { return KeyModesCheck(kFolder, {{"k2", 0100600}, {"private.key", std::nullopt}}); },
                    Verdict::kOk, "0600", ""},
        VerdictCase{"modes_wrong",
                    [] { return KeyModesCheck(kFolder, {{"k2", 0100600}, {"private.key", 0100644}}); },
                    Verdict::kFail, "private.key has mode 0644", "chmod 0600 /d/private.key"},
        VerdictCase{"modes_too_narrow", [] { return KeyModesCheck(kFolder, {{"k2", 0100400}}); },
                    Verdict::kFail, "k2 has mode 0400", "chmod 0600 /d/k2"},
        VerdictCase{"signature_same", [] { return SignatureCheck(false, ""); }, Verdict::kOk, "matches", ""},
        VerdictCase{"signature_changed", [] { return SignatureCheck(true, ""); }, Verdict::kFail,
                    "does not match", "reinstall the agent"},
        VerdictCase{"signature_unknown", [] { return SignatureCheck(std::nullopt, "bad json"); },
                    Verdict::kFail, "bad json", "device_signature"},
        VerdictCase{"tls_verified", [] { return TlsCheck("h:1", Answered(0s)); }, Verdict::kOk,
                    "verified for h:1 (HTTP 404)", ""},
        VerdictCase{"tls_untrusted", [] { return TlsCheck("h:1", Outcome(TlsOutcome::kUntrusted)); },
                    Verdict::kFail, "not trusted: why", "SSL_CERT_FILE"},
        VerdictCase{"tls_name", [] { return TlsCheck("h:1", Outcome(TlsOutcome::kNameMismatch)); },
                    Verdict::kFail, "does not name h:1", "domain item"},
        VerdictCase{"tls_unreachable", [] { return TlsCheck("h:1", Outcome(TlsOutcome::kUnreachable)); },
                    Verdict::kFail, "cannot reach h:1", "https_proxy"},
        VerdictCase{"tls_timeout", [] { return TlsCheck("h:1", Outcome(TlsOutcome::kTimedOut)); },
                    Verdict::kFail, "in time", "https_proxy"},
        VerdictCase{"clock_close", [] { return ClockCheck(Answered(-20s), 300s); }, Verdict::kOk,
                    "20s from the server's Date (allowed: 5m 0s)", ""},
        VerdictCase{"clock_at_limit", [] { return ClockCheck(Answered(300s), 300s); }, Verdict::kOk,
                    "5m 0s from", ""},
        VerdictCase{"clock_ahead", [] { return ClockCheck(Answered(-400s), 300s); }, Verdict::kWarn,
                    "6m 40s ahead of", "timedatectl set-ntp true"},
        VerdictCase{"clock_behind", [] { return ClockCheck(Answered(2h), 60s); }, Verdict::kWarn,
                    "2h 0m behind", "timedatectl"},
        VerdictCase{"clock_no_date", [] { return ClockCheck(Answered(std::nullopt), 300s); },
                    Verdict::kWarn, "no Date header", "timedatectl status"},
        VerdictCase{"clock_no_answer", [] { return ClockCheck(Outcome(TlsOutcome::kUntrusted), 300s); },
                    Verdict::kWarn, "gave no answer", "TLS check"},
        VerdictCase{"socket_answers", [] { return SocketCheck(Agent(AgentState::kAnswering), "/run/s"); },
                    Verdict::kOk, "answers on /run/s", ""},
        VerdictCase{"socket_missing", [] { return SocketCheck(Agent(AgentState::kNoSocket), "/run/s"); },
                    Verdict::kFail, "no socket at /run/s", "systemctl start vantorix-service"},
        VerdictCase{"socket_refused", [] { return SocketCheck(Agent(AgentState::kRefused), "/run/s"); },
                    Verdict::kFail, "refuses connections", "systemctl start"},
        VerdictCase{"socket_denied", [] { return SocketCheck(Agent(AgentState::kDenied), "/run/s"); },
                    Verdict::kFail, "permission denied", "as root"},
        VerdictCase{"socket_silent", [] { return SocketCheck(Agent(AgentState::kNoAnswer), "/run/s"); },
                    Verdict::kFail, "did not answer", "systemctl restart"},
        VerdictCase{"status_approved", [] { return DeviceStatusCheck("approved"); }, Verdict::kOk, "approved",
                    ""},
        VerdictCase{"status_staged", [] { return DeviceStatusCheck("staged"); }, Verdict::kWarn,
                    "has not approved", "approve the device in the directory"},
        VerdictCase{"status_init", [] { return DeviceStatusCheck("init"); }, Verdict::kWarn,
                    "has not told the agent", "directory connection check"},
        VerdictCase{"status_newly_installed", [] { return DeviceStatusCheck("newly_installed"); }, Verdict::kFail,
                    "not started since the enrolment", "systemctl restart vantorix-service"},
        VerdictCase{"status_reboot_needed", [] { return DeviceStatusCheck("reboot_needed"); }, Verdict::kFail,
                    "waits for its restart", "systemctl restart vantorix-service"},
        VerdictCase{"status_removed", [] { return DeviceStatusCheck("removed"); }, Verdict::kFail,
                    "removed this device", "enrol this machine again (orvexa-install --force"},
        VerdictCase{"status_signature_changed", [] { return DeviceStatusCheck("device_signature_changed"); },
                    Verdict::kFail, "other hardware", "enrol this machine again"},
        VerdictCase{"status_duplicated", [] { return DeviceStatusCheck("device_uuid_duplicated"); },
                    Verdict::kFail, "holds this machine's id", "remove the other device"},
        VerdictCase{"status_with_line_end", [] { return DeviceStatusCheck("approved\n"); }, Verdict::kFail,
                    "'approved' with white space around it", "printf %s approved > device_status"},
        VerdictCase{"status_unknown", [] { return DeviceStatusCheck("rebooted"); }, Verdict::kFail,
                    "unknown device status 'rebooted'", "enrol this machine again"},
        VerdictCase{"status_unreadable", [] { return DeviceStatusCheck(std::nullopt); }, Verdict::kFail,
                    "cannot be read", "data folder items"},
        VerdictCase{"key_ready", [] { return MasterKeyCheck(Answering(true, true), "approved"); }, Verdict::kOk,
                    "holds the tenant's master key", ""},
        VerdictCase{"key_missing", [] { return MasterKeyCheck(Answering(false, false), "init"); },
                    Verdict::kFail, "no master key yet", "directory connection check"},
        VerdictCase{"key_missing_waiting",
                    [] { return MasterKeyCheck(Answering(false, false), "reboot_needed"); }, Verdict::kFail, "holds no master key", "systemctl restart vantorix-service"},
        VerdictCase{"key_no_agent", [] { return MasterKeyCheck(Agent(AgentState::kNoSocket), "approved"); },
                    Verdict::kFail, "does not answer", "agent socket check"},
        VerdictCase{"connected", [] { return ConnectionCheck(Answering(true, true), "h:1", "approved"); },
                    Verdict::kOk, "connected to h:1", ""},
        VerdictCase{"not_connected", [] { return ConnectionCheck(Answering(true, false), "h:1", "approved"); },
                    Verdict::kFail, "not connected to h:1", "TLS check"},
        VerdictCase{"not_connected_removed",
                    [] { return ConnectionCheck(Answering(true, false), "h:1", "removed"); }, Verdict::kFail,
                    "not connected", "enrol this machine again"},
        VerdictCase{"connection_no_agent", [] { return ConnectionCheck(Agent(AgentState::kRefused), "h:1", ""); },
                    Verdict::kFail, "does not answer", "agent socket check"},
        VerdictCase{"lock_capability", [] { return MemoryLockCheck(Lock(true, kUnlimited), kMin); }, Verdict::kOk,
                    "(pid 812) has CAP_IPC_LOCK (locked-memory limit unlimited)", ""},
        VerdictCase{"lock_capability_small_limit",
                    [] { return MemoryLockCheck(Lock(true, LockLimit{false, 65536}), kMin); }, Verdict::kOk,
                    "has CAP_IPC_LOCK (locked-memory limit 64 KiB)", ""},
        VerdictCase{"lock_no_capability_unlimited", [] { return MemoryLockCheck(Lock(false, kUnlimited), kMin); },
                    Verdict::kOk, "may lock unlimited of memory (no CAP_IPC_LOCK)", ""},
        VerdictCase{"lock_no_capability_at_the_minimum",
                    [] { return MemoryLockCheck(Lock(false, LockLimit{false, kMin}), kMin); }, Verdict::kOk,
                    "may lock 8 MiB", ""},
        VerdictCase{"lock_no_capability_small_limit",
                    [] { return MemoryLockCheck(Lock(false, LockLimit{false, 65536}), kMin); }, Verdict::kFail,
                    "lacks CAP_IPC_LOCK and may lock only 64 KiB of memory (needs CAP_IPC_LOCK, or a limit of "
                    "unlimited or at least 8 MiB)",
                    "systemd-nspawn --capability=CAP_IPC_LOCK"},
        VerdictCase{"lock_neither", [] { return MemoryLockCheck(Lock(false, LockLimit{false, 0}), kMin); },
                    Verdict::kFail, "lacks CAP_IPC_LOCK and may lock only 0 bytes", "LimitMEMLOCK=infinity"},
        VerdictCase{"lock_failed_in_the_log", [] { return MemoryLockCheck(Lock(true, kUnlimited, 2), kMin); },
                    Verdict::kFail, "2 failures of locking memory since its start (last: t setting password",
                    "systemctl restart vantorix-service"},
        VerdictCase{"lock_failed_no_agent",
                    [] {
                      MemoryLockProbe p = Lock(std::nullopt, std::nullopt, 1);
                      p.pid = 0;
                      return MemoryLockCheck(p, kMin);
                    },
                    Verdict::kFail, "1 failure of locking memory", "LimitMEMLOCK=infinity"},
        VerdictCase{"lock_no_agent", [] { return MemoryLockCheck(MemoryLockProbe{}, kMin); }, Verdict::kWarn,
                    "not checked", "agent socket check"},
        VerdictCase{"lock_unreadable",
                    [] {
                      MemoryLockProbe p = Lock(std::nullopt, std::nullopt);
                      p.read_error = "permission denied";
                      return MemoryLockCheck(p, kMin);
                    },
                    Verdict::kWarn, "cannot read the agent's process 812 (permission denied)", "as root"},
        VerdictCase{"log_writable", [] { return LogFolderCheck("/d/log", 0); }, Verdict::kOk, "writable", ""},
        VerdictCase{"log_missing", [] { return LogFolderCheck("/d/log", ENOENT); }, Verdict::kFail,
                    "missing", "mkdir -m 0755 /d/log"},
        VerdictCase{"log_read_only", [] { return LogFolderCheck("/d/log", EROFS); }, Verdict::kFail,
                    "not writable (read-only file system)", "read-only"},
        VerdictCase{"table_ok", [] { return BackendCheck("table", "", "3 accounts"); }, Verdict::kOk,
                    "table: 3 accounts", ""},
        VerdictCase{"table_broken", [] { return BackendCheck("table", "bad json", ""); }, Verdict::kFail,
                    "table: bad json", "local account table"},
        VerdictCase{"system_ok", [] { return BackendCheck("system", "", "tools present"); }, Verdict::kOk,
                    "system: tools present", ""},
        VerdictCase{"system_no_tools", [] { return BackendCheck("system", "missing account tools: gpasswd", ""); },
                    Verdict::kFail, "gpasswd", "apt-get install passwd"},
        VerdictCase{"backend_unknown", [] { return BackendCheck("ldap", "", ""); }, Verdict::kFail,
                    "unknown account backend 'ldap'", "\"table\" or \"system\""}),
    [](const auto& p) { return p.param.name; });

// libcurl uses CURLE_PEER_FAILED_VERIFICATION both for a bad certificate chain and for a wrong
// host name, so the error text has to tell them apart. The two rows with that code differ in text
// alone.
TEST(ClassifyCurlResult, Table) {
  struct Case {
    CURLcode code;
    std::string text;
    TlsOutcome outcome;
  };
  for (const Case& c : std::vector<Case>{
           {CURLE_OK, "", TlsOutcome::kVerified},
           {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: unable to get local issuer certificate",
            TlsOutcome::kUntrusted},
           {CURLE_PEER_FAILED_VERIFICATION,
            "SSL: no alternative certificate subject name matches target host name 'x'",
            TlsOutcome::kNameMismatch},
           {CURLE_SSL_CONNECT_ERROR, "", TlsOutcome::kHandshakeFailed},
           {CURLE_COULDNT_CONNECT, "", TlsOutcome::kUnreachable},
           {CURLE_COULDNT_RESOLVE_HOST, "", TlsOutcome::kUnreachable},
           {CURLE_OPERATION_TIMEDOUT, "", TlsOutcome::kTimedOut},
           {CURLE_OUT_OF_MEMORY, "", TlsOutcome::kError}}) {
    EXPECT_EQ(ClassifyCurlResult(static_cast<int>(c.code), c.text), c.outcome) << c.code;
  }
}

// Whenever `orvexactl status` says not healthy, a check of the doctor
// fails: over every report the agent's answers and the device statuses make.
TEST(DoctorAndStatus, TheDoctorFailsWheneverTheStatusIsNotHealthy) {
  std::vector<AgentProbe> probes;
  for (AgentState s : {AgentState::kNoSocket, AgentState::kRefused, AgentState::kDenied, AgentState::kNoAnswer,
                       AgentState::kError}) {
    probes.push_back(Agent(s));
  }
  for (bool key : {false, true}) {
    for (bool connected : {false, true}) probes.push_back(Answering(key, connected));
  }
  int not_healthy = 0;
  for (const AgentProbe& probe : probes) {
    for (const char* status : {"approved", "staged", "init", "newly_installed", "reboot_needed", "removed",
                               "device_signature_changed", "device_uuid_duplicated", ""}) {
      StatusReport report;
      report.installed = true;
      report.device_status = status;
      ApplyAgentProbe(report, probe, "/run/s");
      std::vector<Check> checks = AgentChecks(probe, "/run/s", std::string(status), "h:1");
      SCOPED_TRACE(fmt::format("{} / {}", report.agent_text, status));
      if (!IsHealthy(report)) {
        ++not_healthy;
        EXPECT_EQ(DoctorExitCode(checks), 1) << RenderChecks(checks);
        EXPECT_NE(NextStep(report), "");
      } else if (std::string(status) == "approved") {
        EXPECT_EQ(DoctorExitCode(checks), 0) << RenderChecks(checks);
      }
    }
  }
  EXPECT_EQ(not_healthy, 9 * 8);  // all but the answering, ready and connected agent
}

// The name column is as wide as the longest name: "agent socket" has 12 characters, so "clock"
// gets 7 spaces of padding before the 2 that part the columns. The next step starts under the
// detail, after 4 + 2 + 12 + 2 = 20 characters.
TEST(RenderChecks, VerdictColumnAndNextStepLine) {
  std::vector<Check> checks = {{"clock", Verdict::kOk, "fine", ""},
                               {"agent socket", Verdict::kFail, "no socket", "start it"},
                               {"x", Verdict::kWarn, "hmm", "look"}};
  EXPECT_EQ(RenderChecks(checks),
            "ok    clock         fine\n"
            "FAIL  agent socket  no socket\n"
            "                    next step: start it\n"
            "warn  x             hmm\n"
            "                    next step: look\n");
  EXPECT_EQ(DoctorExitCode(checks), 1);
  // Removes the failed check at index 1. An ok and a warn remain and the exit code drops to 0, so
  // a warning alone does not fail the command.
  checks.erase(checks.begin() + 1);
  EXPECT_EQ(DoctorExitCode(checks), 0);
}

}  // namespace
}  // namespace orvexa::ctl
