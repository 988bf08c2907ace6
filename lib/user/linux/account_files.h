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

// What the agent keeps of one shadow entry. Never the password hash: only
// whether it could sign the account in.
struct ShadowEntry {
  long expiry = -1;  // days since 1970-01-01; -1: none
  // The field could sign the account in: a hash that is not locked ("!..."
  // or "*..."), or an empty field (no password at all).
  bool usable_hash = false;
  bool operator==(const ShadowEntry&) const = default;
};

// Whether a password hash of the shadow file could sign its account in.
bool IsUsableHash(std::string_view hash);

// Every entry of the shadow file at `path`, by account name. The read
// buffer is wiped before return.
[[nodiscard]] Result<std::unordered_map<std::string, ShadowEntry>> ReadShadow(const std::string& path);

}  // namespace orvexa::user::linux_accounts
