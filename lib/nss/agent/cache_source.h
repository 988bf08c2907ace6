// What the agent publishes for the name service module, built from the
// local account table (the "table" backend) and the machine's own files.
//
// Published: each table entry that the agent made for a directory user
// (marked "directory_user": true among the entry's keys), as a user with
//   uid: the entry's; gid: its "gid" key, else the uid;
//   gecos: the full name; home: its "home" key, else /home/<name>;
//   shell: its "shell" key, else /bin/bash;
//   shadow expiry: none while the entry is enabled, else 1 (long expired);
//   supplementary groups: the gid of the administrators' group (data-folder
//   item "admin_group", default "sudo") when the entry is in
//   "Administrators", the gid of "users" when it is in "Users", both as
//   /etc/group has them;
// and its private group {name, gid} when that gid is its own (neither a
// group of /etc/group nor an account's primary group has it, and no group
// of /etc/group has the name).
// Never: an entry whose name (in any letter case) or uid /etc/passwd holds,
// a group whose name or gid /etc/group holds, any other table entry, or
// anything of the data folder. With the "system" backend the accounts are
// the machine's own (in /etc/passwd): no user and no group is published.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "lib/base/error.h"
#include "lib/nss/agent/system_files.h"
#include "lib/nss/wire/cache_writer.h"
#include "lib/user/platform/account_table.h"

namespace orvexa::nss::agent {

// The defaults of an entry's keys (user::platform::kHomeKey, kShellKey).
inline constexpr const char* kDefaultShell = user::platform::kDirectoryUserShell;
// The group of /etc/group that members of "Users" get.
inline constexpr const char* kUsersGroupName = "users";

// The local accounts at one publication.
struct LocalAccounts {
  // Users and groups to publish.
  wire::CacheContent content;
  // Every table account's name, folded (FoldUsername).
  std::unordered_set<std::string> table_names;
  // The uids of the table's accounts, and the gids they hold: each uid (as
  // its private group's) and each "gid" key.
  std::unordered_set<std::uint32_t> table_uids;
  std::unordered_set<std::uint32_t> table_gids;

  // The published user named exactly `name`.
  const wire::CachedUser* FindUser(std::string_view name) const;
  // Whether the table holds `name` as an account (as the table compares).
  bool IsTableAccount(std::string_view name) const;
};

// The accounts published for `table` (null: the "system" backend) over the
// machine's files, with `admin_group` as the administrators' group.
LocalAccounts BuildLocalAccounts(const user::platform::AccountTable* table, const SystemAccounts& system,
                                 std::string_view admin_group);

// Reads a data-folder item (utils::GetConfig by default).
using ConfigReader = std::function<Result<std::string>(const std::string& name)>;

class CacheSource {
 public:
  // `table` null: the "system" backend.
  CacheSource(std::shared_ptr<user::platform::AccountStore> table, std::shared_ptr<SystemAccountFiles> system,
              ConfigReader config = nullptr);

  // The accounts as the table and the files hold them now. A missing table
  // file is an empty table; an unreadable one, or unreadable /etc/passwd or
  // /etc/group, is an error (nothing is published then). An unreadable
  // "admin_group" item is logged and the default used.
  [[nodiscard]] Result<std::shared_ptr<const LocalAccounts>> Build();

 private:
  std::string AdminGroup();

  std::shared_ptr<user::platform::AccountStore> table_;
  std::shared_ptr<SystemAccountFiles> system_;
  ConfigReader config_;
  std::mutex mu_;  // guards the problem last logged
  std::string last_admin_group_problem_;
};

}  // namespace orvexa::nss::agent
