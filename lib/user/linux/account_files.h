// Reading the machine's local account files (/etc/passwd, /etc/group and
// /etc/shadow) through the C library's readers of those files. Only the
// files: the account tools change nothing else, so accounts that a name
// service brings from elsewhere are not local accounts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"

namespace orvexa::user::linux_accounts {

struct PasswdEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
};

struct GroupEntry {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;  // the supplementary members
  bool HasMember(std::string_view user) const;
};

// Every entry in file order. A missing or unreadable file is an error
// ("open /etc/passwd: permission denied").
[[nodiscard]] Result<std::vector<PasswdEntry>> ReadPasswd(const std::string& path);
[[nodiscard]] Result<std::vector<GroupEntry>> ReadGroups(const std::string& path);

// The expiry day of every account that has one in the shadow file at `path`
// (days since 1970-01-01), by account name.
[[nodiscard]] Result<std::unordered_map<std::string, long>> ReadExpiries(const std::string& path);

}  // namespace orvexa::user::linux_accounts
