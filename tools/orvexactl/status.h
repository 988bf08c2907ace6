// `orvexactl status`: the facts about this machine's agent, their two
// renderings (aligned "Key: value" lines for people, JSON for scripts) and
// the exit status they give.
#pragma once

#include <optional>
#include <string>

#include "lib/base/context.h"
#include "tools/orvexactl/probes.h"

namespace orvexa::ctl {

struct StatusReport {
  bool installed = false;
  std::string data_folder;
  std::string device_status;  // "" when the item is missing
  AgentState agent = AgentState::kNoSocket;
  std::string agent_text;  // DescribeAgent
  // Known only while the agent answers.
  std::optional<bool> master_key_ready;
  std::optional<bool> connected;
  std::string server;  // the configured domain
  std::string account_backend;
  // The system backend's administrators group (the item admin_group) and
  // whether the machine has it; empty for the table backend.
  std::string admin_group;
  std::optional<bool> admin_group_exists;
  // The item signin_second_factor as written (spaces around it trimmed);
  // nothing when the item is missing, which means "off".
  std::optional<std::string> second_factor;
  std::optional<int> managed_accounts;
  std::string managed_accounts_error;
  std::optional<int> activities_waiting;
  std::string activities_waiting_error;
  std::string version;
  std::string last_error;  // the last error entry of the log, "" when none
};

// Healthy: installed, the agent answers, its master key is ready and it is
// connected to the directory. `orvexactl doctor` fails a check for each of
// these that does not hold.
bool IsHealthy(const StatusReport& report);
// 0 healthy, 1 not healthy, 2 not installed.
int StatusExitCode(const StatusReport& report);

// What to do about a report that is not healthy, in one line ("" when it is
// healthy): enrol again for a device the directory removed or that moved to
// other hardware, restart the agent that waits for its restart, start the
// agent that is not running, approve a staged device, else see the doctor.
std::string NextStep(const StatusReport& report);

// Whether sign-ins need a one-time code: "off", "totp" or "totp_required";
// any other value is named as invalid, and sign-ins then need a code as
// with "totp_required".
std::string SecondFactorText(const std::optional<std::string>& setting);

// The aligned "Key: value" lines, with a last "Next step:" line when not
// healthy.
std::string RenderStatusText(const StatusReport& report);
// One JSON object, keys: installed, healthy, next_step (null when healthy),
// data_folder, device_status, agent_running, agent, master_key_ready,
// connected, server, account_backend, admin_group ({"name", "exists"}, null
// but for the system backend), second_factor (the setting as written, "off"
// without the item), managed_accounts, activities_waiting, version,
// last_error (null where unknown).
std::string RenderStatusJson(const StatusReport& report);

// Takes what the agent answered into the report (the master key and the
// connection are known only while it answers).
void ApplyAgentProbe(StatusReport& report, const AgentProbe& agent, const std::string& socket);

struct StatusOptions {
  Duration socket_timeout = std::chrono::seconds(3);
};
// Gathers the report for the installation at `places`.
StatusReport GatherStatus(const Places& places, const StatusOptions& options);

// The built-in version of the agent this program belongs to.
const char* BuiltInVersion();

}  // namespace orvexa::ctl
