#include "lib/nss/agent/new_user_ids.h"

#include <utility>

#include "lib/base/text.h"
#include "lib/nss/agent/log.h"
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
  const SystemAccounts& files = **system;
  lx::TakenIds taken;
  taken.uid = [&](std::uint32_t uid) { return files.HoldsUid(uid) || accounts.table_uids.contains(uid); };
  taken.gid = [&](std::uint32_t gid) { return files.TakesGid(gid) || accounts.table_gids.contains(gid); };
  return lx::ChooseNewAccountIds(user.UserID, user.UID, user.GID, files.regular, Range(), taken);
}

bool NewUserIds::StillFree(std::uint32_t uid, std::uint32_t gid, const LocalAccounts& accounts) {
  auto system = system_->Current();
  if (!system) return false;
  return !(*system)->HoldsUid(uid) && !(*system)->TakesGid(gid) && !accounts.table_uids.contains(uid) &&
         !accounts.table_gids.contains(gid);
}

}  // namespace orvexa::nss::agent
