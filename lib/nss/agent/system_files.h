// The machine's own account files as the name service side of the agent
// reads them: /etc/passwd and /etc/group (the names and numbers it must
// never serve, and the gids of the groups it names), and the regular uid
// range of /etc/login.defs. The folder is a parameter, so that tests read
// fixtures.
//
// Thread rules: every member may be called from any thread. The files are
// read again only when their stamp changed; a reader keeps the view it got
// (shared, never changed).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "lib/base/error.h"
#include "lib/user/linux/text/account_text.h"
#include "lib/utils/files.h"

namespace orvexa::nss::agent {

inline constexpr const char* kDefaultEtcFolder = "/etc";

// What the files held when they were read.
struct SystemAccounts {
  // User names exactly as written, and folded for letter-case-blind checks.
  std::unordered_set<std::string> user_names;
  std::unordered_set<std::string> folded_user_names;
  std::unordered_set<std::uint32_t> uids;
  // Group names and their gids (the first entry of a name wins), and the
  // names folded.
  std::unordered_map<std::string, std::uint32_t> group_gids;
  std::unordered_set<std::string> folded_group_names;
  std::unordered_set<std::uint32_t> gids;
  // The primary gids of /etc/passwd (one that /etc/group does not list is
  // taken all the same).
  std::unordered_set<std::uint32_t> primary_gids;
  user::linux_accounts::UidRange regular;

  // Whether /etc/passwd holds `name`, in any letter case.
  bool HoldsUserName(std::string_view name) const;
  bool HoldsUid(std::uint32_t uid) const { return uids.contains(uid); }
  // Whether /etc/group holds `name`, in any letter case (sudo compares
  // group names so: a user "sUDO" with its private group would be taken for
  // the administrators).
  bool HoldsGroupName(std::string_view name) const;
  bool HoldsGid(std::uint32_t gid) const { return gids.contains(gid); }
  // Whether a group or an account's primary group has `gid`.
  bool TakesGid(std::uint32_t gid) const { return gids.contains(gid) || primary_gids.contains(gid); }
  // The gid of the group named `name`, if /etc/group holds it.
  std::optional<std::uint32_t> GidOf(std::string_view name) const;
};

class SystemAccountFiles {
 public:
  explicit SystemAccountFiles(std::string etc_folder = kDefaultEtcFolder);

  // The files' content now. A missing or unreadable passwd or group file is
  // an error (nothing can then be told apart from a system account); a
  // missing login.defs keeps the default range.
  [[nodiscard]] Result<std::shared_ptr<const SystemAccounts>> Current();

  const std::string& Folder() const { return folder_; }
  std::string PasswdPath() const { return folder_ + "/passwd"; }
  std::string GroupPath() const { return folder_ + "/group"; }
  std::string LoginDefsPath() const { return folder_ + "/login.defs"; }

 private:
  struct Stamps {
    utils::FileStamp passwd, group, login_defs;
    bool operator==(const Stamps&) const = default;
  };
  Result<Stamps> StampsNow() const;

  const std::string folder_;
  std::mutex mu_;
  Stamps stamps_;
  std::shared_ptr<const SystemAccounts> kept_;
};

}  // namespace orvexa::nss::agent
