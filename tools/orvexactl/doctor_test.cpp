/*
 * Runs the doctor's verdict functions on made-up findings, with no network, socket or data folder
 * behind them. Each table row calls one check function and names the verdict, a piece of the
 * detail and a piece of the next step that must come back. Answered, Outcome and Agent build the
 * probe results, so a row shows just the value that matters to it. Two plain tests follow, for
 * turning a curl result into a TLS outcome and for the printed layout with its exit code.
 */
#include "tools/orvexactl/doctor.h"

#include <curl/curl.h>

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Some rows fix limits that are easy to break. An offset of 300s against a limit of 300s is still
// ok, so the clock limit is inclusive; -400s warns, with 400 = 6 * 60 + 40 shown as "6m 40s". Key
// file modes carry the file type as st_mode does, so 0100644 must be reported as 0644, and 0400
// fails as well because exactly 0600 is wanted. Row names become test names, so they must be
// unique and hold just letters, digits and underscores.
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
