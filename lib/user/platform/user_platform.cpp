#include "lib/user/platform/user_platform.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "lib/logger/logger.h"
#include "lib/user/linux/text/new_account_ids.h"
#include "lib/user/platform/log.h"

namespace orvexa::user::platform {

namespace {

// Counted in bytes, not characters, and applied to the whole conflict name with its suffix.
constexpr std::size_t kMaxCandidateBytes = 20;

// A std::string may carry NUL characters inside; the operations refuse such names before they
// reach the store.
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The pattern with "%s" replaced by the name and "%d" by the count.
std::string Fill(const std::string& pattern, const std::string& name, int count) {
  // One pass over the pattern: an inserted name is not scanned again, so a "%d" inside it stays as
  // it is. "%s_%d" with "bob" and 2 gives "bob_2".
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A "%" at the very end has no verb after it and is copied.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    char verb = pattern[++i];
    if (verb == 's') {
      out += name;
    } else if (verb == 'd') {
      out += std::to_string(count);
    } else if (verb == '%') {
      out.push_back('%');
    } else {
      // An unknown verb is kept as written: "%x" stays "%x".
      out.push_back('%');
      out.push_back(verb);
    }
  }
  return out;
}

bool IsAdministratorGroup(const std::string& group) { return group == kAdministratorsGroup; }

// (uid_t)-2 and (uid_t)-1 mean "no id" to the system calls and the tools.
constexpr std::int64_t kNoId = 4294967294;

// The uid after the highest one below 60000 that the table holds (1000 for
// the first).
std::uint32_t NextTableUid(const AccountTable& t) {
  std::uint32_t uid = 999;
  for (const LocalAccount& a : t.accounts) {
    if (a.uid && *a.uid > uid && *a.uid < 60000) uid = *a.uid;
  }
  return uid + 1;
}

}  // namespace

// Count 0 stands for the name itself, untouched and of any length. Otherwise the name is
// shortened, not the suffix, so that candidates with different counts stay different: "%s_%d" with
// "administrator-account" and 1 fills to 23 bytes, 3 too many, so 18 bytes of the name are kept
// and the result is "administrator-acco_1".
std::string MakeConflictName(const std::string& pattern, const std::string& name, int count) {
  if (count == 0) return name;
  std::string candidate = Fill(pattern, name, count);
  if (candidate.size() <= kMaxCandidateBytes) return candidate;
  std::size_t over = candidate.size() - kMaxCandidateBytes;
  // A name no longer than the excess is dropped entirely, which also keeps the unsigned
  // subtraction from wrapping. The loop below steps back over UTF-8 continuation bytes (10xxxxxx),
  // so a character that straddles the cut is left out whole.
  std::size_t keep = name.size() > over ? name.size() - over : 0;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return Fill(pattern, name.substr(0, keep), count);
}

// Succeeds without looking at the name, so an unknown account is no error here.
Result<void> AccountLayer::CleanupUserSetting(const std::string&) { return Ok(); }

