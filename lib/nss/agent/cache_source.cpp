#include "lib/nss/agent/cache_source.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "lib/base/text.h"
#include "lib/nss/agent/log.h"
#include "lib/nss/wire/cache_format.h"
#include "lib/user/backend.h"
#include "lib/user/context/user_interface.h"
#include "lib/user/linux/text/account_text.h"
#include "lib/user/linux/text/new_account_ids.h"
#include "lib/user/platform/username.h"
#include "lib/utils/config.h"

namespace orvexa::nss::agent {

namespace {

using user::platform::AccountTable;
using user::platform::kDirectoryUserKey;
using user::platform::kGidKey;
using user::platform::kHomeKey;
using user::platform::kShellKey;
using user::platform::LocalAccount;

// The entry's key `key`, when the entry has keys of its own.
const nlohmann::ordered_json* Key(const LocalAccount& a, const char* key) {
  if (!a.extra.is_object()) return nullptr;
  auto it = a.extra.find(key);
  return it == a.extra.end() ? nullptr : &*it;
}

bool IsDirectoryUser(const LocalAccount& a) {
  const auto* mark = Key(a, kDirectoryUserKey);
  return mark != nullptr && mark->is_boolean() && mark->get<bool>();
}

// A gid the entry names: a number above 0 and below the ids that mean
// "none" (4294967294 and 4294967295).
std::optional<std::uint32_t> GidKey(const LocalAccount& a) {
  const auto* gid = Key(a, kGidKey);
  if (gid == nullptr || !gid->is_number_integer()) return std::nullopt;
  const auto v = gid->get<std::int64_t>();
  if (v <= 0 || v >= std::int64_t{std::numeric_limits<std::uint32_t>::max()} - 1) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// A path fit for passwd: absolute, no ':' and no control character.
bool FitsPasswdPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > wire::kMaxStringSize) return false;
  return std::none_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == ':' || u < 0x20 || u == 0x7f;
  });
}

std::string PathKey(const LocalAccount& a, const char* key, std::string fallback) {
  const auto* value = Key(a, key);
  if (value == nullptr || !value->is_string()) return fallback;
  std::string path = value->get<std::string>();
  return FitsPasswdPath(path) ? path : fallback;
}

