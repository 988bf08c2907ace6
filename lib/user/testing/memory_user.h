// An in-memory account layer for unit tests of the logic above the accounts.
// It applies exactly the rules of the machine's layer to a table held in
// memory, records every call, and can be told to fail chosen calls.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/user/platform/user_platform.h"

namespace orvexa::user {

class MemoryUser : public platform::AccountLayer {
 public:
  MemoryUser();

  // Table set-up.
  void AddAccount(const std::string& name, bool enabled = true,
                  std::vector<std::string> groups = {platform::kUsersGroup},
                  const std::string& full_name = "",
                  std::optional<std::uint32_t> uid = std::nullopt);
  void AddSession(std::int64_t id, const std::string& user);
  void AddNesting(const std::string& group, std::vector<std::string> parents);
  platform::AccountTable Table();
  platform::MemoryAccountStore& MemoryStore() { return *mem_store_; }

  // Makes the next calls of `op` (an operation's name, e.g. "SetEnabled")
  // for `username` fail with `err`; an empty name matches every name.
  void FailOn(const std::string& op, const std::string& username, Error err);
  void ClearFailures();
  // Makes Logout without a session answer ErrorAlreadyLogout.
  void SetReportAlreadyLogout(bool on);
  // Every call so far, as "Op(arg, arg)".
  std::vector<std::string> Calls();
  void ClearCalls();

  Result<void> CleanupUserSetting(const std::string& username) override;
  Result<void> Create(const UserCtx& user, const std::string& password) override;
  Result<void> ForceRename(const std::string& from, const std::string& to,
                           const std::string& conflict_pattern, int max_conflict) override;
  Result<std::string> GetDisplayName(const std::string& username) override;
  Result<bool> GetEnabled(const std::string& username) override;
  Result<std::string> GetPrivilege(const std::string& username) override;
  Result<bool> IsExists(const std::string& username) override;
  Result<bool> IsUserInAdminGroup(const std::string& username) override;
  Result<std::vector<std::string>> List() override;
  Result<bool> LockLocalPassword(const std::string& username) override;
  Result<void> Logout(const std::string& username) override;
  Result<void> Modify(const UserCtx& ctx) override;
  Result<void> Remove(const UserCtx& user) override;
  Result<void> Rename(const std::string& from, const std::string& to) override;
  Result<void> SetDisplayName(const std::string& username, const std::string& fullname) override;
  Result<void> SetEnabled(const std::string& username, bool enabled) override;
  Result<void> SetPrivilege(const std::string& username, const std::string& privilege) override;
  Result<std::string> GetComputerName() override { return std::string("ORVEXA-TEST"); }

 private:
  MemoryUser(std::shared_ptr<platform::MemoryAccountStore> store);
  // Records the call; the injected failure for it, if any.
  std::optional<Error> Enter(const std::string& op, const std::string& username,
                             const std::string& args);

  std::shared_ptr<platform::MemoryAccountStore> mem_store_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::pair<std::string, std::string>, Error>> failures_;
  bool report_already_logout_ = false;
};

}  // namespace orvexa::user
