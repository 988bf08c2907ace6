#include "lib/user/testing/memory_user.h"

#include <fmt/format.h>

namespace orvexa::user {

MemoryUser::MemoryUser() : MemoryUser(std::make_shared<platform::MemoryAccountStore>()) {}

// The base gets a copy of the pointer and the member takes the original. Bases are initialized
// before members, so the move cannot empty the pointer before the base has it.
MemoryUser::MemoryUser(std::shared_ptr<platform::MemoryAccountStore> store)
    : platform::AccountLayer(store), mem_store_(std::move(store)) {}

// Copies the whole table, appends and puts the copy back. Names are not checked for duplicates,
// and positions follow the order of the calls, which tests use to index the accounts.
void MemoryUser::AddAccount(const std::string& name, bool enabled,
                            std::vector<std::string> groups, const std::string& full_name,
                            std::optional<std::uint32_t> uid) {
  platform::AccountTable t = mem_store_->Table();
  platform::LocalAccount a;
  a.name = name;
  a.full_name = full_name;
  a.enabled = enabled;
  a.uid = uid;
  a.groups = std::move(groups);
  t.accounts.push_back(std::move(a));
  mem_store_->SetTable(std::move(t));
}

// The user needs no account in the table; the name is stored as given.
void MemoryUser::AddSession(std::int64_t id, const std::string& user) {
  platform::AccountTable t = mem_store_->Table();
  platform::LocalSession s;
  s.id = id;
  s.user = user;
  t.sessions.push_back(std::move(s));
  mem_store_->SetTable(std::move(t));
}

void MemoryUser::AddNesting(const std::string& group, std::vector<std::string> parents) {
  platform::AccountTable t = mem_store_->Table();
  // A second call for the same group appends another entry instead of extending the first.
  t.nesting.emplace_back(group, std::move(parents));
  mem_store_->SetTable(std::move(t));
}

platform::AccountTable MemoryUser::Table() { return mem_store_->Table(); }

// A failure is not used up by a match: it applies to later calls until ClearFailures. When several
// match, the one added first wins.
void MemoryUser::FailOn(const std::string& op, const std::string& username, Error err) {
  std::lock_guard lock(mu_);
  failures_.push_back({{op, username}, std::move(err)});
}

void MemoryUser::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void MemoryUser::SetReportAlreadyLogout(bool on) {
  std::lock_guard lock(mu_);
  report_already_logout_ = on;
}

std::vector<std::string> MemoryUser::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void MemoryUser::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// The call is logged before the failures are searched, so a call that is made to fail still shows
// in Calls(). The lock ends with this method, before the operation runs; mu_ is not recursive, so
// holding it longer would deadlock when an operation calls another one.
std::optional<Error> MemoryUser::Enter(const std::string& op, const std::string& username,
                                       const std::string& args) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("{}({})", op, args));
  for (const auto& [key, err] : failures_) {
    // The operation must match exactly, but the name matches by case folding: a failure for
    // "ALICE" hits a call for "alice".
    if (key.first == op && (key.second.empty() || platform::SameUsername(key.second, username))) {
      return err;
    }
  }
  return std::nullopt;
}

// A macro because it has to return from the operation that uses it. Each use must come first in
// its method, so that an injected failure leaves the table untouched.
#define ORVEXA_MEMORY_ENTER(op, name, args)                 \
  if (auto injected = Enter(op, name, args); injected) {    \
    return Fail(*injected);                                 \
  }

Result<void> MemoryUser::CleanupUserSetting(const std::string& username) {
  ORVEXA_MEMORY_ENTER("CleanupUserSetting", username, username);
  return AccountLayer::CleanupUserSetting(username);
}

Result<void> MemoryUser::Create(const UserCtx& user, const std::string& password) {
  // The password is kept out of the log, which shows only the name.
  ORVEXA_MEMORY_ENTER("Create", user.Username, user.Username);
  return AccountLayer::Create(user, password);
}

Result<void> MemoryUser::ForceRename(const std::string& from, const std::string& to,
                                     const std::string& conflict_pattern, int max_conflict) {
  // Failures are matched against the old name. The log shows both names but not the pattern or the
  // limit.
  ORVEXA_MEMORY_ENTER("ForceRename", from, fmt::format("{}, {}", from, to));
  return AccountLayer::ForceRename(from, to, conflict_pattern, max_conflict);
}

