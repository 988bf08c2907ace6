// The account layer as the rest of the agent reaches it: one process-wide
// implementation of UserInterface (the local account table of this machine)
// behind plain functions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/user/context/user_ctx.h"
#include "lib/user/context/user_interface.h"
#include "lib/user/platform/user_platform.h"
#include "lib/base/error.h"

namespace orvexa::user {

using platform::ErrorAlreadyLogout;
using platform::ErrorRenameUserToExisting;

// The process-wide implementation, made on first use.
std::shared_ptr<UserInterface> Instance();

Result<std::vector<std::string>> List();
Result<void> Modify(const UserCtx& ctx);
bool SameUsername(const std::string& a, const std::string& b);
Result<void> Logout(const std::string& username);
Result<void> ForceRename(const std::string& from, const std::string& to,
                         const std::string& conflict_pattern, int max_conflict);
Result<bool> IsExists(const std::string& username);
Result<std::string> GetPrivilege(const std::string& username);
Result<bool> GetEnabled(const std::string& username);
Result<void> SetEnabled(const std::string& username, bool enabled);
Result<void> CleanupUserSetting(const std::string& username);
Result<bool> IsUserInAdminGroup(const std::string& username);

// Installs the implementation that the program chose at start-up (see
// backend.h); until then the first use makes the table layer.
void SetInstance(std::shared_ptr<UserInterface> impl);

// Test hook: replaces the process-wide implementation (null: back to the
// machine's table at the next use). Kept: the quit procedure and the service
// reach the account layer through the plain functions above; the handlers
// are given a layer instead.
void SetInstanceForTest(std::shared_ptr<UserInterface> impl);

// Test helper: installs `impl` for the life of the object.
class ScopedInstanceForTest {
 public:
  explicit ScopedInstanceForTest(std::shared_ptr<UserInterface> impl) {
    SetInstanceForTest(std::move(impl));
  }
  ~ScopedInstanceForTest() { SetInstanceForTest(nullptr); }
  ScopedInstanceForTest(const ScopedInstanceForTest&) = delete;
  ScopedInstanceForTest& operator=(const ScopedInstanceForTest&) = delete;
};

}  // namespace orvexa::user
