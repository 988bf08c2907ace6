/*
 * Forwards plain functions to one shared account layer, which is created on first use unless
 * another was installed. Instance() copies the pointer under g_mu, and the forwarded call runs
 * after the lock is released. A call in progress therefore keeps its layer alive even if
 * SetInstance replaces it meanwhile.
 */
#include "lib/user/user.h"

#include <mutex>

#include "lib/logger/logger.h"
#include "lib/user/log.h"

namespace orvexa::user {

namespace {

std::mutex g_mu;
std::shared_ptr<UserInterface> g_instance;

}  // namespace

std::shared_ptr<UserInterface> Instance() {
  std::lock_guard lock(g_mu);
  // Checked and created under the lock, so simultaneous first callers get the same object.
  if (!g_instance) g_instance = std::make_shared<platform::UserPlatform>();
  return g_instance;
}

void SetInstance(std::shared_ptr<UserInterface> impl) {
  std::lock_guard lock(g_mu);
  // Null makes the next Instance() build a new UserPlatform. The replaced layer may be destroyed
  // here with g_mu held, so its destructor must not call back into these functions.
  g_instance = std::move(impl);
}

void SetInstanceForTest(std::shared_ptr<UserInterface> impl) { SetInstance(std::move(impl)); }

Result<std::vector<std::string>> List() { return Instance()->List(); }

Result<void> Modify(const UserCtx& ctx) { return Instance()->Modify(ctx); }

bool SameUsername(const std::string& a, const std::string& b) {
  return Instance()->SameUsername(a, b);
}

Result<void> Logout(const std::string& username) { return Instance()->Logout(username); }

Result<void> ForceRename(const std::string& from, const std::string& to,
                         const std::string& conflict_pattern, int max_conflict) {
  return Instance()->ForceRename(from, to, conflict_pattern, max_conflict);
}

Result<bool> IsExists(const std::string& username) { return Instance()->IsExists(username); }

Result<std::string> GetPrivilege(const std::string& username) {
  return Instance()->GetPrivilege(username);
}

Result<bool> GetEnabled(const std::string& username) { return Instance()->GetEnabled(username); }

Result<void> SetEnabled(const std::string& username, bool enabled) {
  return Instance()->SetEnabled(username, enabled);
}

Result<void> CleanupUserSetting(const std::string& username) {
  return Instance()->CleanupUserSetting(username);
}

Result<bool> IsUserInAdminGroup(const std::string& username) {
  return Instance()->IsUserInAdminGroup(username);
}

}  // namespace orvexa::user