Result<std::string> MemoryUser::GetDisplayName(const std::string& username) {
  ORVEXA_MEMORY_ENTER("GetDisplayName", username, username);
  return AccountLayer::GetDisplayName(username);
}

Result<bool> MemoryUser::GetEnabled(const std::string& username) {
  ORVEXA_MEMORY_ENTER("GetEnabled", username, username);
  return AccountLayer::GetEnabled(username);
}

Result<std::string> MemoryUser::GetPrivilege(const std::string& username) {
  ORVEXA_MEMORY_ENTER("GetPrivilege", username, username);
  return AccountLayer::GetPrivilege(username);
}

Result<bool> MemoryUser::IsExists(const std::string& username) {
  ORVEXA_MEMORY_ENTER("IsExists", username, username);
  return AccountLayer::IsExists(username);
}

Result<bool> MemoryUser::IsUserInAdminGroup(const std::string& username) {
  ORVEXA_MEMORY_ENTER("IsUserInAdminGroup", username, username);
  return AccountLayer::IsUserInAdminGroup(username);
}

Result<std::vector<std::string>> MemoryUser::List() {
  // There is no user here, so a failure registered with an empty name is the way to reach this
  // call.
  ORVEXA_MEMORY_ENTER("List", "", "");
  return AccountLayer::List();
}

Result<bool> MemoryUser::LockLocalPassword(const std::string& username) {
  ORVEXA_MEMORY_ENTER("LockLocalPassword", username, username);
  return AccountLayer::LockLocalPassword(username);
}

Result<void> MemoryUser::Logout(const std::string& username) {
  ORVEXA_MEMORY_ENTER("Logout", username, username);
  // Copied under the lock, so that mu_ is free while the store is read and the base call runs.
  bool report;
  {
    std::lock_guard lock(mu_);
    report = report_already_logout_;
  }
  if (report) {
    auto t = mem_store_->Read();
    // A read error is passed on as it is and not taken for a missing session.
    if (!t) return Fail(t.error());
    bool has_session = false;
    for (const platform::LocalSession& s : t->sessions) {
      has_session = has_session || platform::SameUsername(s.user, username);
    }
    if (!has_session) return Fail(platform::ErrorAlreadyLogout);
  }
  return AccountLayer::Logout(username);
}

Result<void> MemoryUser::Modify(const UserCtx& ctx) {
  // A failure injected for "Modify" itself stops the call before its first step.
  ORVEXA_MEMORY_ENTER("Modify", ctx.Username, ctx.Username);
  // Step by step, so that tests see (and can fail) each of the three calls.
  return ModifyStepByStep(ctx);
}

Result<void> MemoryUser::Remove(const UserCtx& user) {
  ORVEXA_MEMORY_ENTER("Remove", user.Username, user.Username);
  return AccountLayer::Remove(user);
}

Result<void> MemoryUser::Rename(const std::string& from, const std::string& to) {
  ORVEXA_MEMORY_ENTER("Rename", from, fmt::format("{}, {}", from, to));
  return AccountLayer::Rename(from, to);
}

Result<void> MemoryUser::SetDisplayName(const std::string& username,
                                        const std::string& fullname) {
  ORVEXA_MEMORY_ENTER("SetDisplayName", username, fmt::format("{}, {}", username, fullname));
  return AccountLayer::SetDisplayName(username, fullname);
}

Result<void> MemoryUser::SetEnabled(const std::string& username, bool enabled) {
  // The flag is logged as a word, as in "SetEnabled(alice, true)".
  ORVEXA_MEMORY_ENTER("SetEnabled", username, fmt::format("{}, {}", username, enabled));
  return AccountLayer::SetEnabled(username, enabled);
}

Result<void> MemoryUser::SetPrivilege(const std::string& username,
                                      const std::string& privilege) {
  ORVEXA_MEMORY_ENTER("SetPrivilege", username, fmt::format("{}, {}", username, privilege));
  return AccountLayer::SetPrivilege(username, privilege);
}

#undef ORVEXA_MEMORY_ENTER

}  // namespace orvexa::user
