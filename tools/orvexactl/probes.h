// What orvexactl looks at: the installation in the data folder and the
// running agent on its socket. Each probe only reads; none of them changes
// the data folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace orvexa::ctl {

// Where this machine's agent keeps its things (PROGRAMDATA, ORVEXA_PIPE_DIR).
struct Places {
  std::string program_data;
  std::string data_folder;
  std::string log_folder;
  std::string socket;
};
[[nodiscard]] Result<Places> ResolvePlaces();

// The items whose presence makes a data folder an installation (any one).
const std::vector<std::string>& InstallationMarkers();
// The items an installation must hold for the agent to run.
const std::vector<std::string>& RequiredItems();
// The files that hold key material, to be readable by their owner only.
const std::vector<std::string>& KeyFiles();

enum class InstallState { kInstalled, kNotInstalled, kDenied };
struct InstallProbe {
  InstallState state = InstallState::kNotInstalled;
  std::string detail;  // the one-line reason for kDenied
};
InstallProbe ProbeInstallation(const std::string& data_folder);

// The one-line error for a data folder this user may not read.
std::string DeniedMessage(const std::string& path);

enum class AgentState { kAnswering, kNoSocket, kRefused, kDenied, kNoAnswer, kError };
struct AgentProbe {
  AgentState state = AgentState::kError;
  bool master_key_ready = false;
  bool connected = false;
  // The agent's process, from the kernel's record of the socket's listener
  // (SO_PEERCRED) while it answers; 0 when unknown (also for an agent in
  // another pid namespace).
  pid_t pid = 0;
  std::string detail;  // one line, for every state but kAnswering
};
// Asks the agent "check_master_key" and "check_websocket_connected"; the
// connect and both answers take at most `timeout` together.
AgentProbe QueryAgent(const std::string& socket, Duration timeout);
// The state a failed connect or exchange stands for.
AgentState ClassifyAgentError(const Error& err);
// "running", "not running (no socket at ...)", ...
std::string DescribeAgent(const AgentProbe& probe, const std::string& socket);

// A data folder item's content without surrounding white space; nothing
// when it is missing or unreadable.
std::optional<std::string> ReadItem(const std::string& data_folder, const std::string& name);

// Local accounts that the agent keeps in line with the directory: the
// accounts of the configured backend whose name is a directory user held in
// the verifier store (data/verifier.db), the reserved accounts ("guest",
// the service account) left out. No verifier store yet: 0.
[[nodiscard]] Result<int> CountManagedAccounts(const std::string& data_folder);
// Activity records in the activity cache (activity.db) waiting for their
// upload. No cache yet: 0.
[[nodiscard]] Result<int> CountWaitingActivities(const std::string& data_folder);
// The stores are read through read-only connections that wait at most this
// long for the agent's write lock.
inline constexpr std::chrono::milliseconds kStoreBusyWait{2000};

}  // namespace orvexa::ctl
