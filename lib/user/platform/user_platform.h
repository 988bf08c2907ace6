// The account layer over the local account table.
//
// AccountLayer implements every account operation on an AccountStore;
// UserPlatform is the layer over the machine's table file, the one the agent
// uses. Each operation is one read of the table, or one locked change of it,
// so other programs may change the accounts between two operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/crypto/account_ids.h"
#include "lib/user/context/user_ctx.h"
#include "lib/user/context/user_interface.h"
#include "lib/user/platform/account_table.h"
#include "lib/user/platform/username.h"
#include "lib/base/error.h"

namespace orvexa::user::platform {

// Nothing was signed out. Callers treat it as success without a sign-out
// activity. The table-backed layer never returns it.
inline const Error ErrorAlreadyLogout = Error::Named("user is already logged-out");
inline const Error ErrorRenameUserToExisting = Error::Named("user already exists while rename");

// Account values as the operating system reports them.
inline constexpr std::uint32_t USER_PRIV_USER = 1;
inline constexpr std::uint32_t UF_SCRIPT = 0x1;
inline constexpr std::uint32_t UF_ACCOUNTDISABLE = 0x2;
inline constexpr std::uint32_t UF_PASSWD_CANT_CHANGE = 0x40;
inline constexpr std::uint32_t UF_NORMAL_ACCOUNT = 0x200;
inline constexpr std::uint32_t UF_DONT_EXPIRE_PASSWD = 0x10000;
// Status numbers carried in error texts.
inline constexpr int NERR_UserNotFound = 2221;
inline constexpr int NERR_UserExists = 2224;
inline constexpr int ERROR_INVALID_PARAMETER = 87;
inline constexpr int ERROR_NO_SUCH_MEMBER = 1387;

inline constexpr const char* kAccountComment = "Quorvane Orvexa Agent service account";
inline constexpr const char* kActionAdd = "add";
inline constexpr const char* kActionDelete = "delete";
inline constexpr const char* kServiceDomain = "NT Service";

// What is read of one account. Only Flags and FullName are used.
struct LocalUserInfo {
  std::string Name;  // the name that was asked for
  std::string Comment;
  std::string UserComment;
  std::string FullName;
  std::string Password;  // never filled: the table keeps no passwords
  std::uint32_t PasswordAge = 0;
  std::uint32_t Privilege = USER_PRIV_USER;
  std::string HomeDir;
  std::uint32_t Flags = 0;
  std::string ScriptPath;
};

// The name a conflicting account is moved to: `name` itself for count 0,
// else `pattern` ("%s-%d") filled with the name and the count. A result
// longer than 20 bytes is made again from the name cut so that it is 20
// bytes long; the cut never splits a UTF-8 character, so a name cut before a
// multi-byte character gives a shorter candidate.
std::string MakeConflictName(const std::string& pattern, const std::string& name, int count);

// Renames `from` to `to` through `accounts`, moving another account that
// holds `to` out of the way: the candidates of counts 1 to `max_conflict`
// are tried in turn; when every one is taken nothing is renamed and the
// result is ErrorRenameUserToExisting. Every account layer renames this way.
Result<void> ForceRenameThrough(UserInterface& accounts, const std::string& from,
                                const std::string& to, const std::string& conflict_pattern,
                                int max_conflict);

// The account operations over a table store. It is also the source of user
// ids through which access lists name their accounts.
class AccountLayer : public UserInterface, public crypto::IAccountIds {
 public:
  explicit AccountLayer(std::shared_ptr<AccountStore> store) : store_(std::move(store)) {}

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
  // The table keeps no passwords: nothing to lock, Ok(false).
  Result<bool> LockLocalPassword(const std::string& username) override;
  Result<void> Logout(const std::string& username) override;
  Result<void> Modify(const UserCtx& ctx) override;
  Result<void> Remove(const UserCtx& user) override;
  Result<void> Rename(const std::string& from, const std::string& to) override;
  bool SameUsername(const std::string& a, const std::string& b) override;
  std::string NameKey(const std::string& name) override;
  Result<void> SetDisplayName(const std::string& username, const std::string& fullname) override;
  Result<void> SetEnabled(const std::string& username, bool enabled) override;
  Result<void> SetPrivilege(const std::string& username, const std::string& privilege) override;

  // Beside the interface.
  Result<LocalUserInfo> GetUserInfo(const std::string& username);
  // The machine's name ("unable to get computer name (...)" on failure).
  virtual Result<std::string> GetComputerName();
  // Membership change in "Administrators" of the service account
  // `service_name`; `action` is "add" or "delete".
  Result<void> AdjustServiceGroup(const std::string& service_name, const std::string& action);
  Result<void> SyncSystemSetting() { return Ok(); }
  // Adds the account to `group` or removes it ("add" or "delete"). Adding to
  // a group it is in, or removing from one it is not in, succeeds.
  Result<void> ChangeMembership(const std::string& domain, const std::string& username,
                                const std::string& group, const std::string& action);
  // The account's user id, which stands for its security identifier.
  Result<std::uint32_t> LookupAccountSid(const std::string& username) override;

  AccountStore& Store() { return *store_; }

  // Changes are held by the table store (see AccountStore::BeginBatch).
  void BeginChanges() override { store_->BeginBatch(); }
  Result<void> EndChanges() override { return store_->EndBatch(); }

 protected:
  // Modify as three calls: SetDisplayName, SetPrivilege, SetEnabled, in
  // this order, stopping at the first failure.
  Result<void> ModifyStepByStep(const UserCtx& ctx);

 private:
  // The account's full name, groups and enabled state as the record wants.
  static void ApplyRecord(LocalAccount& account, const UserCtx& ctx);
  // The groups as the record's privilege wants them.
  static void ApplyGroups(std::vector<std::string>& groups, const UserCtx& ctx);
  // How the account of the record's name stands to the record.
  enum class RecordFit { kNoAccount, kInLine, kDiffers };
  Result<RecordFit> FitOf(const UserCtx& ctx);

  std::shared_ptr<AccountStore> store_;
};

// The layer over local-accounts.json in the machine-wide application data
// folder (or over the file at `table_path`).
class UserPlatform : public AccountLayer {
 public:
  explicit UserPlatform(const std::string& table_path = "")
      : AccountLayer(std::make_shared<FileAccountStore>(table_path)) {}
};

}  // namespace orvexa::user::platform
