// The record of the local passwords the agent locked, so that the package's
// removal can give them back: the data folder's file "locked_accounts", mode
// 0600, one line "<uid> <name>" per locked password, appended. The uid finds
// the account again after a rename; the name is there for people reading it.
// No hash is ever written.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"

namespace orvexa::user::managed {

inline constexpr const char* kLockedAccountsFile = "locked_accounts";

// Appends "<uid> <name>\n" to `data_folder`/locked_accounts (made with mode
// 0600 when missing, and kept at 0600) and flushes it to the disk.
[[nodiscard]] Result<void> RecordLockedPassword(const std::string& data_folder, std::uint32_t uid,
                                                const std::string& name);

}  // namespace orvexa::user::managed
