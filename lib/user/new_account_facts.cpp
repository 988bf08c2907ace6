#include "lib/user/new_account_facts.h"

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "lib/user/linux/account_files.h"
#include "lib/user/platform/account_table.h"
#include "lib/user/platform/user_platform.h"
#include "lib/base/text.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"

namespace orvexa::user {

namespace {

using IdSet = std::unordered_set<std::uint32_t>;

// The table entries' uids and the gids of their groups.
Result<void> AddTableIds(platform::AccountLayer& table, IdSet& uids, IdSet& gids) {
  auto view = table.Store().Snapshot();
  if (!view) return Fail(view.error());
  for (const platform::LocalAccount& a : (*view)->Table().accounts) {
    if (!a.uid) continue;
    uids.insert(*a.uid);
    gids.insert(*a.uid);
    if (!a.extra.is_object()) continue;
    auto gid = a.extra.find(platform::kGidKey);
    if (gid != a.extra.end() && gid->is_number_integer() && *gid >= 0 && *gid <= UINT32_MAX) {
      gids.insert(gid->get<std::uint32_t>());
    }
  }
  return Ok();
}

// The runs of a subuid or subgid file; none when there is no such file.
Result<std::vector<linux_accounts::IdSpan>> SubordinateIds(const std::string& path) {
  auto text = utils::ReadFileToBytes(path);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::vector<linux_accounts::IdSpan>{};
    return Fail(text.error());
  }
  return linux_accounts::ParseSubordinateIds(*text);
}

bool InSpans(const std::vector<linux_accounts::IdSpan>& spans, std::uint32_t id) {
  for (const linux_accounts::IdSpan& span : spans) {
    if (span.Holds(id)) return true;
  }
  return false;
}

}  // namespace

linux_accounts::UidRange RegularUidRange(const std::string& etc_dir) {
  auto text = utils::ReadFileToBytes(etc_dir + "/login.defs");
  return text ? linux_accounts::ParseUidRange(*text) : linux_accounts::UidRange{};
}

Result<linux_accounts::TakenIds> TakenFileIds(ExtraIds also, const std::string& etc_dir) {
  auto uids = std::make_shared<IdSet>();
  auto gids = std::make_shared<IdSet>();
  auto users = linux_accounts::ReadPasswd(etc_dir + "/passwd");
  if (!users) return Fail(users.error());
  for (const linux_accounts::PasswdEntry& u : *users) {
    uids->insert(u.uid);
    gids->insert(u.gid);  // a primary group that group does not list is taken all the same
  }
  auto groups = linux_accounts::ReadGroups(etc_dir + "/group");
  if (!groups) return Fail(groups.error());
  for (const linux_accounts::GroupEntry& g : *groups) gids->insert(g.gid);
  auto sub_uids = SubordinateIds(etc_dir + "/subuid");
  if (!sub_uids) return Fail(sub_uids.error());
  auto sub_gids = SubordinateIds(etc_dir + "/subgid");
  if (!sub_gids) return Fail(sub_gids.error());
  return linux_accounts::TakenIds{
      .uid = [uids, spans = std::move(*sub_uids), extra = std::move(also.uid)](std::uint32_t uid) {
        return uids->contains(uid) || InSpans(spans, uid) || (extra && extra(uid));
      },
      .gid = [gids, spans = std::move(*sub_gids), extra = std::move(also.gid)](std::uint32_t gid) {
        return gids->contains(gid) || InSpans(spans, gid) || (extra && extra(gid));
      },
  };
}

Result<linux_accounts::TakenIds> TakenAccountIds(UserInterface& accounts, const std::string& etc_dir) {
  auto uids = std::make_shared<IdSet>();
  auto gids = std::make_shared<IdSet>();
  if (auto* table = dynamic_cast<platform::AccountLayer*>(&accounts); table != nullptr) {
    if (auto r = AddTableIds(*table, *uids, *gids); !r) return Fail(r.error());
  }
  return TakenFileIds(ExtraIds{[uids](std::uint32_t uid) { return uids->contains(uid); },
                               [gids](std::uint32_t gid) { return gids->contains(gid); }},
                      etc_dir);
}

linux_accounts::IdRange IdRangeFromItem(const Result<std::string>& item, std::string* problem) {
  using linux_accounts::kConfigUidRange;
  using linux_accounts::kDefaultUidRange;
  const linux_accounts::IdRange fallback = *linux_accounts::ParseIdRange(kDefaultUidRange);
  if (!item) {
    if (!Is(item.error(), ErrNotExist) && problem != nullptr) {
      *problem = fmt::format("unable to read the configuration item '{}' ({}); the range {} is used",
                             kConfigUidRange, item.error(), kDefaultUidRange);
    }
    return fallback;
  }
  auto parsed = linux_accounts::ParseIdRange(TrimSpace(*item));
  if (!parsed) {
    if (problem != nullptr) *problem = fmt::format("{}; the range {} is used", parsed.error(), kDefaultUidRange);
    return fallback;
  }
  return *parsed;
}

linux_accounts::IdRange ConfiguredIdRange(std::string* problem) {
  return IdRangeFromItem(utils::GetConfig(linux_accounts::kConfigUidRange), problem);
}

Result<bool> NameClashes(const std::string& name, const std::string& etc_dir) {
  auto users = linux_accounts::ReadPasswd(etc_dir + "/passwd");
  if (!users) return Fail(users.error());
  for (const linux_accounts::PasswdEntry& u : *users) {
    if (EqualFold(u.name, name)) return true;
  }
  auto groups = linux_accounts::ReadGroups(etc_dir + "/group");
  if (!groups) return Fail(groups.error());
  for (const linux_accounts::GroupEntry& g : *groups) {
    if (EqualFold(g.name, name)) return true;
  }
  return false;
}

}  // namespace orvexa::user
