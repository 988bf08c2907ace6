#include "lib/user/linux/system_accounts.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <utility>

#include "lib/logger/logger.h"
#include "lib/user/linux/user_processes.h"
#include "lib/user/platform/log.h"
#include "lib/user/platform/user_platform.h"
#include "lib/utils/files.h"

namespace orvexa::user::linux_accounts {

namespace {

using platform::ErrorRenameUserToExisting;
using platform::log;
using platform::NERR_UserExists;
using platform::NERR_UserNotFound;

// Excluded by name as well as by uid, so it stays a system account even where login.defs sets a
// range that covers its uid.
constexpr const char* kNobody = "nobody";

// A std::string can carry a NUL, but a program argument ends at the first one: "anna\0x" has six
// characters here and would reach a tool as "anna", a different account.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// An id that an account or a group can have: not root's, not the numbers
// that mean "no id" ((uid_t)-2 and (uid_t)-1).
bool IsAccountId(std::int64_t id) { return id > 0 && id < 4294967294; }

// Today as the shadow file counts days.
long Today() { return static_cast<long>(std::time(nullptr) / 86400); }

}  // namespace

// Nothing is read here; the first operation fills the cache. The sessions pointer must not be
// null, because Logout uses it without a check.
SystemAccounts::SystemAccounts(SystemAccountsOptions options, std::shared_ptr<Sessions> sessions)
    : options_(std::move(options)), sessions_(std::move(sessions)) {}

// --- Reading ---

void SystemAccounts::Snapshot::Index() {
  for (std::size_t i = 0; i < users.size(); ++i) user_by_name.emplace(users[i].name, i);
  for (std::size_t i = 0; i < groups.size(); ++i) group_by_name.emplace(groups[i].name, i);
}

const PasswdEntry* SystemAccounts::Snapshot::FindAny(const std::string& name) const {
  auto it = user_by_name.find(name);
  return it == user_by_name.end() ? nullptr : &users[it->second];
}

// Exact names only, with no folding as for users. Null is an ordinary answer: GetPrivilege takes a
// missing administrators' group as having no members, and SetPrivilege creates the group it needs
// to join.
const GroupEntry* SystemAccounts::Snapshot::FindGroup(const std::string& name) const {
  auto it = group_by_name.find(name);
  return it == group_by_name.end() ? nullptr : &groups[it->second];
}

// The shadow stamp is left out on purpose: Read does not fill it in, and a change of shadow alone
// makes only the expiry dates stale, which expiries_stamp_ tracks.
bool SystemAccounts::Snapshot::SameFiles(const Stamps& other) const {
  return stamps.passwd == other.passwd && stamps.group == other.group &&
         stamps.login_defs == other.login_defs;
}

bool SystemAccounts::Snapshot::IsRegular(const PasswdEntry& user) const {
  return (range.Holds(user.uid) || directory_ids.Holds(user.uid)) && user.name != kNobody;
}

namespace {

// A missing file (login.defs may be) has the empty stamp.
utils::FileStamp StampOrEmpty(const std::string& path) {
  auto stamp = utils::StampOf(path);
  // Two looks at a missing file give equal stamps, so an absent login.defs does not force a new
  // reading each time, while its later appearance does.
  return stamp ? *stamp : utils::FileStamp{};
}

}  // namespace

Result<std::shared_ptr<const SystemAccounts::Snapshot>> SystemAccounts::Read() const {
  const std::string passwd = options_.etc_dir + "/passwd";
  const std::string group = options_.etc_dir + "/group";
  const std::string defs = options_.etc_dir + "/login.defs";
  // Stamped before reading: a change while reading shows at the next look.
  Stamps now;
  now.passwd = StampOrEmpty(passwd);
  now.group = StampOrEmpty(group);
  now.login_defs = StampOrEmpty(defs);
  std::lock_guard lock(cache_mu_);
  if (snapshot_ && snapshot_->SameFiles(now)) return std::shared_ptr<const Snapshot>(snapshot_);
  auto snap = std::make_shared<Snapshot>();
  auto users = ReadPasswd(passwd);
  if (!users) return Fail(users.error());
  snap->users = std::move(*users);
  auto groups = ReadGroups(group);
  if (!groups) return Fail(groups.error());
  snap->groups = std::move(*groups);
  // login.defs is optional: the tools fall back to the same defaults.
  auto text = utils::ReadFileToBytes(defs);
  if (text) snap->range = ParseUidRange(*text);
  snap->directory_ids = options_.directory_ids;
  snap->Index();
  snap->stamps = now;
  if (utils::IsRacy(now.passwd) || utils::IsRacy(now.group) || utils::IsRacy(now.login_defs)) {
    // Changed a moment ago: the stamps cannot yet tell the next change, so
    // the reading is not kept (though a change of ours may build on it).
    snapshot_.reset();
    return std::shared_ptr<const Snapshot>(std::move(snap));
  }
  snapshot_ = std::move(snap);
  return std::shared_ptr<const Snapshot>(snapshot_);
}

Result<PasswdEntry> SystemAccounts::Regular(const Snapshot& snap, const std::string& name,
                                            const Error& missing) const {
  const PasswdEntry* user = snap.FindAny(name);
  // A name that matches a system account, even just by folding, gets the refusal below rather than
  // the `missing` error.
  if (user == nullptr) return Fail(missing);
  if (!snap.IsRegular(*user)) {
    return Failf("the account '{}' is a system account, which the agent never changes",
                 user->name);
  }
  // Returned as a copy, so it outlives the snapshot that the callers later hand to Learn.
  return *user;
}

SystemAccounts::Stamps SystemAccounts::CurrentStamps() const {
  Stamps now;
  now.passwd = StampOrEmpty(options_.etc_dir + "/passwd");
  now.group = StampOrEmpty(options_.etc_dir + "/group");
  now.login_defs = StampOrEmpty(options_.etc_dir + "/login.defs");
  now.shadow = StampOrEmpty(options_.etc_dir + "/shadow");
  return now;
}

void SystemAccounts::Learn(const Stamps& before, std::shared_ptr<const Snapshot> base,
                           const std::function<void(Snapshot&, ShadowFacts&)>& change) const {
  const Stamps now = CurrentStamps();
  std::lock_guard lock(cache_mu_);
  // The reading to build on: the kept one, else the caller's own (every
  // reading is made as a Snapshot that may change, so the cast is sound).
  std::shared_ptr<Snapshot> target = snapshot_ ? snapshot_ : std::const_pointer_cast<Snapshot>(base);
  base.reset();
  snapshot_.reset();
  const bool as_read = target && target->SameFiles(before) &&
                       (!shadow_ || before.shadow == shadow_stamp_);
  if (!as_read) {
    shadow_.reset();
    return;
  }
  // Changed in place when nobody else holds them, else on copies.
  if (target.use_count() > 1) target = std::make_shared<Snapshot>(*target);
  if (shadow_ && shadow_.use_count() > 1) shadow_ = std::make_shared<ShadowFacts>(*shadow_);
  ShadowFacts unread;
  change(*target, shadow_ ? *shadow_ : unread);
  target->stamps = now;
  snapshot_ = std::move(target);
  if (shadow_) shadow_stamp_ = now.shadow;
}

void SystemAccounts::Forget() const {
  std::lock_guard lock(cache_mu_);
  snapshot_.reset();
  shadow_.reset();
}

Result<std::shared_ptr<const SystemAccounts::ShadowFacts>> SystemAccounts::Shadow() const {
  const std::string shadow = options_.etc_dir + "/shadow";
  const utils::FileStamp now = StampOrEmpty(shadow);
  {
    std::lock_guard lock(cache_mu_);
    if (shadow_ && now == shadow_stamp_) return std::shared_ptr<const ShadowFacts>(shadow_);
  }
  auto read = ReadShadow(shadow);
  if (!read) return Fail(read.error());
  auto made = std::make_shared<ShadowFacts>(std::move(*read));
  if (!utils::IsRacy(now)) {
    std::lock_guard lock(cache_mu_);
    shadow_stamp_ = now;
    shadow_ = made;
  }
  return std::shared_ptr<const ShadowFacts>(std::move(made));
}

Result<bool> SystemAccounts::Expired(const PasswdEntry& user) const {
  auto shadow = Shadow();
  if (!shadow) return Fail(shadow.error());
  auto it = (*shadow)->find(user.name);
  return it != (*shadow)->end() && it->second.expiry >= 0 && it->second.expiry <= Today();
}

Result<void> SystemAccounts::Tool(std::vector<std::string> argv, std::string_view input) const {
  utils::ProgramRun run;
  run.argv = std::move(argv);
  run.input = input;
  run.search_path = options_.tool_path;
  // LC_ALL=C keeps the tools' messages, which end up in our error texts, the same whatever the
  // machine's language.
  run.env = {"PATH=" + options_.tool_path, "LC_ALL=C"};
  run.timeout = options_.tool_timeout;
  // Copied for the error text. argv needs at least the tool's name, as front() of an empty vector
  // is undefined.
  const std::string tool = run.argv.front();
  auto outcome = utils::RunProgram(run);
  if (!outcome) return Fail(outcome.error());
  if (!outcome->Succeeded()) return Failf("{} failed ({})", tool, outcome->Describe());
  return Ok();
}

Result<std::vector<std::string>> SystemAccounts::List() {
  auto snap = Read();
  if (!snap) return Fail(WrapF(snap.error(), "error fetching user entry ({})", snap.error()));
  std::vector<std::string> names;
  for (const PasswdEntry& u : (*snap)->users) {
    if ((*snap)->IsRegular(u)) names.push_back(u.name);
  }
  return names;
}

Result<bool> SystemAccounts::IsExists(const std::string& username) {
  if (HasNul(username)) return Fail("unable to encode username to UTF16");
  auto snap = Read();
  if (!snap) return Fail(snap.error());
  const PasswdEntry* user = (*snap)->FindAny(username);
  // A system account is reported as not existing here, although LookupAccountSid finds it and
  // Create still refuses its name.
  return user != nullptr && (*snap)->IsRegular(*user);
}

Result<std::string> SystemAccounts::GetDisplayName(const std::string& username) {
  if (HasNul(username)) return Fail("unable to encode username to UTF16");
  auto snap = Read();
  if (!snap) return Fail(WrapF(snap.error(), "unable to get data structure ({})", snap.error()));
  const PasswdEntry* user = (*snap)->FindAny(username);
  if (user == nullptr) return Fail("unable to get data structure");
  return FullNameOf(user->gecos);
}

Result<bool> SystemAccounts::GetEnabled(const std::string& username) {
  if (HasNul(username)) return Fail("unable to encode username to UTF16");
  auto snap = Read();
  if (!snap) return Fail(WrapF(snap.error(), "unable to get data structure ({})", snap.error()));
  const PasswdEntry* user = (*snap)->FindAny(username);
  if (user == nullptr) return Fail("unable to get data structure");
  auto expired = Expired(*user);
  if (!expired) return Fail(WrapF(expired.error(), "unable to get data structure ({})", expired.error()));
  return !*expired;
}

Result<std::string> SystemAccounts::GetPrivilege(const std::string& username) {
  if (HasNul(username)) return Fail("unable to encode username to UTF16");
  auto snap = Read();
  if (!snap) return Fail(WrapF(snap.error(), "error fetching user entry ({})", snap.error()));
  const PasswdEntry* user = (*snap)->FindAny(username);
  if (user == nullptr) return Fail("error fetching user entry");
  const GroupEntry* admins = (*snap)->FindGroup(options_.admin_group);
  // Members through the primary group usually do not appear in the group's member list, so the gid
  // is compared as well. The account's stored name is used, not the caller's spelling of it.
  if (admins != nullptr && (admins->HasMember(user->name) || admins->gid == user->gid)) {
    return std::string(context::kPrivilegeAdministrator);
  }
  return std::string(context::kPrivilegeGeneral);
}

Result<bool> SystemAccounts::IsUserInAdminGroup(const std::string& username) {
  auto p = GetPrivilege(username);
  if (!p) return Fail(p.error());
  return *p != context::kPrivilegeGeneral;
}

bool SystemAccounts::SameUsername(const std::string& a, const std::string& b) { return a == b; }

std::string SystemAccounts::NameKey(const std::string& name) { return name; }

Result<std::uint32_t> SystemAccounts::LookupAccountSid(const std::string& username) {
  if (HasNul(username)) return Fail("unable to encode username to UTF16");
  auto snap = Read();
  if (!snap) return Fail(snap.error());
  const PasswdEntry* user = (*snap)->FindAny(username);
  if (user == nullptr) return Failf("no account named '{}'", username);
  return static_cast<std::uint32_t>(user->uid);
}

// --- Changing ---

Result<void> SystemAccounts::CleanupUserSetting(const std::string&) { return Ok(); }

Result<void> SystemAccounts::SetDisplayName(const std::string& username,
                                            const std::string& fullname) {
  if (HasNul(username)) return Fail("Unable to encode username to UTF16");
  if (auto r = CheckFullName(fullname); !r) return r;
  auto snap = Read();
  if (!snap) return Fail(WrapF(snap.error(), "SetDisplayName procNetUserSetInfo.Call failed, {}", snap.error()));
  auto user = Regular(**snap, username,
                      Error(fmt::format("SetDisplayName procNetUserSetInfo.Call failed, {}", NERR_UserNotFound)));
  if (!user) return Fail(user.error());
  std::string gecos = WithFullName(user->gecos, fullname);
  if (gecos == user->gecos) return Ok();
  const Stamps before = CurrentStamps();
  if (auto r = Tool({"usermod", "--comment", gecos, "--", user->name}); !r) {
    return Fail(WrapF(r.error(), "SetDisplayName procNetUserSetInfo.Call failed, {}", r.error()));
  }
  Learn(before, std::move(*snap), [&](Snapshot& s, ShadowFacts&) {
    if (auto it = s.user_by_name.find(user->name); it != s.user_by_name.end()) {
      s.users[it->second].gecos = gecos;
    }
  });
  return Ok();
}

Result<void> SystemAccounts::SetEnabled(const std::string& username, bool enabled) {
  if (HasNul(username)) return Fail("Unable to encode username to UTF16");
  auto snap = Read();
  if (!snap) return Fail(WrapF(snap.error(), "unable to get data structure ({})", snap.error()));
  auto user = Regular(**snap, username, Error("unable to get data structure"));
  if (!user) return Fail(user.error());
  auto expired = Expired(*user);
  if (!expired) return Fail(WrapF(expired.error(), "unable to get data structure ({})", expired.error()));
  if (*expired != enabled) return Ok();
  // Day 1 is long past: no sign-in path accepts an expired account.
  const char* expiry = enabled ? "" : "1";
  const Stamps before = CurrentStamps();
  if (auto r = Tool({"usermod", "--expiredate", expiry, "--", user->name}); !r) {
    return Fail(WrapF(r.error(), "Unable to process. {}", r.error()));
  }
  Learn(before, std::move(*snap), [&](Snapshot&, ShadowFacts& facts) {
    facts[user->name].expiry = enabled ? -1 : 1;
  });
  return Ok();
}

Result<bool> SystemAccounts::LockLocalPassword(const std::string& username) {
  if (HasNul(username)) return Fail("Unable to encode username to UTF16");
  auto snap = Read();
  if (!snap) return Fail(WrapF(snap.error(), "unable to lock the local password ({})", snap.error()));
  auto user = Regular(**snap, username,
                      Error(fmt::format("unable to lock the local password, {}", NERR_UserNotFound)));
  if (!user) return Fail(user.error());
  auto shadow = Shadow();
  if (!shadow) return Fail(WrapF(shadow.error(), "unable to lock the local password ({})", shadow.error()));
  auto it = (*shadow)->find(user->name);
  if (it == (*shadow)->end() || !it->second.usable_hash) return false;
  shadow->reset();  // let go, so that Learn may change the kept facts in place
  const Stamps before = CurrentStamps();
  if (auto r = Tool({"usermod", "--lock", "--", user->name}); !r) {
    return Fail(WrapF(r.error(), "unable to lock the local password ({})", r.error()));
  }
  Learn(before, std::move(*snap), [&](Snapshot&, ShadowFacts& facts) {
    facts[user->name].usable_hash = false;
  });
  log.Info("The local password of '{}' is locked", user->name);
  return true;
}

Result<void> SystemAccounts::SetPrivilege(const std::string& username,
                                          const std::string& privilege) {
  if (HasNul(username)) return Fail("Unable to encode username to UTF16");
  std::string leave = options_.users_group;
  std::string join = options_.admin_group;
  if (privilege != context::kPrivilegeAdministrator) std::swap(leave, join);
  auto snap = Read();
  if (!snap) return Fail(WrapF(snap.error(), "unable to process. {}", snap.error()));
  auto user = Regular(**snap, username,
                      Error(fmt::format("unable to process. {}", platform::ERROR_NO_SUCH_MEMBER)));
  if (!user) return Fail(user.error());
  // What to do, decided on one reading of the groups.
  const GroupEntry* from = (*snap)->FindGroup(leave);
  const GroupEntry* to = (*snap)->FindGroup(join);
  const bool drop = from != nullptr && from->HasMember(user->name);
  // Membership through the primary group cannot be given up by leaving the
  // group; for the administrators' group that would leave the account an
  // administrator, so it is an error rather than a quiet success.
  const bool stuck = from != nullptr && from->gid == user->gid && leave == options_.admin_group;
  const bool add = to != nullptr && !(to->HasMember(user->name) || to->gid == user->gid);

  // No group is ever made: a name typed wrong would make a useless one. A
  // promotion fails, a demotion leaves the administrators all the same.
  if (to == nullptr && join == options_.admin_group) return Fail(AdminGroupMissing());
  if (drop) {
    if (auto r = ChangeMembership("--delete", *user, leave, std::move(*snap)); !r) return r;
  }
  if (stuck) return Failf("unable to process. '{}' is the primary group of '{}'", leave, user->name);
  if (add) return ChangeMembership("--add", *user, join, std::move(*snap));
  return Ok();
}

Error SystemAccounts::AdminGroupMissing() const {
  return Errorf("unable to process. The administrators group '{}' (the item admin_group) does not exist; "
                "the agent does not make it",
                options_.admin_group)
      .WithCause(ErrAdminGroupMissing);
}

Result<void> SystemAccounts::CheckAdminGroup() const {
  auto snap = Read();
  if (!snap) return Fail(snap.error());
  if ((*snap)->FindGroup(options_.admin_group) == nullptr) return Fail(AdminGroupMissing());
  return Ok();
}

Result<void> SystemAccounts::ChangeMembership(const char* action, const PasswdEntry& user,
                                              const std::string& group,
                                              std::shared_ptr<const Snapshot> base) {
  const Stamps before = CurrentStamps();
  if (auto r = Tool({"gpasswd", action, user.name, group}); !r) {
    return Fail(WrapF(r.error(), "unable to process. {}", r.error()));
  }
  const bool adding = std::string_view(action) == "--add";
  Learn(before, std::move(base), [&](Snapshot& s, ShadowFacts&) {
    auto it = s.group_by_name.find(group);
    if (it == s.group_by_name.end()) return;
    std::vector<std::string>& members = s.groups[it->second].members;
    members.erase(std::remove(members.begin(), members.end(), user.name), members.end());
    if (adding) members.push_back(user.name);
  });
  return Ok();
}

Result<void> SystemAccounts::Modify(const UserCtx& ctx) {
  log.Info("Modify user '{}'", ctx.Username);
  // A full name the account database cannot hold is refused, but the
  // privilege and the enabled state still follow the record: a directory
  // name like "Doe, Jane" must not keep a disabled user signed in.
  auto named = SetDisplayName(ctx.Username, ctx.DisplayName);
  if (!named && !Is(named.error(), ErrUnfitFullName)) return named;
  // A promotion that cannot be made (no administrators group) still lets
  // the enabled state follow; the change then fails with the promotion's
  // error.
  auto privileged = SetPrivilege(ctx.Username, ctx.Privilege);
  if (!privileged && !Is(privileged.error(), ErrAdminGroupMissing)) return privileged;
  if (auto r = SetEnabled(ctx.Username, ctx.IsEnabled()); !r) return r;
  if (!privileged) return privileged;
  // Such a full name stays as the account has it: told once, not at every
  // synchronization, and no failure of the change, which applied the rest.
  if (!named) ReportUnfitFullNameOnce(ctx.Username, ctx.DisplayName, named.error());
  return Ok();
}

void SystemAccounts::ReportUnfitFullNameOnce(const std::string& username, const std::string& full_name,
                                             const Error& why) {
  std::lock_guard lock(reported_mu_);
  auto [it, fresh] = unfit_names_reported_.try_emplace(username, full_name);
  if (!fresh && it->second == full_name) return;
  it->second = full_name;
  log.Warning("The full name of '{}' stays as it is: {}", username, why);
}

Result<void> SystemAccounts::Create(const UserCtx& user, const std::string& password) {
  log.Info("Add user '{}'", user.Username);
  if (HasNul(user.Username)) return Fail("Unable to encode username to UTF16: invalid argument");
  if (HasNul(password) || password.find('\n') != std::string::npos ||
      password.find('\r') != std::string::npos) {
    return Fail("Unable to encode password to UTF16: invalid argument");
  }
  const std::string& name = user.Username;
  if (auto r = CheckUserName(name); !r) {
    log.Error("Unable to add user '{}': {}", user.Username, r.error());
    return r;
  }
  UserCtx made = user;
  if (auto r = CheckFullName(user.DisplayName); !r) {
    // A directory user's first sign-in never fails for a full name the
    // account database cannot hold: the account starts without one, as
    // the synchronization leaves it.
    if (!password.empty()) return r;
    ReportUnfitFullNameOnce(name, user.DisplayName, r.error());
    made.DisplayName.clear();
  }
  auto snap = Read();
  if (!snap) return Fail(WrapF(snap.error(), "Unable to process: status={} error={}", NERR_UserExists, snap.error()));
  if ((*snap)->FindAny(name) != nullptr) {
    return Failf("Unable to process: status={} error={}", NERR_UserExists, 0);
  }
  if (password.empty()) return CreateWithoutPassword(made, **snap);
  std::vector<std::string> add{"useradd", "--create-home", "--shell", options_.shell};
  if (!user.DisplayName.empty()) {
    add.insert(add.end(), {"--comment", user.DisplayName});
  }
  add.insert(add.end(), {"--", name});
  if (auto r = Tool(std::move(add)); !r) {
    return Fail(WrapF(r.error(), "Unable to process: {}", r.error()));
  }
  // The password goes on chpasswd's standard input, never on a command line.
  std::string line;
  line.reserve(name.size() + password.size() + 2);
  line.append(name).append(":").append(password).append("\n");
  auto set = Tool({"chpasswd"}, line);
  std::fill(line.begin(), line.end(), '\0');
  if (!set) {
    // Nothing is left half-made: the account without its password goes.
    if (auto undo = Tool({"userdel", "--remove", "--", name}); !undo) {
      return Failf("Unable to process: the account '{}' was made but its password was not set "
                   "({}), and removing it failed ({})",
                   name, set.error(), undo.error());
    }
    return Fail(WrapF(set.error(), "Unable to process: {}", set.error()));
  }
  return SetPrivilege(name, user.Privilege);
}

Result<void> SystemAccounts::CreateWithoutPassword(const UserCtx& user, const Snapshot& snap) {
  const std::string& name = user.Username;
  std::vector<std::string> add{"useradd"};
  bool made_group = false;
  if (user.UID != 0) {
    const std::int64_t gid = user.GID != 0 ? user.GID : user.UID;
    if (!IsAccountId(user.UID) || !IsAccountId(gid)) {
      return Failf("Unable to process: the ids {}:{} of '{}' are not account ids", user.UID, user.GID, name);
    }
    const std::string uid_text = std::to_string(user.UID);
    const std::string gid_text = std::to_string(gid);
    // The account's private group, unless a group of that id is there.
    const bool group_there = std::any_of(snap.groups.begin(), snap.groups.end(),
                                         [gid](const GroupEntry& g) { return g.gid == static_cast<gid_t>(gid); });
    if (!group_there) {
      if (auto r = Tool({"groupadd", "--gid", gid_text, "--", name}); !r) {
        return Fail(WrapF(r.error(), "Unable to process: {}", r.error()));
      }
      made_group = true;
    }
    add.insert(add.end(), {"--uid", uid_text, "--gid", gid_text});
  }
  // Without --password the account's password field is useradd's locked
  // "!": the account signs in through the agent only.
  // The home folder that the look-ups before the first sign-in gave out;
  // no lastlog and faillog records (a high uid would make those files
  // large and sparse).
  add.insert(add.end(), {"--create-home", "--home-dir", NewAccountHome(name), "--no-log-init", "--shell",
                         options_.shell});
  if (!user.DisplayName.empty()) add.insert(add.end(), {"--comment", user.DisplayName});
  add.insert(add.end(), {"--", name});
  if (auto r = Tool(std::move(add)); !r) {
    if (made_group) {
      if (auto undo = Tool({"groupdel", "--", name}); !undo) {
        return Failf("Unable to process: {}, and removing the group '{}' made for it failed ({})", r.error(),
                     name, undo.error());
      }
    }
    return Fail(WrapF(r.error(), "Unable to process: {}", r.error()));
  }
  return SetPrivilege(name, user.Privilege);
}

Result<void> SystemAccounts::Remove(const UserCtx& user) {
  log.Info("Remove user '{}'", user.Username);
  if (HasNul(user.Username)) return Fail("Unable to encode username to UTF16");
  auto snap = Read();
  if (!snap) return Fail(WrapF(snap.error(), "Unable to process. {}", snap.error()));
  auto found = Regular(**snap, user.Username, Error(fmt::format("Unable to process. {}", NERR_UserNotFound)));
  if (!found) return Fail(found.error());
  // The home folder stays, as a profile stays on other systems.
  if (auto r = Tool({"userdel", "--", found->name}); !r) {
    return Fail(WrapF(r.error(), "Unable to process. {}", r.error()));
  }
  return Ok();
}

Result<void> SystemAccounts::Rename(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return Fail("Unable to encode username to UTF16");
  if (to.empty()) {
    return Failf("Rename procNetUserSetInfo.Call failed, {}", platform::ERROR_INVALID_PARAMETER);
  }
  auto snap = Read();
  if (!snap) return Fail(WrapF(snap.error(), "Rename procNetUserSetInfo.Call failed, {}", snap.error()));
  auto user = Regular(**snap, from,
                      Error(fmt::format("Rename procNetUserSetInfo.Call failed, {}", NERR_UserNotFound)));
  if (!user) return Fail(user.error());
  const PasswdEntry* holder = (*snap)->FindAny(to);
  // A new name that differs from the old one only by folding finds the account itself, which is no
  // conflict.
  if (holder != nullptr && holder->uid != user->uid && holder->name != user->name) {
    return Fail(ErrorRenameUserToExisting);
  }
  if (auto r = CheckUserName(to); !r) {
    log.Error("Unable to rename user '{}' to '{}': {}", user->name, to, r.error());
    return r;
  }
  if (to == user->name) return Ok();
  if (auto r = Tool({"usermod", "--login", to, "--", user->name}); !r) {
    return Fail(WrapF(r.error(), "Rename procNetUserSetInfo.Call failed, {}", r.error()));
  }
  // The account's private group follows its name, unless that name is taken.
  const GroupEntry* own = (*snap)->FindGroup(user->name);
  if (own != nullptr && own->gid == user->gid && (*snap)->FindGroup(to) == nullptr) {
    if (auto r = Tool({"groupmod", "--new-name", to, "--", user->name}); !r) {
      // The login name is not changed back, so the text has to say which half was done.
      return Failf("the account '{}' was renamed to '{}', but its group '{}' kept its name ({})",
                   user->name, to, user->name, r.error());
    }
  }
  return Ok();
}

Result<void> SystemAccounts::ForceRename(const std::string& from, const std::string& to,
                                         const std::string& conflict_pattern, int max_conflict) {
  return platform::ForceRenameThrough(*this, from, to, conflict_pattern, max_conflict);
}

Result<void> SystemAccounts::Logout(const std::string& username) {
  log.Info("Logout user: '{}'", username);
  auto snap = Read();
  if (!snap) return Fail(snap.error());
  const PasswdEntry* user = (*snap)->FindAny(username);
  // An unknown or system account has nothing to end here, and that counts as success.
  if (user == nullptr || !(*snap)->IsRegular(*user)) return Ok();
  auto sessions = sessions_->List(user->uid);
  if (!sessions) return Fail(sessions.error());
  // List is also empty where logind does not run, so Logout succeeds there instead of reaching
  // TerminateUser, which would fail.
  if (sessions->empty()) return Ok();
  log.Info("Logout: do system logout");
  if (auto r = sessions_->TerminateUser(user->uid); !r) {
    return Fail(WrapF(r.error(), "Logout user failed ({})", r.error()));
  }
  return Ok();
}

Result<void> SystemAccounts::WaitForNoProcesses(const std::string& username, Duration timeout,
                                                const Context* stop) {
  auto snap = Read();
  if (!snap) return Fail(snap.error());
  const PasswdEntry* user = (*snap)->FindAny(username);
  if (user == nullptr || !(*snap)->IsRegular(*user)) return Ok();
  return linux_accounts::WaitForNoProcesses(user->uid, timeout, stop);
}

}  // namespace orvexa::user::linux_accounts
