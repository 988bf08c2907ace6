#include "lib/ipc/handler/create_account.h"

#include "lib/ipc/log.h"
#include "lib/ipc/wire/json_fields.h"
#include "lib/logger/logger.h"

namespace orvexa::ipc::handler {

namespace {

using user::linux_accounts::IdRange;
using user::linux_accounts::NewAccountIds;

constexpr const char* kFailedReason = "create account failed";

// Whether every part the handler reaches was given.
bool Complete(const AccountCreationDeps& d) {
  return d.accounts && d.take_managed && d.record_created && d.regular_range && d.id_range && d.taken_ids;
}

// The ids of the new account of the directory user `record` named `name`:
// those a look-up gave out, while no account or group took them since, else
// new ones.
Result<NewAccountIds> ChooseIds(const AccountCreationDeps& d, const std::string& name,
                                const user::context::UserCtx& record) {
  auto taken = d.taken_ids();
  if (!taken) return Fail(WrapF(taken.error(), "the ids the machine holds are unknown ({})", taken.error()));
  if (auto served = d.served_ids ? d.served_ids(name) : std::nullopt) {
    if (taken->uid(served->uid) || taken->gid(served->gid)) {
      return Failf("the ids a look-up gave '{}' (uid {}, gid {}) are taken now", name, served->uid, served->gid);
    }
    return *served;
  }
  return user::linux_accounts::ChooseNewAccountIds(record.UserID, record.UID, record.GID, d.regular_range(),
                                                  d.id_range(), *taken);
}

}  // namespace

CreateAccountHandler::CreateAccountHandler(AccountCreationDeps deps) : deps_(std::move(deps)) {}

Response CreateAccountHandler::Handle(std::string_view) {
  return Response::Error(E_AUTH_REQUIREDED, "action requires");
}

Response CreateAccountHandler::HandleOn(std::string_view data, const ConnectionContext& conn) {
  if (!conn.peer.Privileged()) {
    log.Warning("create_account by uid {} refused", conn.peer.uid);
    return Response::Error(E_NO_PERMISSION, "no permission");
  }
  if (!conn.authed || conn.username.empty()) return Response::Error(E_AUTH_REQUIREDED, "action requires");
  // The data names nobody: the account is always the handshake's.
  if (auto record = ParseRecord(data); !record) {
    log.Error("Fail to parse request ({})", record.error());
    return Response::Error(E_INVALID_REQUEST, "request error");
  }
  // A name that signed in for another directory name (a rename that waits)
  // is an account already, never one to make.
  if (conn.user.Username != conn.username) {
    log.Warning("create_account: '{}' signed in as the directory's '{}': no account is made", conn.username,
                conn.user.Username);
    return Response::Error(E_NO_PERMISSION, "no permission");
  }
  auto created = CreateFor(conn);
  if (!created) {
    log.Error("Unable to add user '{}': {}", conn.username, created.error());
    return Response::Error(E_INTERNAL, kFailedReason);
  }
  return Response{true, Json{{"created", *created}}};
}

Result<bool> CreateAccountHandler::CreateFor(const ConnectionContext& conn) {
  if (!Complete(deps_)) return Fail("account creation is not set up");
  const std::string& name = conn.username;
  const user::context::UserCtx& record = conn.user;
  // A name that can be no user name of this machine's (a directory that
  // allows more than Linux does) is never made.
  if (auto fits = user::linux_accounts::CheckUserName(name); !fits) return Fail(fits.error());
  std::lock_guard lock(mu_);
  auto exists = deps_.accounts->IsExists(name);
  if (!exists) return Fail(exists.error());
  if (*exists) {
    log.Info("create_account: '{}' has an account already", name);
    return false;
  }
  if (deps_.name_clashes) {
    auto clash = deps_.name_clashes(name);
    if (!clash) return Fail(clash.error());
    if (*clash) return Failf("'{}' is, in some letter case, an account or group of this machine's own", name);
  }
  auto ids = ChooseIds(deps_, name, record);
  if (!ids) return Fail(ids.error());
  user::context::UserCtx account;
  account.UserID = record.UserID;
  account.Username = name;
  account.DisplayName = record.DisplayName;
  account.Privilege = record.Privilege;
  account.UserStatus = record.UserStatus;
  account.UID = ids->uid;
  account.GID = ids->gid;
  log.Info("Add user '{}' for the directory user {} at the first sign-in (uid {}, gid {})", name, record.UserID,
           ids->uid, ids->gid);
  // No password: the account signs in through the agent only.
  if (auto r = deps_.accounts->Create(account, ""); !r) return Fail(r.error());
  if (deps_.accounts_changed) deps_.accounts_changed();
  deps_.take_managed(name);
  deps_.record_created(name, record.Privilege);
  return true;
}

}  // namespace orvexa::ipc::handler
