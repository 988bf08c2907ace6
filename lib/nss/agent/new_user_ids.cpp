#include "lib/nss/agent/new_user_ids.h"

#include <utility>

#include "lib/base/text.h"
#include "lib/nss/agent/log.h"
#include "lib/user/new_account_facts.h"
#include "lib/utils/config.h"

namespace orvexa::nss::agent {

namespace lx = user::linux_accounts;

NewUserIds::NewUserIds(std::shared_ptr<SystemAccountFiles> system, ConfigReader config)
    : system_(std::move(system)), config_(config ? std::move(config) : ConfigReader(utils::GetConfig)) {}

lx::IdRange NewUserIds::Range() {
  auto fallback = [] { return *lx::ParseIdRange(lx::kDefaultUidRange); };
  auto item = config_(lx::kConfigUidRange);
  if (!item) {
    if (Is(item.error(), ErrNotExist)) return fallback();
    if (!range_problem_logged_.exchange(true)) {
      log.Error("unable to read the configuration item '{}' ({}); the range {} is used", lx::kConfigUidRange,
                item.error(), lx::kDefaultUidRange);
    }
    return fallback();
  }
  auto range = lx::ParseIdRange(TrimSpace(*item));
  if (!range) {
    if (!range_problem_logged_.exchange(true)) {
      log.Error("{}; the range {} is used", range.error(), lx::kDefaultUidRange);
    }
    return fallback();
  }
  return *range;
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
