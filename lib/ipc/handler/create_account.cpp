#include "lib/ipc/handler/create_account.h"

#include "lib/base/text.h"
#include "lib/ipc/log.h"
#include "lib/ipc/wire/json_fields.h"
#include "lib/logger/logger.h"
#include "lib/utils/config.h"

namespace orvexa::ipc::handler {

namespace {

using user::linux_accounts::IdRange;
using user::linux_accounts::NewAccountIds;

constexpr const char* kFailedReason = "create account failed";

// Whether every part the handler reaches was given.
bool Complete(const AccountCreationDeps& d) {
  return d.accounts && d.take_managed && d.record_created && d.regular_range && d.taken_ids;
}

// The ids of the new account of the directory user `record`.
Result<NewAccountIds> ChooseIds(const AccountCreationDeps& d, const user::context::UserCtx& record) {
  auto range = d.id_range ? d.id_range() : ConfiguredIdRange();
  if (!range) return Fail(range.error());
  auto taken = d.taken_ids();
  if (!taken) return Fail(WrapF(taken.error(), "the ids the machine holds are unknown ({})", taken.error()));
  return user::linux_accounts::ChooseNewAccountIds(record.UserID, record.UID, record.GID, d.regular_range(),
                                                  *range, *taken);
}

}  // namespace

Result<IdRange> ConfiguredIdRange() {
  using user::linux_accounts::kConfigUidRange;
  using user::linux_accounts::ParseIdRange;
  auto item = utils::GetConfig(kConfigUidRange);
  if (!item) {
    if (Is(item.error(), ErrNotExist)) return ParseIdRange(user::linux_accounts::kDefaultUidRange);
    return Fail(WrapF(item.error(), "unable to read the configuration item '{}' ({})", kConfigUidRange,
                      item.error()));
  }
  return ParseIdRange(TrimSpace(*item));
}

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
  std::lock_guard lock(mu_);
  if (deps_.foreign_account) {
    auto foreign = deps_.foreign_account(name);
    if (!foreign) return Fail(foreign.error());
    if (*foreign) return Failf("'{}' is an account of this machine's own, not one the agent keeps", name);
  }
  auto exists = deps_.accounts->IsExists(name);
  if (!exists) return Fail(exists.error());
  if (*exists) {
    log.Info("create_account: '{}' has an account already", name);
    return false;
  }
  auto ids = ChooseIds(deps_, record);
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