Result<void> AccountLayer::Create(const UserCtx& user, const std::string& password) {
  log.Info("Add user '{}'", user.Username);
  if (HasNul(user.Username)) return Fail("Unable to encode username to UTF16: invalid argument");
  if (HasNul(password)) return Fail("Unable to encode password to UTF16: invalid argument");
  if (user.UID < 0 || user.UID >= kNoId || user.GID < 0 || user.GID >= kNoId) {
    return Failf("Unable to process: the ids {}:{} of '{}' are not account ids", user.UID, user.GID, user.Username);
  }
  // The table keeps no passwords: sign-in goes through the agent. Without
  // one the account is a directory user's, which the system learns of
  // through the name service cache the agent publishes.
  const bool directory_user = password.empty();
  auto r = store_->Update([=](AccountTable& t) -> Result<bool> {
    if (user.Username.empty()) {
      return Failf("Unable to process: status={} error={}", ERROR_INVALID_PARAMETER, 0);
    }
    if (t.Find(user.Username) != nullptr) {
      return Failf("Unable to process: status={} error={}", NERR_UserExists, 0);
    }
    LocalAccount a;
    a.name = user.Username;
    a.enabled = true;
    if (user.UID != 0) {
      const auto uid = static_cast<std::uint32_t>(user.UID);
      for (const LocalAccount& other : t.accounts) {
        if (other.uid == uid) return Failf("Unable to process: the uid {} is the account '{}''s", uid, other.name);
      }
      a.uid = uid;
    } else {
      a.uid = NextTableUid(t);
    }
    a.extra["comment"] = kAccountComment;
    if (directory_user) {
      a.extra[kDirectoryUserKey] = true;
      if (user.GID != 0 && static_cast<std::uint32_t>(user.GID) != *a.uid) {
        a.extra[kGidKey] = static_cast<std::uint32_t>(user.GID);
      }
      a.extra[kHomeKey] = linux_accounts::NewAccountHome(user.Username);
      a.extra[kShellKey] = kDirectoryUserShell;
    }
    t.accounts.push_back(std::move(a));
    return true;
  });
  if (!r) return r;
  if (!user.DisplayName.empty()) {
    if (auto d = SetDisplayName(user.Username, user.DisplayName); !d) return d;
  }
  return SetPrivilege(user.Username, user.Privilege);
}

Result<void> AccountLayer::ForceRename(const std::string& from, const std::string& to,
                                       const std::string& conflict_pattern, int max_conflict) {
  return ForceRenameThrough(*this, from, to, conflict_pattern, max_conflict);
}

// Gives `from` the name `to` even if that is taken: the account in the way is moved to the first
// free conflict name, then the rename is tried again. It works through the interface alone, so it
// serves other implementations of Rename too.
Result<void> ForceRenameThrough(UserInterface& accounts, const std::string& from,
                                const std::string& to, const std::string& conflict_pattern,
                                int max_conflict) {
  auto r = accounts.Rename(from, to);
  // A taken name is the one failure that moving another account can cure; any other error goes
  // straight back to the caller.
  if (r || !Is(r.error(), ErrorRenameUserToExisting)) return r;
  // Starts at 1 because count 0 would give `to` itself. With max_conflict at 0 nothing is moved
  // and the conflict is reported.
  for (int count = 1; count <= max_conflict; ++count) {
    std::string candidate = MakeConflictName(conflict_pattern, to, count);
    auto moved = accounts.Rename(to, candidate);
    if (moved) {
      log.Info("Conflict user '{}' is renamed to '{}'", to, candidate);
      return accounts.Rename(from, to);
    }
    // The candidate is taken as well: go on with the next count. Other errors end the search.
    if (!Is(moved.error(), ErrorRenameUserToExisting)) return moved;
  }
  return Fail(ErrorRenameUserToExisting);
}

Result<LocalUserInfo> AccountLayer::GetUserInfo(const std::string& username) {
  if (HasNul(username)) return Fail("unable to encode username to UTF16");
  auto t = store_->Snapshot();
  if (!t) return Fail(WrapF(t.error(), "unable to get data structure ({})", t.error()));
  const LocalAccount* a = (*t)->Find(username);
  if (a == nullptr) return Fail("unable to get data structure");
  LocalUserInfo info;
  // The name as the caller spelt it, which may differ in case from the one in the table.
  info.Name = username;
  info.FullName = a->full_name;
  info.Flags = UF_SCRIPT | UF_NORMAL_ACCOUNT | (a->enabled ? 0 : UF_ACCOUNTDISABLE);
  // The comment is an extra key and may hold any JSON type; one that is not a string is left out.
  if (auto it = a->extra.find("comment"); it != a->extra.end() && it->is_string()) {
    info.Comment = it->get<std::string>();
  }
  return info;
}

Result<std::string> AccountLayer::GetDisplayName(const std::string& username) {
  auto info = GetUserInfo(username);
  if (!info) return Fail(info.error());
  return info->FullName;
}

Result<bool> AccountLayer::GetEnabled(const std::string& username) {
  if (HasNul(username)) return Fail("unable to encode username to UTF16");
  auto t = store_->Snapshot();
  if (!t) return Fail(WrapF(t.error(), "unable to get data structure ({})", t.error()));
  const LocalAccount* a = (*t)->Find(username);
  if (a == nullptr) return Fail("unable to get data structure");
  return a->enabled;
}

