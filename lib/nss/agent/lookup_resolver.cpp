#include "lib/nss/agent/lookup_resolver.h"

#include <utility>

#include "lib/login_manager/errors.h"
#include "lib/nss/agent/log.h"
#include "lib/user/linux/text/account_text.h"
#include "lib/user/linux/text/new_account_ids.h"

namespace orvexa::nss::agent {

LookupResolver::LookupResolver(ResolverParts parts, ResolverOptions options)
    : parts_(std::move(parts)), options_(options) {}

Decision LookupResolver::Decide(const std::string& name) {
  if (auto allowed = parts_.rules->Check(name); !allowed) {
    log.Debug("look-up refused: {}", allowed.error());
    return {};
  }
  std::shared_ptr<const LocalAccounts> accounts = parts_.accounts();
  // Until the accounts are known, no name can be told apart from one.
  if (!accounts) return {};
  if (const wire::CachedUser* published = accounts->FindUser(name)) return Decision{false, *published};
  if (accounts->IsTableAccount(name)) return {};
  if (parts_.negatives->Holds(name)) return {};
  if (auto kept = parts_.answers->Find(name)) {
    // Kept only while its ids stay free: an account may have taken them since.
    if (parts_.ids->StillFree(kept->uid, kept->gid, *accounts)) return Decision{false, std::move(kept)};
    parts_.answers->Remove(name);
  }
  return Decision{true, std::nullopt};
}

bool LookupResolver::MayAsk(const std::string& name, uid_t peer) {
  if (parts_.limiter->TryTake(peer)) return true;
  log.Debug("a look-up not asked of the directory: too many asks of uid {}", peer);
  if (options_.rate_limited_ttl > Duration::zero()) HoldUnknown(name, options_.rate_limited_ttl);
  return false;
}

std::optional<wire::CachedUser> LookupResolver::AskDirectory(const std::string& name, Duration wait) {
  return Settle(name, parts_.ask(name, wait));
}

void LookupResolver::HoldUnknown(const std::string& name, std::optional<Duration> ttl) {
  parts_.answers->Remove(name);
  if (ttl) {
    parts_.negatives->Put(name, UnknownName{}, *ttl);
  } else {
    parts_.negatives->Put(name, UnknownName{});
  }
}

std::optional<wire::CachedUser> LookupResolver::Settle(const std::string& name,
                                                       const Result<user::context::UserCtx>& answer) {
  if (!answer) {
    if (Is(answer.error(), login_manager::ErrorUserForbidden)) {
      HoldUnknown(name, std::nullopt);
      return std::nullopt;
    }
    if (!Is(answer.error(), login_manager::ErrorRequestTimeout)) {
      log.Warning("a look-up in the directory failed ({})", answer.error());
    }
    HoldUnknown(name, options_.failure_ttl);
    return std::nullopt;
  }
  if (answer->Username != name) {
    HoldUnknown(name, std::nullopt);
    return std::nullopt;
  }
  return UserFor(name, *answer);
}

std::optional<wire::CachedUser> LookupResolver::UserFor(const std::string& name,
                                                        const user::context::UserCtx& record) {
  std::shared_ptr<const LocalAccounts> accounts = parts_.accounts();
  if (!accounts) return std::nullopt;
  // The account may have been made while the directory answered.
  if (const wire::CachedUser* published = accounts->FindUser(name)) return *published;
  if (accounts->IsTableAccount(name)) return std::nullopt;
  auto ids = parts_.ids->Choose(record, *accounts);
  if (!ids) {
    log.Error("no ids for the directory user '{}' ({})", name, ids.error());
    return std::nullopt;
  }
  wire::CachedUser user;
  user.name = name;
  user.uid = ids->uid;
  user.gid = ids->gid;
  user.gecos = user::linux_accounts::CheckFullName(record.DisplayName) ? record.DisplayName : "";
  user.home = user::linux_accounts::NewAccountHome(name);
  user.shell = kDefaultShell;
  user.expire_days = -1;
  parts_.answers->Put(name, user);
  return user;
}

}  // namespace orvexa::nss::agent
