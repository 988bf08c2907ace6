#include "lib/nss/agent/name_rules.h"

#include <utility>

#include "lib/nss/wire/name_rules.h"
#include "lib/user/linux/text/account_text.h"

namespace orvexa::nss::agent {

namespace {

// The reason leaves the name out: a name looked up may be a password typed
// in its place, and the reason reaches the log.
std::unexpected<Error> Refuse(std::string_view why) {
  return Fail(Errorf("the name is not asked of the directory ({})", why).WithCause(ErrNameRefused));
}

}  // namespace

Result<void> CheckNameShape(std::string_view name) {
  if (wire::NeverAskedName(name.data(), name.size())) return Refuse("never a directory user's");
  if (auto fits = user::linux_accounts::CheckUserName(name); !fits) {
    return Refuse("not a user name on this system");
  }
  return Ok();
}

NameRules::NameRules(std::shared_ptr<SystemAccountFiles> system) : system_(std::move(system)) {}

Result<void> NameRules::Check(std::string_view name) const {
  if (auto shape = CheckNameShape(name); !shape) return shape;
  auto system = system_->Current();
  if (!system) return Refuse("the machine's accounts cannot be read");
  if ((*system)->HoldsUserName(name)) return Refuse("an account of the machine");
  if ((*system)->HoldsGroupName(name)) return Refuse("a group of the machine");
  return Ok();
}

}  // namespace orvexa::nss::agent