// Looks at direct and nested groups: an account in Helpdesk is an administrator if Helpdesk is
// nested in Administrators. Everyone else, even an account without groups, counts as general.
Result<std::string> AccountLayer::GetPrivilege(const std::string& username) {
  if (HasNul(username)) return Fail("unable to encode username to UTF16");
  auto t = store_->Snapshot();
  if (!t) return Fail(WrapF(t.error(), "error fetching user entry ({})", t.error()));
  // The pointer leads into the snapshot, so `t` has to stay alive as long as `a` is used.
  const LocalAccount* a = (*t)->Find(username);
  if (a == nullptr) return Fail("error fetching user entry");
  for (const std::string& g : (*t)->Table().GroupsOf(*a)) {
    if (IsAdministratorGroup(g)) return std::string(context::kPrivilegeAdministrator);
  }
  return std::string(context::kPrivilegeGeneral);
}

Result<bool> AccountLayer::IsExists(const std::string& username) {
  if (HasNul(username)) return Fail("unable to encode username to UTF16");
  auto t = store_->Snapshot();
  // A table that cannot be read is an error, not the answer "does not exist".
  if (!t) return Fail(t.error());
  return (*t)->Find(username) != nullptr;
}

Result<bool> AccountLayer::IsUserInAdminGroup(const std::string& username) {
  auto p = GetPrivilege(username);
  if (!p) return Fail(p.error());
  return *p != context::kPrivilegeGeneral;
}

Result<std::vector<std::string>> AccountLayer::List() {
  auto t = store_->Snapshot();
  if (!t) return Fail(WrapF(t.error(), "error fetching user entry ({})", t.error()));
  std::vector<std::string> names;
  names.reserve((*t)->Table().accounts.size());
  for (const LocalAccount& a : (*t)->Table().accounts) names.push_back(a.name);
  return names;
}

Result<bool> AccountLayer::LockLocalPassword(const std::string&) { return false; }

Result<void> AccountLayer::Logout(const std::string& username) {
  log.Info("Logout user: '{}'", username);
  {
    auto now = store_->Snapshot();
    if (!now) return Fail(now.error());
    const std::vector<LocalSession>& sessions = (*now)->Table().sessions;
    if (std::none_of(sessions.begin(), sessions.end(), [&](const LocalSession& s) {
          return platform::SameUsername(s.user, username);
        })) {
      return Ok();
    }
  }  // the snapshot is let go before the change (a batch then changes its table in place)
  return store_->Update([=](AccountTable& t) -> Result<bool> {
    for (auto it = t.sessions.begin(); it != t.sessions.end(); ++it) {
      if (platform::SameUsername(it->user, username)) {
        log.Info("Logout: do system logout");
        t.sessions.erase(it);
        return true;
      }
    }
    return false;
  });
}

Result<AccountLayer::RecordFit> AccountLayer::FitOf(const UserCtx& ctx) {
  auto now = store_->Snapshot();
  if (!now) return Fail(now.error());
  const LocalAccount* a = (*now)->Find(ctx.Username);
  if (a == nullptr) return RecordFit::kNoAccount;
  if (a->full_name != ctx.DisplayName || a->enabled != ctx.IsEnabled()) return RecordFit::kDiffers;
  std::vector<std::string> groups = a->groups;
  ApplyGroups(groups, ctx);
  return groups == a->groups ? RecordFit::kInLine : RecordFit::kDiffers;
}

