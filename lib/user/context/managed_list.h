// The list of the local accounts that the agent keeps for directory users,
// as the agent publishes it beside the sign-in socket and the sign-in module
// reads it: the file's name and its first line.
#pragma once

namespace orvexa::user::context {

inline constexpr const char* kManagedFileName = "vantorix-managed";
inline constexpr const char* kManagedFileHeader = "# orvexa managed accounts 1";

}  // namespace orvexa::user::context
