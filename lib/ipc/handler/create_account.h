// "create_account": the local account of a directory user at the user's first
// sign-in. The sign-in module asks for it over the connection on which the
// user's handshake just succeeded; the account made is always the one that
// handshake signed in (whatever the request's data says), so no process can
// make an account without the user's own password, and only root's may ask.
//
// Steps: a name that can be no account of the machine's is refused; an
// account of that name answers {"created": false}; a name that clashes, in
// any letter case, with the machine's own accounts and groups is refused; else the ids are those a
// look-up of the name gave out before (when still free; taken since, the
// account is not made: the programs the user signs in to hold those ids), or
// else come from ChooseNewAccountIds (new_account_ids.h) over login.defs'
// range of regular users, the data folder's item uid_range and the ids the
// machine holds; the configured account layer makes the account without a usable
// local password; it joins the accounts the agent keeps (managed), the
// activity "user_created" is recorded, and the answer is {"created": true}.
// Creates run one at a time, so that of two for one user one makes it and the
// other answers false.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // The range new ids are drawn from (the data folder's item uid_range).
  std::function<user::linux_accounts::IdRange()> id_range;
  // The ids that a look-up of the name gave out before this first sign-in,
  // if any (the programs the user signs in to, sshd or su, hold them
  // already): the account gets those or none. May be empty.
  std::function<std::optional<user::linux_accounts::NewAccountIds>(const std::string& name)> served_ids;
  // The ids that accounts and groups hold now.
  std::function<Result<user::linux_accounts::TakenIds>()> taken_ids;
  // Whether a new account of that name would clash with the machine's own
  // accounts or groups (in any letter case): such a name is never made.
  // Asked once the layer has no account of exactly that name. May be empty.
  std::function<Result<bool>(const std::string& name)> name_clashes;
  // Called once an account was made, before the answer: whatever shows the
  // accounts to the system (the name service cache) shows it from then on.
  // May be empty.
  std::function<void()> accounts_changed;
};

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
