// The local accounts that the agent keeps for directory users ("managed"):
// an account is managed when its name is exactly the name of a directory
// user in the stores and the synchronization applied that user to it.
// Managed accounts sign in only through the agent: taking one in locks its
// local password (recorded in locked_accounts so that the package's removal
// gives it back), and the set is published in vantorix-managed for the
// sign-in module (managed_file.h).
//
// Take and Drop change the set; Publish writes the file when the set
// changed since it was last written, so that one answer or one run over many
// users writes it once (PublishAtEnd). Safe to call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/user/context/user_interface.h"

namespace orvexa::user::managed {

// The uid of a local account, by its name.
using AccountUidFn = std::function<Result<std::uint32_t>(const std::string& name)>;

struct ManagedAccountsOptions {
  // Where vantorix-managed is published: the sign-in socket's folder. Empty:
  // the set is kept but not published.
  std::string publish_folder;
  // Where locked_accounts is kept: the data folder.
  std::string data_folder;
  // The uid that the record of a locked password names.
  AccountUidFn account_uid;
};

class ManagedAccounts {
 public:
  ManagedAccounts(std::shared_ptr<UserInterface> accounts, ManagedAccountsOptions options);

  // Takes in the local account `name`, which the synchronization just
  // applied a directory user to: locks its local password when it is usable
  // (and records it), and adds the name to the set. A failure is logged once
  // per name, not at every synchronization, and the name joins the set all
  // the same. A name already in the set whose password is locked costs a
  // look at the shadow facts only: no tool, no file written.
  void Take(const std::string& name);
  // Takes `name` out of the set (its user left the stores, or was renamed);
  // the account's password stays locked.
  void Drop(const std::string& name);
  // The set becomes the names of `stored` (the stores' users) that are local
  // accounts of exactly that name, their passwords are locked as Take locks
  // them, and the set is published at once (start-up).
  Result<void> Rebuild(const std::vector<std::string>& stored);
  // Writes vantorix-managed when the set changed since it was last written
  // (or was never written). A failure is logged once until a write succeeds.
  Result<void> Publish();

  std::vector<std::string> Names() const;

 private:
  // Locks the local password of `name` when it is usable, and records it.
  void LockPasswordLocked(const std::string& name);
  // Logs `err` for `name` unless it was logged since the name's last success.
  void ReportOnce(const std::string& name, const Error& err);
  Result<void> PublishLocked();

  std::shared_ptr<UserInterface> accounts_;
  ManagedAccountsOptions options_;

  mutable std::mutex mu_;
  std::set<std::string> names_;
  std::set<std::string> reported_;  // names whose failure was logged
  bool published_ = false;          // names_ is what the file holds
  bool publish_reported_ = false;   // a failed write was logged
};

// Publishes the set when it goes: at the end of one answer or one run.
class PublishAtEnd {
 public:
  explicit PublishAtEnd(ManagedAccounts& managed) : managed_(managed) {}
  ~PublishAtEnd() { (void)managed_.Publish(); }  // Publish logs its failure
  PublishAtEnd(const PublishAtEnd&) = delete;
  PublishAtEnd& operator=(const PublishAtEnd&) = delete;

 private:
  ManagedAccounts& managed_;
};

// The process's instance: the one the service installed at start-up, else
// (until then) one over the process's account layer that records into the
// data folder and publishes nothing.
std::shared_ptr<ManagedAccounts> Instance();
void SetInstance(std::shared_ptr<ManagedAccounts> instance);

}  // namespace orvexa::user::managed
