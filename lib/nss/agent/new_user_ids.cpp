#include "lib/nss/agent/new_user_ids.h"

#include <utility>

#include "lib/nss/agent/log.h"
#include "lib/user/new_account_facts.h"
#include "lib/utils/config.h"

namespace orvexa::nss::agent {

namespace lx = user::linux_accounts;

NewUserIds::NewUserIds(std::shared_ptr<SystemAccountFiles> system, ConfigReader config)
    : system_(std::move(system)), config_(config ? std::move(config) : ConfigReader(utils::GetConfig)) {}

lx::IdRange NewUserIds::Range() {
  std::string problem;
  lx::IdRange range = user::IdRangeFromItem(config_(lx::kConfigUidRange), &problem);
  if (!problem.empty() && !range_problem_logged_.exchange(true)) log.Error("{}", problem);
  return range;
}

Result<lx::NewAccountIds> NewUserIds::Choose(const user::context::UserCtx& user, const LocalAccounts& accounts) {
  auto system = system_->Current();
  if (!system) return Fail(system.error());
  auto taken = Taken(accounts);
  if (!taken) return Fail(taken.error());
  return lx::ChooseNewAccountIds(user.UserID, user.UID, user.GID, (*system)->regular, Range(), *taken);
}

bool NewUserIds::StillFree(std::uint32_t uid, std::uint32_t gid, const LocalAccounts& accounts) {
  auto taken = Taken(accounts);
  return taken && !taken->uid(uid) && !taken->gid(gid);
}

Result<lx::TakenIds> NewUserIds::Taken(const LocalAccounts& accounts) {
  // The rule the account's creation counts by (user::TakenFileIds), over the
  // table's entries as last read here.
  return user::TakenFileIds(
      user::ExtraIds{[&accounts](std::uint32_t uid) { return accounts.table_uids.contains(uid); },
                     [&accounts](std::uint32_t gid) { return accounts.table_gids.contains(gid); }},
      system_->Folder());
}

}  // namespace orvexa::nss::agent
