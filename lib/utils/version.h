// The agent's own version texts.
#pragma once

#include "orvexa_agent_version.h"

namespace orvexa {

// The agent version ("1.0.0-00133" and the like), the Debian package's too;
// its build number after the hyphen is what the self-update compares.
inline constexpr const char* kAgentVersion = ORVEXA_AGENT_VERSION_TEXT;
// The agent API version reported to the server.
inline constexpr const char* kAgentAPIVersion = "0.3.39";

}  // namespace orvexa