Result<void> AccountLayer::Modify(const UserCtx& ctx) {
  log.Info("Modify user '{}'", ctx.Username);
  if (HasNul(ctx.Username) || HasNul(ctx.DisplayName)) return ModifyStepByStep(ctx);
  // The snapshot is let go before the change: a batch then changes its
  // table in place instead of copying it.
  auto fit = FitOf(ctx);
  if (!fit) return Fail(fit.error());
  if (*fit == RecordFit::kNoAccount) return ModifyStepByStep(ctx);
  if (*fit == RecordFit::kInLine) return Ok();  // nothing to write
  if (auto computer = GetComputerName(); !computer) return ModifyStepByStep(ctx);
  // The three steps in one write: other programs see the account before or
  // after the whole record, never half of it. The change keeps only the
  // fields it applies (a batch holds it until its end).
  UserCtx fields;
  fields.Username = ctx.Username;
  fields.DisplayName = ctx.DisplayName;
  fields.Privilege = ctx.Privilege;
  fields.UserStatus = ctx.UserStatus;
  return store_->Update([fields = std::move(fields)](AccountTable& t) -> Result<bool> {
    LocalAccount* found = t.Find(fields.Username);
    if (found == nullptr) {
      return Failf("SetDisplayName procNetUserSetInfo.Call failed, {}", NERR_UserNotFound);
    }
    ApplyRecord(*found, fields);
    return true;
  });
}

// Stops at the first error; the steps before it are already written.
Result<void> AccountLayer::ModifyStepByStep(const UserCtx& ctx) {
  if (auto r = SetDisplayName(ctx.Username, ctx.DisplayName); !r) return r;
  if (auto r = SetPrivilege(ctx.Username, ctx.Privilege); !r) return r;
  return SetEnabled(ctx.Username, ctx.IsEnabled());
}

void AccountLayer::ApplyGroups(std::vector<std::string>& groups, const UserCtx& ctx) {
  const bool admin = ctx.Privilege == context::kPrivilegeAdministrator;
  const std::string_view leave = admin ? kUsersGroup : kAdministratorsGroup;
  const std::string_view join = admin ? kAdministratorsGroup : kUsersGroup;
  groups.erase(std::remove(groups.begin(), groups.end(), leave), groups.end());
  if (std::find(groups.begin(), groups.end(), join) == groups.end()) groups.emplace_back(join);
}

void AccountLayer::ApplyRecord(LocalAccount& a, const UserCtx& ctx) {
  a.full_name = ctx.DisplayName;
  ApplyGroups(a.groups, ctx);
  a.enabled = ctx.IsEnabled();
}

Result<void> AccountLayer::Remove(const UserCtx& user) {
  log.Info("Remove user '{}'", user.Username);
  if (HasNul(user.Username)) return Fail("Unable to encode username to UTF16");
  return store_->Update([=](AccountTable& t) -> Result<bool> {
    for (auto it = t.accounts.begin(); it != t.accounts.end(); ++it) {
      if (platform::SameUsername(it->name, user.Username)) {
        t.accounts.erase(it);
        return true;
      }
    }
    return Failf("Unable to process. {}", NERR_UserNotFound);
  });
}

Result<void> AccountLayer::Rename(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return Fail("Unable to encode username to UTF16");
  return store_->Update([=](AccountTable& t) -> Result<bool> {
    LocalAccount* a = t.Find(from);
    if (a == nullptr) return Failf("Rename procNetUserSetInfo.Call failed, {}", NERR_UserNotFound);
    if (to.empty()) return Failf("Rename procNetUserSetInfo.Call failed, {}", ERROR_INVALID_PARAMETER);
    for (const LocalAccount& other : t.accounts) {
      if (&other != a && platform::SameUsername(other.name, to)) {
        return Fail(ErrorRenameUserToExisting);
      }
    }
    const std::string old_name = a->name;
    a->name = to;
    // Running sessions belong to the account under its new name.
    for (LocalSession& s : t.sessions) {
      if (platform::SameUsername(s.user, old_name)) s.user = to;
    }
    return true;
  });
}

bool AccountLayer::SameUsername(const std::string& a, const std::string& b) {
  return platform::SameUsername(a, b);
}

std::string AccountLayer::NameKey(const std::string& name) { return platform::FoldUsername(name); }

