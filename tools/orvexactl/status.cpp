#include "tools/orvexactl/status.h"

#include <grp.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/logger/log_line.h"
#include "lib/user/backend.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/version.h"
#include "tools/orvexactl/device_status.h"
#include "tools/orvexactl/log_lines.h"

namespace orvexa::ctl {

namespace {

std::string YesNo(const std::optional<bool>& v, const char* yes, const char* no) {
  if (!v) return "unknown (agent not answering)";
  return *v ? yes : no;
}

// `error` is used only when there is no count, so a count of 0 prints as "0" and stays distinct
// from an unknown one.
std::string CountText(const std::optional<int>& n, const std::string& error) {
  if (n) return std::to_string(*n);
  return fmt::format("unknown ({})", error);
}

template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& v) {
  // Both branches are spelled out as JSON values because the conditional needs one common type. A
  // held false or 0 is kept as such; only an empty optional becomes null.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// "time msg" of an entry, or the line as it is.
std::string ErrorSummary(const std::string& line) {
  std::optional<logger::LogEntry> entry = logger::ParseLogLine(line);
  // A line that does not parse, or has no message, is shown whole, so an odd log line is not lost.
  if (!entry || entry->Field("msg").empty()) return line;
  std::string time = entry->Field("time");
  return time.empty() ? entry->Field("msg") : time + " " + entry->Field("msg");
}

// Whether the machine's group database holds `name`; nothing when it
// cannot be read.
std::optional<bool> GroupExists(const std::string& name) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  const int err = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (err != 0 && err != ENOENT && err != ESRCH) return std::nullopt;
  return found != nullptr;
}

}  // namespace

const char* BuiltInVersion() { return kAgentVersion; }

bool IsHealthy(const StatusReport& r) {
  // An unknown flag counts as not ready. The counts, their errors and the last log error have no
  // part in the verdict.
  return r.installed && r.agent == AgentState::kAnswering && r.master_key_ready.value_or(false) &&
         r.connected.value_or(false);
}

int StatusExitCode(const StatusReport& r) {
  // Tested before health, since a report that is not installed is never healthy and would
  // otherwise give 1.
  if (!r.installed) return 2;
  return IsHealthy(r) ? 0 : 1;
}

std::string NextStep(const StatusReport& r) {
  if (IsHealthy(r)) return "";
  if (!r.installed) {
    return "install the package orvexa-agent and enrol this machine (orvexa-install, or the "
           "organisation's installer)";
  }
  if (IsEnrolmentLost(r.device_status)) return EnrolAgainStep(r.device_status);
  if (r.device_status == utils::kStatusRebootNeeded) {
    return "restart the agent: systemctl restart vantorix-service (it waits for that since its first start)";
  }
  if (r.device_status == utils::kStatusNewlyInstalled) {
    return "restart the agent: systemctl restart vantorix-service; its first start after this enrolment only "
           "reports the machine, so restart it once more when the status says reboot_needed";
  }
  switch (r.agent) {
    case AgentState::kAnswering: break;
    case AgentState::kNoSocket:
    case AgentState::kRefused:
      return "start the agent: systemctl start vantorix-service (see `orvexactl logs --level error` if it "
             "does not stay up)";
    case AgentState::kDenied: return "run orvexactl as root";
    case AgentState::kNoAnswer:
    case AgentState::kError:
      return "restart the agent: systemctl restart vantorix-service, and see `orvexactl logs --level error`";
  }
  if (r.device_status == utils::kStatusStaged) {
    return "approve this device in the directory; `orvexactl doctor` tells why the agent is not ready yet";
  }
  return "see `orvexactl doctor`: it names the failing check and what to do";
}

std::string SecondFactorText(const std::optional<std::string>& setting) {
  if (!setting) return std::string(utils::SecondFactorName(utils::SecondFactorSetting::kOff));
  const std::string_view name = utils::SecondFactorName(utils::ParseSecondFactor(*setting));
  if (!name.empty()) return std::string(name);
  return fmt::format("invalid value '{}' (sign-ins need a code)", *setting);
}

