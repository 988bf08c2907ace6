// The agent's own version texts.
#pragma once

namespace orvexa {

// The agent version; its build number (133) is what the self-update compares.
inline constexpr const char* kAgentVersion = "1.0.0-00133";
// The agent API version reported to the server.
inline constexpr const char* kAgentAPIVersion = "0.3.39";

}  // namespace orvexa