Result<void> AccountLayer::SetDisplayName(const std::string& username,
                                          const std::string& fullname) {
  if (HasNul(username)) return Fail("Unable to encode username to UTF16");
  if (HasNul(fullname)) return Fail("Unable to encode full name to UTF16");
  return store_->Update([=](AccountTable& t) -> Result<bool> {
    LocalAccount* a = t.Find(username);
    if (a == nullptr) {
      return Failf("SetDisplayName procNetUserSetInfo.Call failed, {}", NERR_UserNotFound);
    }
    if (a->full_name == fullname) return false;
    a->full_name = fullname;
    return true;
  });
}

Result<void> AccountLayer::SetEnabled(const std::string& username, bool enabled) {
  if (HasNul(username)) return Fail("Unable to encode username to UTF16");
  return store_->Update([=](AccountTable& t) -> Result<bool> {
    LocalAccount* a = t.Find(username);
    if (a == nullptr) return Fail("unable to get data structure");
    if (a->enabled == enabled) return false;
    a->enabled = enabled;
    return true;
  });
}

// Every privilege other than administrator leads to the Users group. Leaving and joining are two
// updates, so other programs may see the account in neither group in between. The computer name is
// fetched first, so that its failure leaves both groups alone.
Result<void> AccountLayer::SetPrivilege(const std::string& username,
                                        const std::string& privilege) {
  std::string leave = kUsersGroup;
  std::string join = kAdministratorsGroup;
  if (privilege != context::kPrivilegeAdministrator) std::swap(leave, join);
  auto computer = GetComputerName();
  if (!computer) {
    return Fail(WrapF(computer.error(), "Unable to get computer name ({})", computer.error()));
  }
  if (auto r = ChangeMembership(*computer, username, leave, kActionDelete); !r) return r;
  return ChangeMembership(*computer, username, join, kActionAdd);
}

Result<void> AccountLayer::ChangeMembership(const std::string& domain,
                                            const std::string& username,
                                            const std::string& group,
                                            const std::string& action) {
  // On this machine the domain is the machine itself ("NT Service" for
  // service accounts): members are named by their account name alone.
  (void)domain;
  if (HasNul(username) || HasNul(domain)) return Fail("Unable to encode username to UTF16");
  if (HasNul(group)) return Fail("unable to encode group name to UTF16");
  if (action != kActionAdd && action != kActionDelete) return Failf("unknown action {}", action);
  return store_->Update([=](AccountTable& t) -> Result<bool> {
    LocalAccount* a = t.Find(username);
    if (a == nullptr) return Failf("unable to process. {}", ERROR_NO_SUCH_MEMBER);
    auto it = std::find(a->groups.begin(), a->groups.end(), group);
    if (action == kActionAdd) {
      if (it != a->groups.end()) return false;
      a->groups.push_back(group);
      return true;
    }
    if (it == a->groups.end()) return false;
    a->groups.erase(std::remove(a->groups.begin(), a->groups.end(), group), a->groups.end());
    return true;
  });
}

// The service has to be listed in the table under its own name, like any account; otherwise the
// change fails with ERROR_NO_SUCH_MEMBER.
Result<void> AccountLayer::AdjustServiceGroup(const std::string& service_name,
                                              const std::string& action) {
  return ChangeMembership(kServiceDomain, service_name, kAdministratorsGroup, action);
}

Result<std::string> AccountLayer::GetComputerName() {
  // The buffer is zeroed and its last byte is withheld from gethostname, so the text is terminated
  // even if the call cuts a long name without adding a NUL.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) {
    // errno is read at once, before another call can overwrite it.
    Error cause = ErrnoError(errno);
    return Fail(WrapF(cause, "unable to get computer name ({})", cause));
  }
  return std::string(buf);
}

Result<std::uint32_t> AccountLayer::LookupAccountSid(const std::string& username) {
  if (HasNul(username)) return Fail("unable to encode username to UTF16");
  auto t = store_->Snapshot();
  if (!t) return Fail(t.error());
  const LocalAccount* a = (*t)->Find(username);
  if (a == nullptr) return Failf("no account named '{}'", username);
  // The uid is optional in the file, so an account without one gets an error of its own instead of
  // a made-up number.
  if (!a->uid) return Failf("the account '{}' has no uid", username);
  return *a->uid;
}

}  // namespace orvexa::user::platform
