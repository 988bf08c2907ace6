#include "lib/user/backend.h"

#include <optional>

#include "lib/base/text.h"
#include "lib/user/linux/logind_sessions.h"
#include "lib/user/log.h"
#include "lib/user/linux/system_accounts.h"
#include "lib/user/new_account_facts.h"
#include "lib/user/linux/text/new_account_ids.h"
#include "lib/user/platform/user_platform.h"
#include "lib/utils/config.h"

namespace orvexa::user {

namespace {

// The item's value without surrounding white space; nothing when the item
// does not exist.
Result<std::optional<std::string>> ReadItem(const std::string& name) {
  auto value = utils::GetConfig(name);
  if (!value) {
    if (Is(value.error(), ErrNotExist)) return std::optional<std::string>();
    return Fail(WrapF(value.error(), "unable to read the configuration item '{}' ({})", name,
                      value.error()));
  }
  return std::optional<std::string>(std::string(TrimSpace(*value)));
}

}  // namespace

Result<AccountBackend> OpenConfiguredBackend() {
  auto choice = ReadItem(kConfigAccountBackend);
  if (!choice) return Fail(choice.error());
  const std::string name = choice->value_or(kBackendTable);
  if (name == kBackendTable) {
    auto table = std::make_shared<platform::UserPlatform>();
    return AccountBackend{name, table, table};
  }
  if (name != kBackendSystem) {
    return Failf("unknown account backend '{}' in the configuration item '{}' (expected '{}' or '{}')",
                 name, kConfigAccountBackend, kBackendSystem, kBackendTable);
  }
  auto admin_group = ReadItem(kConfigAdminGroup);
  if (!admin_group) return Fail(admin_group.error());
  linux_accounts::SystemAccountsOptions options;
  if (*admin_group && !(*admin_group)->empty()) options.admin_group = **admin_group;
  // The accounts made for directory users are regular accounts too.
  std::string range_problem;
  options.directory_ids = ConfiguredIdRange(&range_problem);
  if (!range_problem.empty()) log.Error("{}", range_problem);
  auto system = std::make_shared<linux_accounts::SystemAccounts>(
      std::move(options), std::make_shared<linux_accounts::LogindSessions>());
  // A missing administrators group stops nothing: promotions fail with this
  // error until it is made, demotions and the enabled state still apply.
  if (auto admins = system->CheckAdminGroup(); !admins) log.Error("{}", admins.error());
  return AccountBackend{name, system, system};
}

}  // namespace orvexa::user
