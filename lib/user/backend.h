// The choice of account backend for this installation.
//
// The data folder's item "account_backend" names it: "table" (the local
// account table, also when the item is missing, so development machines and
// sandboxes keep working unchanged) or "system" (the machine's own account
// database, with the administrators' group named by the item "admin_group",
// default "sudo"; the accounts of the uid range of the item "uid_range" are
// regular accounts too). The agent opens it once at start-up; an unreadable
// item or any other value stops the start-up (a uid range that does not
// parse is logged, and the default range taken).
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/crypto/account_ids.h"
#include "lib/user/context/user_interface.h"

namespace orvexa::user {

inline constexpr const char* kConfigAccountBackend = "account_backend";
inline constexpr const char* kConfigAdminGroup = "admin_group";
inline constexpr const char* kBackendTable = "table";
inline constexpr const char* kBackendSystem = "system";
inline constexpr const char* kDefaultAdminGroup = "sudo";

struct AccountBackend {
  std::string name;  // "table" or "system"
  std::shared_ptr<UserInterface> accounts;
  // The same layer as the source of account ids for access lists.
  std::shared_ptr<crypto::IAccountIds> ids;
};

// The backend that the configuration names. Errors: "unable to read the
// configuration item 'account_backend' (<cause>)", "unknown account backend
// '<value>' in the configuration item 'account_backend' (expected 'system'
// or 'table')", and the same reading error for "admin_group". White space
// around a value (a line end an editor added) is not part of it.
[[nodiscard]] Result<AccountBackend> OpenConfiguredBackend();

}  // namespace orvexa::user