// Any gid the entry names, usable or not (for the ids that are taken).
std::optional<std::uint32_t> RawGidKey(const LocalAccount& a) {
  const auto* gid = Key(a, kGidKey);
  if (gid == nullptr || !gid->is_number_integer()) return std::nullopt;
  const auto v = gid->get<std::int64_t>();
  if (v < 0 || v > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t IdsGid(const LocalAccount& a) { return GidKey(a).value_or(*a.uid); }

// The supplementary gids of the entry's local groups.
std::vector<std::uint32_t> SupplementaryGids(const AccountTable& table, const LocalAccount& a,
                                             const SystemAccounts& system, std::string_view admin_group) {
  std::vector<std::uint32_t> gids;
  auto add = [&](std::string_view group) {
    auto gid = system.GidOf(group);
    if (gid && std::find(gids.begin(), gids.end(), *gid) == gids.end()) gids.push_back(*gid);
  };
  for (const std::string& g : table.GroupsOf(a)) {
    if (user::platform::SameUsername(g, user::platform::kAdministratorsGroup)) add(admin_group);
    if (user::platform::SameUsername(g, user::platform::kUsersGroup)) add(kUsersGroupName);
  }
  return gids;
}

// Whether the entry may be published at all, given what is published already.
bool Publishable(const LocalAccount& a, const SystemAccounts& system,
                 const std::unordered_set<std::string>& published_names,
                 const std::unordered_set<std::uint32_t>& published_uids) {
  if (!IsDirectoryUser(a) || !a.uid || *a.uid == 0) return false;
  if (!user::linux_accounts::CheckUserName(a.name) || user::IsReservedName(a.name)) return false;
  if (system.HoldsUserName(a.name) || system.HoldsGroupName(a.name) || system.HoldsUid(*a.uid)) return false;
  return !published_names.contains(user::platform::FoldUsername(a.name)) && !published_uids.contains(*a.uid);
}

wire::CachedUser UserOf(const AccountTable& table, const LocalAccount& a, const SystemAccounts& system,
                        std::string_view admin_group) {
  wire::CachedUser u;
  u.name = a.name;
  u.uid = *a.uid;
  u.gid = IdsGid(a);
  u.gecos = user::linux_accounts::CheckFullName(a.full_name) ? a.full_name : "";
  u.home = PathKey(a, kHomeKey, user::linux_accounts::NewAccountHome(a.name));
  u.shell = PathKey(a, kShellKey, kDefaultShell);
  u.expire_days = a.enabled ? -1 : 1;
  u.groups = SupplementaryGids(table, a, system, admin_group);
  return u;
}

void AddTable(const AccountTable& table, const SystemAccounts& system, std::string_view admin_group,
              LocalAccounts& out) {
  std::unordered_set<std::string> published_names;
  std::unordered_set<std::uint32_t> published_uids;
  std::unordered_set<std::string> group_names;
  std::unordered_set<std::uint32_t> group_gids;
  for (const LocalAccount& a : table.accounts) {
    out.table_names.insert(user::platform::FoldUsername(a.name));
    if (a.uid) {
      out.table_uids.insert(*a.uid);
      out.table_gids.insert(*a.uid);
    }
    if (auto gid = RawGidKey(a)) out.table_gids.insert(*gid);
    if (!Publishable(a, system, published_names, published_uids)) continue;
    wire::CachedUser u = UserOf(table, a, system, admin_group);
    published_names.insert(user::platform::FoldUsername(u.name));
    published_uids.insert(u.uid);
    const bool own_group = !system.TakesGid(u.gid) && !system.HoldsGroupName(u.name) &&
                           !group_gids.contains(u.gid) && !group_names.contains(u.name);
    if (own_group) {
      group_gids.insert(u.gid);
      group_names.insert(u.name);
      out.content.groups.push_back(wire::CachedGroup{u.name, u.gid, {}});
    }
    out.content.users.push_back(std::move(u));
  }
}

}  // namespace

const wire::CachedUser* LocalAccounts::FindUser(std::string_view name) const {
  for (const wire::CachedUser& u : content.users) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

bool LocalAccounts::IsTableAccount(std::string_view name) const {
  return table_names.contains(user::platform::FoldUsername(name));
}

LocalAccounts BuildLocalAccounts(const AccountTable* table, const SystemAccounts& system,
                                 std::string_view admin_group) {
  LocalAccounts out;
  if (table != nullptr) AddTable(*table, system, admin_group, out);
  return out;
}

CacheSource::CacheSource(std::shared_ptr<user::platform::AccountStore> table,
                         std::shared_ptr<SystemAccountFiles> system, ConfigReader config)
    : table_(std::move(table)),
      system_(std::move(system)),
      config_(config ? std::move(config) : ConfigReader(utils::GetConfig)) {}

std::string CacheSource::AdminGroup() {
  auto item = config_(user::kConfigAdminGroup);
  std::string problem;
  std::string group = user::kDefaultAdminGroup;
  if (item) {
    std::string_view value = TrimSpace(*item);
    if (!value.empty()) group = std::string(value);
  } else if (!Is(item.error(), ErrNotExist)) {
    problem = item.error().Text();
  }
  std::lock_guard lock(mu_);
  if (problem != last_admin_group_problem_) {
    if (!problem.empty()) {
      log.Error("unable to read the configuration item '{}' ({}); the group '{}' is used",
                user::kConfigAdminGroup, problem, user::kDefaultAdminGroup);
    }
    last_admin_group_problem_ = problem;
  }
  return group;
}

Result<std::shared_ptr<const LocalAccounts>> CacheSource::Build() {
  auto system = system_->Current();
  if (!system) return Fail(system.error());
  if (!table_) return std::make_shared<const LocalAccounts>(BuildLocalAccounts(nullptr, **system, ""));
  auto view = table_->Snapshot();
  if (!view) {
    if (!Is(view.error(), ErrNotExist)) return Fail(view.error());
    return std::make_shared<const LocalAccounts>(BuildLocalAccounts(nullptr, **system, ""));
  }
  return std::make_shared<const LocalAccounts>(BuildLocalAccounts(&(*view)->Table(), **system, AdminGroup()));
}

}  // namespace orvexa::nss::agent
