// The account layer over the machine's own account database: the "system"
// account backend.
//
// Reads come from the local account files (account_files.h); every change
// runs one of the standard account tools of Debian's passwd package
// (useradd, usermod, gpasswd, groupadd, groupmod, groupdel, chpasswd,
// userdel) with an argument vector, which take the system's own locks and keep passwd, shadow,
// group and gshadow consistent. Sessions are logind's (sessions.h).
//
// Local accounts are the regular users: uid from UID_MIN to UID_MAX of
// login.defs, or within the range that the accounts made for directory users
// draw from (the item uid_range, new_account_ids.h), not "nobody". Root and
// the system accounts below UID_MIN are never changed. Names are the system's own: byte for byte, so "alice" and
// "ALICE" are two accounts. Full name: the first GECOS field. Disabled: the account's
// expiry date in the past; enabled: no expiry. "Administrators": the group
// `admin_group`; "Users": `users_group`. The security identifier is the uid.
//
// Other programs may change the accounts between two operations: the files
// are read again whenever their stamps (identity, size, times) changed, and
// otherwise the accounts as last read are used, found through an index, so
// a synchronization over many users reads the database once; a change the
// backend makes itself is applied to what it read. An operation that would
// change nothing runs no tool. Safe to call from several threads: one mutex guards what was
// read, and the tools serialize through the system's locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "lib/crypto/account_ids.h"
#include "lib/user/context/user_interface.h"
#include "lib/user/linux/account_files.h"
#include "lib/user/linux/text/account_text.h"
#include "lib/user/linux/text/new_account_ids.h"
#include "lib/user/linux/sessions.h"
#include "lib/utils/files.h"
#include "lib/utils/run_program.h"

namespace orvexa::user::linux_accounts {

struct SystemAccountsOptions {
  std::string admin_group = "sudo";
  std::string users_group = "users";
  // Where passwd, group, shadow and login.defs are read.
  std::string etc_dir = "/etc";
  // Where the account tools are looked up, and their PATH.
  std::string tool_path = "/usr/sbin:/usr/bin:/sbin:/bin";
  // A tool still running after this long is stopped and its change fails.
  std::chrono::milliseconds tool_timeout{std::chrono::seconds(30)};
  // The login shell of the accounts that Create makes.
  std::string shell = "/bin/bash";
  // The uids of the accounts made for directory users (the item uid_range):
  // regular accounts too, though above UID_MAX.
  IdRange directory_ids;
};

// The cause of a promotion that cannot be made because the administrators'
// group (the item admin_group) does not exist; the agent never makes it.
inline const Error ErrAdminGroupMissing = Error::Named("the administrators group does not exist");

class SystemAccounts : public UserInterface, public crypto::IAccountIds {
 public:
  SystemAccounts(SystemAccountsOptions options, std::shared_ptr<Sessions> sessions);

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
  Result<void> Logout(const std::string& username) override;
  // The account's processes, as /proc shows them (user_processes.h).
  Result<void> WaitForNoProcesses(const std::string& username, Duration timeout, const Context* stop) override;
  Result<void> Modify(const UserCtx& ctx) override;
  Result<void> Remove(const UserCtx& user) override;
  Result<void> Rename(const std::string& from, const std::string& to) override;
  bool SameUsername(const std::string& a, const std::string& b) override;
  std::string NameKey(const std::string& name) override;
  Result<void> SetDisplayName(const std::string& username, const std::string& fullname) override;
  Result<void> SetEnabled(const std::string& username, bool enabled) override;
  Result<void> SetPrivilege(const std::string& username, const std::string& privilege) override;
  // `usermod --lock` when the shadow file holds a usable hash for the account.
  Result<bool> LockLocalPassword(const std::string& username) override;

  // The uid of any account of that name, system accounts included (the
  // agent's own service account is one).
  Result<std::uint32_t> LookupAccountSid(const std::string& username) override;

  const SystemAccountsOptions& Options() const { return options_; }
  // Ok when the administrators' group exists; else an error with
  // ErrAdminGroupMissing that names the item and the group.
  [[nodiscard]] Result<void> CheckAdminGroup() const;

 private:
  struct Stamps {
    utils::FileStamp passwd, group, login_defs, shadow;
  };
  // The account files as read once, with their indexes.
  struct Snapshot {
    Stamps stamps;  // of passwd, group and login.defs when read (or patched)
    bool SameFiles(const Stamps& other) const;
    std::vector<PasswdEntry> users;
    std::vector<GroupEntry> groups;
    UidRange range;
    IdRange directory_ids;
    std::unordered_map<std::string, std::size_t> user_by_name;
    std::unordered_map<std::string, std::size_t> group_by_name;
    void Index();
    // The account of exactly that name, system accounts included.
    const PasswdEntry* FindAny(const std::string& name) const;
    const GroupEntry* FindGroup(const std::string& name) const;
    bool IsRegular(const PasswdEntry& user) const;
  };
  Result<std::shared_ptr<const Snapshot>> Read() const;
  // The regular account of that name; `missing` is the error when there is
  // none, and a system account of that name is refused.
  Result<PasswdEntry> Regular(const Snapshot& snap, const std::string& name, const Error& missing) const;
  // Runs an account tool; a status other than 0 is an error "<tool> failed
  // (exit status N: <its standard error>)".
  Result<void> Tool(std::vector<std::string> argv, std::string_view input = {}) const;
  // Create for a directory user's account: no usable local password, and
  // the record's ids when it has them.
  Result<void> CreateWithoutPassword(const UserCtx& user, const Snapshot& snap);
  // gpasswd --add or --delete of the account in `group`.
  Result<void> ChangeMembership(const char* action, const PasswdEntry& user, const std::string& group,
                                std::shared_ptr<const Snapshot> base);
  // What the shadow file says of each account (expiry, whether the hash is
  // usable), read again when the file's stamp changed.
  using ShadowFacts = std::unordered_map<std::string, ShadowEntry>;
  Result<std::shared_ptr<const ShadowFacts>> Shadow() const;
  Result<bool> Expired(const PasswdEntry& user) const;
  // The files' stamps now.
  Stamps CurrentStamps() const;
  // After a tool of ours changed the files in a known way: when the files
  // were just before the tool ran (`before`) as the kept reading (or else
  // the caller's own, `base`) saw them, that reading takes the same change
  // and the files' new stamps and is kept, so the next operation need not
  // read them again; else they are read again. (A change another program
  // makes in the moment between the tool's end and that look is seen with
  // the files' next change.)
  void Learn(const Stamps& before, std::shared_ptr<const Snapshot> base,
             const std::function<void(Snapshot&, ShadowFacts&)>& change) const;
  // What was read is read again at the next operation.
  void Forget() const;
  // The error of a promotion to the administrators' group that is missing.
  Error AdminGroupMissing() const;
  // Logs that `username`'s full name stays as it is, once for each full name
  // the directory gives it.
  void ReportUnfitFullNameOnce(const std::string& username, const std::string& full_name, const Error& why);

  SystemAccountsOptions options_;
  std::shared_ptr<Sessions> sessions_;

  mutable std::mutex cache_mu_;
  mutable utils::FileStamp shadow_stamp_;  // of shadow when shadow_ was read
  mutable std::shared_ptr<Snapshot> snapshot_;
  mutable std::shared_ptr<ShadowFacts> shadow_;

  std::mutex reported_mu_;
  std::unordered_map<std::string, std::string> unfit_names_reported_;  // user -> full name told of
};

}  // namespace orvexa::user::linux_accounts