std::string RenderStatusText(const StatusReport& r) {
  std::vector<std::pair<std::string, std::string>> rows;
  if (!r.installed) {
    rows = {{"Installed", fmt::format("no (no installation in {})", r.data_folder)},
            {"Version", r.version}};
  } else {
    std::string connected;
    if (r.connected) {
      connected = *r.connected ? "yes" : "no";
      if (!r.server.empty()) connected += fmt::format(" ({})", r.server);
    } else {
      connected = r.server.empty() ? "unknown (agent not answering)"
                                   : fmt::format("unknown (agent not answering; server {})", r.server);
    }
    rows = {
        {"Installed", fmt::format("yes ({})", r.data_folder)},
        {"Healthy", IsHealthy(r) ? "yes" : "no"},
        {"Device status", r.device_status.empty() ? "unknown (no device_status item)" : r.device_status},
        {"Agent", r.agent_text},
        {"Master key ready", YesNo(r.master_key_ready, "yes", "no")},
        {"Connected", connected},
        {"Account backend", r.account_backend},
    };
    if (!r.admin_group.empty()) {
      rows.emplace_back("Administrators group",
                        r.admin_group_exists.value_or(true)
                            ? r.admin_group
                            : fmt::format("{} (missing: promotions to administrator fail)", r.admin_group));
    }
    rows.insert(rows.end(), {
        {"Second factor", SecondFactorText(r.second_factor)},
        {"Managed accounts", CountText(r.managed_accounts, r.managed_accounts_error)},
        {"Activities waiting", CountText(r.activities_waiting, r.activities_waiting_error)},
        {"Version", r.version},
        {"Last error", r.last_error.empty() ? "none" : ErrorSummary(r.last_error)},
    });
  }
  if (std::string next = NextStep(r); !next.empty()) rows.emplace_back("Next step", next);
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size() + 1);
  std::string out;
  for (const auto& [key, value] : rows) out += fmt::format("{:<{}} {}\n", key + ":", width, value);
  return out;
}

std::string RenderStatusJson(const StatusReport& r) {
  nlohmann::ordered_json j;
  j["installed"] = r.installed;
  j["healthy"] = IsHealthy(r);
  const std::string next = NextStep(r);
  j["next_step"] = next.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(next);
  j["data_folder"] = r.data_folder;
  j["device_status"] = r.installed && !r.device_status.empty() ? nlohmann::ordered_json(r.device_status)
                                                               : nlohmann::ordered_json(nullptr);
  j["agent_running"] = r.agent == AgentState::kAnswering;
  j["agent"] = r.installed ? nlohmann::ordered_json(r.agent_text) : nlohmann::ordered_json(nullptr);
  j["master_key_ready"] = OrNull(r.master_key_ready);
  j["connected"] = OrNull(r.connected);
  j["server"] = r.server.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.server);
  j["account_backend"] =
      r.installed ? nlohmann::ordered_json(r.account_backend) : nlohmann::ordered_json(nullptr);
  j["admin_group"] = r.installed && !r.admin_group.empty()
                         ? nlohmann::ordered_json{{"name", r.admin_group}, {"exists", OrNull(r.admin_group_exists)}}
                         : nlohmann::ordered_json(nullptr);
  j["second_factor"] = r.installed ? nlohmann::ordered_json(r.second_factor.value_or("off"))
                                   : nlohmann::ordered_json(nullptr);
  j["managed_accounts"] = OrNull(r.managed_accounts);
  j["activities_waiting"] = OrNull(r.activities_waiting);
  j["version"] = r.version;
  j["last_error"] =
      r.last_error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.last_error);
  return j.dump(2) + "\n";
}

void ApplyAgentProbe(StatusReport& r, const AgentProbe& agent, const std::string& socket) {
  r.agent = agent.state;
  r.agent_text = DescribeAgent(agent, socket);
  r.master_key_ready.reset();
  r.connected.reset();
  if (agent.state == AgentState::kAnswering) {
    r.master_key_ready = agent.master_key_ready;
    r.connected = agent.connected;
  }
}

StatusReport GatherStatus(const Places& places, const StatusOptions& options) {
  StatusReport r;
  r.data_folder = places.data_folder;
  r.version = ReadItem(places.data_folder, utils::kConfigAgentVersion).value_or("");
  if (r.version.empty()) r.version = BuiltInVersion();
  r.installed = ProbeInstallation(places.data_folder).state == InstallState::kInstalled;
  if (!r.installed) return r;
  r.device_status = ReadItem(places.data_folder, utils::kDeviceStatusFile).value_or("");
  r.server = ReadItem(places.data_folder, utils::kConfigDomain).value_or("");
  r.account_backend = ReadItem(places.data_folder, user::kConfigAccountBackend).value_or("");
  if (r.account_backend.empty()) r.account_backend = user::kBackendTable;
  if (r.account_backend == user::kBackendSystem) {
    r.admin_group = ReadItem(places.data_folder, user::kConfigAdminGroup).value_or("");
    if (r.admin_group.empty()) r.admin_group = user::kDefaultAdminGroup;
    r.admin_group_exists = GroupExists(r.admin_group);
  }
  r.second_factor = ReadItem(places.data_folder, utils::kConfigSigninSecondFactor);

  ApplyAgentProbe(r, QueryAgent(places.socket, options.socket_timeout), places.socket);

  if (auto n = CountManagedAccounts(places.data_folder)) {
    r.managed_accounts = *n;
  } else {
    r.managed_accounts_error = n.error().Text();
  }
  if (auto n = CountWaitingActivities(places.data_folder)) {
    r.activities_waiting = *n;
  } else {
    r.activities_waiting_error = n.error().Text();
  }
  if (auto log = utils::ReadFileToBytes(utils::JoinPath(places.log_folder, kServiceLogFile))) {
    r.last_error = LastErrorLine(*log);
  }
  return r;
}

}  // namespace orvexa::ctl
