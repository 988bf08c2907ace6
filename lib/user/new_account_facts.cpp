#include "lib/user/new_account_facts.h"

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "lib/user/linux/account_files.h"
#include "lib/user/platform/account_table.h"
#include "lib/user/platform/user_platform.h"
#include "lib/utils/files.h"

namespace orvexa::user {

namespace {

using IdSet = std::unordered_set<std::uint32_t>;

// The table entries' uids and the gids of their groups.
Result<void> AddTableIds(platform::AccountLayer& table, IdSet& uids, IdSet& gids) {
  auto view = table.Store().Snapshot();
  if (!view) return Fail(view.error());
  for (const platform::LocalAccount& a : (*view)->Table().accounts) {
    if (!a.uid) continue;
    uids.insert(*a.uid);
    gids.insert(*a.uid);
    if (!a.extra.is_object()) continue;
    auto gid = a.extra.find(platform::kGidKey);
    if (gid != a.extra.end() && gid->is_number_integer() && *gid >= 0 && *gid <= UINT32_MAX) {
      gids.insert(gid->get<std::uint32_t>());
    }
  }
  return Ok();
}

}  // namespace

linux_accounts::UidRange RegularUidRange(const std::string& etc_dir) {
  auto text = utils::ReadFileToBytes(etc_dir + "/login.defs");
  return text ? linux_accounts::ParseUidRange(*text) : linux_accounts::UidRange{};
}

Result<linux_accounts::TakenIds> TakenAccountIds(UserInterface& accounts, const std::string& etc_dir) {
  auto uids = std::make_shared<IdSet>();
  auto gids = std::make_shared<IdSet>();
  auto users = linux_accounts::ReadPasswd(etc_dir + "/passwd");
  if (!users) return Fail(users.error());
  for (const linux_accounts::PasswdEntry& u : *users) {
    uids->insert(u.uid);
    gids->insert(u.gid);  // a primary group that group does not list is taken all the same
  }
  auto groups = linux_accounts::ReadGroups(etc_dir + "/group");
  if (!groups) return Fail(groups.error());
  for (const linux_accounts::GroupEntry& g : *groups) gids->insert(g.gid);
  if (auto* table = dynamic_cast<platform::AccountLayer*>(&accounts); table != nullptr) {
    if (auto r = AddTableIds(*table, *uids, *gids); !r) return Fail(r.error());
  }
  return linux_accounts::TakenIds{
      .uid = [uids](std::uint32_t uid) { return uids->contains(uid); },
      .gid = [gids](std::uint32_t gid) { return gids->contains(gid); },
  };
}

Result<bool> PasswdHoldsName(const std::string& name, const std::string& etc_dir) {
  auto users = linux_accounts::ReadPasswd(etc_dir + "/passwd");
  if (!users) return Fail(users.error());
  for (const linux_accounts::PasswdEntry& u : *users) {
    if (u.name == name) return true;
  }
  return false;
}

}  // namespace orvexa::user
