// "create_account": the local account of a directory user at the user's first
// sign-in. The sign-in module asks for it over the connection on which the
// user's handshake just succeeded; the account made is always the one that
// handshake signed in (whatever the request's data says), so no process can
// make an account without the user's own password, and only root's may ask.
//
// Steps: an account of that name answers {"created": false}; else the ids
// come from ChooseNewAccountIds (new_account_ids.h) over login.defs' range of
// regular users, the data folder's item uid_range and the ids the machine
// holds; the configured account layer makes the account without a usable
// local password; it joins the accounts the agent keeps (managed), the
// activity "user_created" is recorded, and the answer is {"created": true}.
// Creates run one at a time, so that of two for one user one makes it and the
// other answers false.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/ipc/server.h"
#include "lib/ipc/types.h"
#include "lib/user/context/user_interface.h"
#include "lib/user/linux/text/account_text.h"
#include "lib/user/linux/text/new_account_ids.h"

namespace orvexa::ipc::handler {

// What "create_account" reaches; every part is given by its owner (the
// service wires the process's, tests their own).
struct AccountCreationDeps {
  // The configured account backend.
  std::shared_ptr<user::UserInterface> accounts;
  // Takes the new account in as one the agent keeps, and publishes the list.
  std::function<void(const std::string& name)> take_managed;
  // Records "user_created" for the account and the directory's privilege.
  std::function<void(const std::string& name, const std::string& privilege)> record_created;
  // login.defs' range of regular users.
  std::function<user::linux_accounts::UidRange()> regular_range;
  // The range new ids are drawn from; empty: the data folder's item
  // uid_range (kDefaultUidRange when there is none).
  std::function<Result<user::linux_accounts::IdRange>()> id_range;
  // The ids that accounts and groups hold now.
  std::function<Result<user::linux_accounts::TakenIds>()> taken_ids;
  // Whether the name is the machine's own account outside the account layer
  // (/etc/passwd beside the account table), which is never made: empty when
  // the layer is the machine's own account database.
  std::function<Result<bool>(const std::string& name)> foreign_account;
  // Called once an account was made, before the answer: whatever shows the
  // accounts to the system (the name service cache) shows it from then on.
  // May be empty.
  std::function<void()> accounts_changed;
};

// The data folder's item uid_range, parsed; kDefaultUidRange when the item
// does not exist.
[[nodiscard]] Result<user::linux_accounts::IdRange> ConfiguredIdRange();

class CreateAccountHandler final : public IHandler {
 public:
  explicit CreateAccountHandler(AccountCreationDeps deps);
  // Without its connection there is nobody to make an account for.
  Response Handle(std::string_view data) override;
  Response HandleOn(std::string_view data, const ConnectionContext& conn) override;

 private:
  // The account of `conn`'s user: whether this call made it.
  Result<bool> CreateFor(const ConnectionContext& conn);

  AccountCreationDeps deps_;
  std::mutex mu_;  // one create at a time
};

}  // namespace orvexa::ipc::handler
