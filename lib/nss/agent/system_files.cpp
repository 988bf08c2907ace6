#include "lib/nss/agent/system_files.h"

#include <utility>

#include "lib/user/linux/account_files.h"
#include "lib/user/platform/username.h"

namespace orvexa::nss::agent {

namespace {

// The stamp of a file that may be missing (login.defs): the empty stamp then.
Result<utils::FileStamp> OptionalStamp(const std::string& path) {
  auto stamp = utils::StampOf(path);
  if (!stamp && Is(stamp.error(), ErrNotExist)) return utils::FileStamp{};
  return stamp;
}

bool AnyRacy(const utils::FileStamp& a, const utils::FileStamp& b, const utils::FileStamp& c) {
  return utils::IsRacy(a) || utils::IsRacy(b) || utils::IsRacy(c);
}

}  // namespace

bool SystemAccounts::HoldsUserName(std::string_view name) const {
  return user_names.contains(std::string(name)) || folded_user_names.contains(user::platform::FoldUsername(name));
}

bool SystemAccounts::HoldsGroupName(std::string_view name) const {
  return group_gids.contains(std::string(name)) || folded_group_names.contains(user::platform::FoldUsername(name));
}

std::optional<std::uint32_t> SystemAccounts::GidOf(std::string_view name) const {
  auto it = group_gids.find(std::string(name));
  if (it == group_gids.end()) return std::nullopt;
  return it->second;
}

SystemAccountFiles::SystemAccountFiles(std::string etc_folder) : folder_(std::move(etc_folder)) {}

Result<SystemAccountFiles::Stamps> SystemAccountFiles::StampsNow() const {
  Stamps s;
  auto passwd = utils::StampOf(PasswdPath());
  if (!passwd) return Fail(passwd.error());
  auto group = utils::StampOf(GroupPath());
  if (!group) return Fail(group.error());
  auto defs = OptionalStamp(LoginDefsPath());
  if (!defs) return Fail(defs.error());
  s.passwd = *passwd;
  s.group = *group;
  s.login_defs = *defs;
  return s;
}

Result<std::shared_ptr<const SystemAccounts>> SystemAccountFiles::Current() {
  std::lock_guard lock(mu_);
  // Stamped before the read: a change during the read leaves a stamp that
  // the next call does not match, so it reads again.
  auto stamps = StampsNow();
  if (!stamps) return Fail(stamps.error());
  if (kept_ && *stamps == stamps_) return kept_;

  auto passwd = user::linux_accounts::ReadPasswd(PasswdPath());
  if (!passwd) return Fail(passwd.error());
  auto groups = user::linux_accounts::ReadGroups(GroupPath());
  if (!groups) return Fail(groups.error());
  auto view = std::make_shared<SystemAccounts>();
  for (const auto& p : *passwd) {
    view->user_names.insert(p.name);
    view->folded_user_names.insert(user::platform::FoldUsername(p.name));
    view->uids.insert(p.uid);
    view->primary_gids.insert(p.gid);
  }
  for (const auto& g : *groups) {
    view->group_gids.emplace(g.name, g.gid);
    view->folded_group_names.insert(user::platform::FoldUsername(g.name));
    view->gids.insert(g.gid);
  }
  if (auto defs = utils::ReadFileToBytes(LoginDefsPath()); defs) {
    view->regular = user::linux_accounts::ParseUidRange(*defs);
  }
  std::shared_ptr<const SystemAccounts> result = std::move(view);
  if (AnyRacy(stamps->passwd, stamps->group, stamps->login_defs)) {
    kept_.reset();
  } else {
    stamps_ = *stamps;
    kept_ = result;
  }
  return result;
}

}  // namespace orvexa::nss::agent
