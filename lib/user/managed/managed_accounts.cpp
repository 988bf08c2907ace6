#include "lib/user/managed/managed_accounts.h"

#include <optional>
#include <unordered_set>
#include <utility>

#include "lib/crypto/account_ids.h"
#include "lib/user/managed/locked_passwords.h"
#include "lib/user/managed/log.h"
#include "lib/user/managed/managed_file.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"

namespace orvexa::user::managed {

ManagedAccounts::ManagedAccounts(std::shared_ptr<UserInterface> accounts, ManagedAccountsOptions options)
    : accounts_(std::move(accounts)), options_(std::move(options)) {}

void ManagedAccounts::Take(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!FitsManagedFile(name)) {
    ReportOnce(name, Errorf("the account name '{}' cannot be listed as managed", name));
    return;
  }
  LockPasswordLocked(name);
  if (names_.insert(name).second) published_ = false;
}

void ManagedAccounts::LockPasswordLocked(const std::string& name) {
  std::optional<Error> failure;
  Result<bool> locked = accounts_->LockLocalPassword(name);
  if (!locked) {
    failure = WrapF(locked.error(), "unable to lock the local password of '{}' ({})", name, locked.error());
  } else if (*locked) {
    Result<std::uint32_t> uid = options_.account_uid ? options_.account_uid(name)
                                                     : Fail("no source of account ids");
    Result<void> recorded = uid ? RecordLockedPassword(options_.data_folder, *uid, name) : Fail(uid.error());
    if (!recorded) {
      failure = WrapF(recorded.error(),
                      "the local password of '{}' is locked, but the package removal will not give it "
                      "back: it could not be recorded ({})",
                      name, recorded.error());
    }
  }
  if (failure) {
    ReportOnce(name, *failure);
  } else {
    reported_.erase(name);
  }
}

void ManagedAccounts::Drop(const std::string& name) {
  std::lock_guard lock(mu_);
  reported_.erase(name);
  if (names_.erase(name) != 0) published_ = false;
}

Result<void> ManagedAccounts::Rebuild(const std::vector<std::string>& stored) {
  Result<std::vector<std::string>> local = accounts_->List();
  if (!local) {
    log.Error("Unable to list the local accounts for the managed accounts ({})", local.error());
    return Fail(local.error());
  }
  const std::unordered_set<std::string> accounts(local->begin(), local->end());
  std::set<std::string> names;
  for (const std::string& name : stored) {
    if (accounts.count(name) != 0 && FitsManagedFile(name)) names.insert(name);
  }
  std::lock_guard lock(mu_);
  // Accounts kept before their passwords were locked (an agent of an older
  // version) are locked now, not at the first answer of the directory: the
  // agent may stay offline for long.
  for (const std::string& name : names) LockPasswordLocked(name);
  names_ = std::move(names);
  published_ = false;
  return PublishLocked();
}

Result<void> ManagedAccounts::Publish() {
  std::lock_guard lock(mu_);
  return PublishLocked();
}

Result<void> ManagedAccounts::PublishLocked() {
  if (published_ || options_.publish_folder.empty()) return Ok();
  if (Result<void> r = WriteManagedFile(options_.publish_folder, names_); !r) {
    if (!publish_reported_) log.Error("Unable to publish the managed accounts ({})", r.error());
    publish_reported_ = true;
    return r;
  }
  if (publish_reported_) log.Info("The managed accounts are published again");
  publish_reported_ = false;
  published_ = true;
  return Ok();
}

std::vector<std::string> ManagedAccounts::Names() const {
  std::lock_guard lock(mu_);
  return {names_.begin(), names_.end()};
}

void ManagedAccounts::ReportOnce(const std::string& name, const Error& err) {
  if (reported_.insert(name).second) log.Error("{}", err);
}

namespace {

std::mutex g_mu;
std::shared_ptr<ManagedAccounts> g_instance;

}  // namespace

std::shared_ptr<ManagedAccounts> Instance() {
  std::lock_guard lock(g_mu);
  if (!g_instance) {
    ManagedAccountsOptions options;
    if (Result<std::string> folder = utils::GetDataFolder(); folder) options.data_folder = *folder;
    options.account_uid = crypto::LookupAccountId;
    g_instance = std::make_shared<ManagedAccounts>(user::Instance(), std::move(options));
  }
  return g_instance;
}

void SetInstance(std::shared_ptr<ManagedAccounts> instance) {
  std::lock_guard lock(g_mu);
  g_instance = std::move(instance);
}

}  // namespace orvexa::user::managed
