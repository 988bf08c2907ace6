#include "lib/nss/wire/cache_writer.h"

#include <algorithm>
#include <bit>
#include <unordered_set>

#include "lib/nss/wire/cache_format.h"

namespace orvexa::nss::wire {
namespace {

bool IsValidString(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max && s.find('\0') == std::string_view::npos;
}
bool IsValidName(std::string_view s) { return IsValidString(s, 1, kMaxNameSize); }

// --- Writing ---------------------------------------------------------------

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutString(std::string& out, std::string_view s) {
  Put16(out, static_cast<std::uint16_t>(s.size()));
  out.append(s);
}
void Set32(std::string& out, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Starts a record: its size field, set by EndRecord.
std::size_t BeginRecord(std::string& out) {
  std::size_t at = out.size();
  Put32(out, 0);
  return at;
}
void EndRecord(std::string& out, std::size_t at) { Set32(out, at, static_cast<std::uint32_t>(out.size() - at)); }

void PutUser(std::string& out, const CachedUser& u) {
  std::size_t at = BeginRecord(out);
  Put32(out, u.uid);
  Put32(out, u.gid);
  Put64(out, static_cast<std::uint64_t>(u.expire_days));
  PutString(out, u.name);
  PutString(out, u.gecos);
  PutString(out, u.home);
  PutString(out, u.shell);
  Put16(out, static_cast<std::uint16_t>(u.groups.size()));
  for (std::uint32_t g : u.groups) Put32(out, g);
  EndRecord(out, at);
}
void PutGroup(std::string& out, const CachedGroup& g) {
  std::size_t at = BeginRecord(out);
  Put32(out, g.gid);
  Put32(out, static_cast<std::uint32_t>(g.members.size()));
  PutString(out, g.name);
  for (const std::string& m : g.members) PutString(out, m);
  EndRecord(out, at);
}

// One table entry before placement: the key's hash and the record's offset
// inside its area.
struct Entry {
  std::uint32_t hash;
  std::uint32_t record;
};

// A table with room for twice its entries, filled by linear probing.
std::vector<Entry> BuildTable(const std::vector<Entry>& entries) {
  if (entries.empty()) return {};
  std::size_t buckets = std::bit_ceil(2 * entries.size());
  std::vector<Entry> table(buckets, Entry{0, 0});
  std::size_t mask = buckets - 1;
  for (const Entry& e : entries) {
    std::size_t b = e.hash & mask;
    while (table[b].record != 0) b = (b + 1) & mask;
    table[b] = e;
  }
  return table;
}

// The records of one kind that go into the file, each with the offset inside
// its area, and the area's bytes.
template <typename T>
struct AreaDraft {
  std::string bytes;
  std::vector<std::pair<const T*, std::uint32_t>> records;
};

template <typename T, typename Put>
AreaDraft<T> DraftArea(const std::vector<T>& items, std::size_t& budget, Put&& put) {
  AreaDraft<T> area;
  std::unordered_set<std::string_view> names;
  for (const T& item : items) {
    if (!IsValid(item) || names.contains(item.name)) continue;
    std::size_t before = area.bytes.size();
    put(area.bytes, item);
    std::size_t added = area.bytes.size() - before;
    // Room for the record and its share of the tables (up to two 8-byte
    // buckets in each of up to two tables, doubled by the power-of-two round).
    std::size_t cost = added + 64;
    if (cost > budget) {
      area.bytes.resize(before);
      continue;
    }
    budget -= cost;
    names.insert(item.name);
    area.records.emplace_back(&item, static_cast<std::uint32_t>(before));
  }
  return area;
}

// --- Reading ----------------------------------------------------------------

// Where a record's name bytes start (past its fixed part and the length).
constexpr std::size_t kUserNameAt = kUserFixedSize + 2;
constexpr std::size_t kGroupNameAt = kGroupFixedSize + 2;

std::string ToString(const Bytes& b) { return std::string(b.data, b.size); }

CachedUser ToUser(const UserView& v) {
  CachedUser u;
  u.name = ToString(v.name);
  u.uid = v.uid;
  u.gid = v.gid;
  u.gecos = ToString(v.gecos);
  u.home = ToString(v.home);
  u.shell = ToString(v.shell);
  u.expire_days = v.expire_days;
  u.groups.reserve(v.group_count);
  for (std::uint32_t i = 0; i < v.group_count; ++i) u.groups.push_back(v.Group(i));
  return u;
}

CachedGroup ToGroup(const GroupView& v) {
  CachedGroup g;
  g.name = ToString(v.name);
  g.gid = v.gid;
  const unsigned char* at = v.members;
  Bytes member;
  while (NextMember(v, &at, &member)) g.members.push_back(ToString(member));
  return g;
}

Error Malformed(std::string_view what) { return Wrap(ErrMalformedCache, what); }

// Walks one area record by record; `parse` reads one and keeps it. The area
// must hold exactly the header's count of records, back to back.
template <typename Parse>
Result<std::vector<std::uint32_t>> WalkArea(CacheView& view, Area area, std::string_view what, Parse&& parse) {
  std::vector<std::uint32_t> starts;
  bool whole = view.ForEachRecord(area, [&](std::uint32_t at, const unsigned char* record, std::size_t size) {
    starts.push_back(at);
    return starts.size() <= view.Count(area) && parse(record, size);
  });
  if (!whole) return Fail(Malformed(fmt::format("{} record {} unreadable", what, starts.size() - 1)));
  if (starts.size() != view.Count(area)) return Fail(Malformed(fmt::format("{} area and count differ", what)));
  return starts;
}

// Every filled bucket of `table` names the start of a record of its area,
// under that record's hash, and no record twice.
template <typename HashOf>
Result<void> CheckBuckets(CacheView& view, Table table, const std::vector<std::uint32_t>& starts,
                          std::string_view what, HashOf&& hash_of) {
  std::unordered_set<std::uint32_t> seen;
  bool ok = view.ForEachBucket(table, [&](std::uint32_t hash, std::uint32_t record) {
    auto it = std::lower_bound(starts.begin(), starts.end(), record);
    if (it == starts.end() || *it != record || !seen.insert(record).second) return false;
    return hash_of(static_cast<std::size_t>(it - starts.begin())) == hash;
  });
  if (!ok) return Fail(Malformed(fmt::format("{} table names a record wrongly", what)));
  return Ok();
}

}  // namespace

bool IsValid(const CachedUser& u) {
  return IsValidName(u.name) && IsValidString(u.gecos, 0, kMaxStringSize) &&
         IsValidString(u.home, 0, kMaxStringSize) && IsValidString(u.shell, 0, kMaxStringSize) &&
         u.groups.size() <= kMaxUserGroups;
}

bool IsValid(const CachedGroup& g) {
  std::size_t size = kGroupFixedSize + 2 + g.name.size();
  for (const std::string& m : g.members) size += 2 + m.size();
  return IsValidName(g.name) && g.members.size() <= kMaxGroupMembers && size <= kMaxRecordSize &&
         std::all_of(g.members.begin(), g.members.end(), [](const std::string& m) { return IsValidName(m); });
}

std::string EncodeCache(const CacheContent& content) {
  std::size_t budget = kMaxCacheSize - kHeaderSize;
  AreaDraft<CachedUser> users = DraftArea(content.users, budget, PutUser);
  AreaDraft<CachedGroup> groups = DraftArea(content.groups, budget, PutGroup);

  std::uint32_t users_at = kHeaderSize;
  std::uint32_t groups_at = users_at + static_cast<std::uint32_t>(users.bytes.size());

  // The keys of each table; the first record with an id holds its bucket.
  std::vector<Entry> keys[kTableCount];
  std::unordered_set<std::uint32_t> uids, gids;
  for (const auto& [u, at] : users.records) {
    keys[static_cast<std::size_t>(Table::kUserByName)].push_back({HashName(u->name.data(), u->name.size()), users_at + at});
    if (uids.insert(u->uid).second) {
      keys[static_cast<std::size_t>(Table::kUserByUid)].push_back({HashId(u->uid), users_at + at});
    }
  }
  for (const auto& [g, at] : groups.records) {
    keys[static_cast<std::size_t>(Table::kGroupByName)].push_back({HashName(g->name.data(), g->name.size()), groups_at + at});
    if (gids.insert(g->gid).second) {
      keys[static_cast<std::size_t>(Table::kGroupByGid)].push_back({HashId(g->gid), groups_at + at});
    }
  }

  std::string out;
  out.append(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
  Put32(out, kFormatVersion);
  Put32(out, kHeaderSize);
  Put64(out, 0);  // the file size, set below
  Put32(out, static_cast<std::uint32_t>(users.records.size()));
  Put32(out, static_cast<std::uint32_t>(groups.records.size()));
  Put32(out, users_at);
  Put32(out, static_cast<std::uint32_t>(users.bytes.size()));
  Put32(out, groups_at);
  Put32(out, static_cast<std::uint32_t>(groups.bytes.size()));
  std::size_t table_fields = out.size();
  out.resize(kHeaderSize, '\0');
  out += users.bytes;
  out += groups.bytes;
  for (std::size_t t = 0; t < kTableCount; ++t) {
    std::vector<Entry> table = BuildTable(keys[t]);
    Set32(out, table_fields + 8 * t, static_cast<std::uint32_t>(out.size()));
    Set32(out, table_fields + 8 * t + 4, static_cast<std::uint32_t>(table.size()));
    for (const Entry& e : table) {
      Put32(out, e.hash);
      Put32(out, e.record);
    }
  }
  std::uint64_t size = out.size();
  for (std::size_t i = 0; i < 8; ++i) out[16 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return out;
}

Result<CacheContent> DecodeCache(std::string_view bytes) {
  CacheView view;
  if (!view.Open(bytes.data(), bytes.size())) return Fail(Malformed("bad header"));
  CacheContent content;
  Result<std::vector<std::uint32_t>> user_starts = WalkArea(view, Area::kUsers, "user", [&](const unsigned char* r, std::size_t n) {
    UserView v;
    if (!ParseUser(r, n, &v)) return false;
    content.users.push_back(ToUser(v));
    return true;
  });
  if (!user_starts) return Fail(user_starts.error());
  Result<std::vector<std::uint32_t>> group_starts = WalkArea(view, Area::kGroups, "group", [&](const unsigned char* r, std::size_t n) {
    GroupView v;
    if (!ParseGroup(r, n, &v)) return false;
    content.groups.push_back(ToGroup(v));
    return true;
  });
  if (!group_starts) return Fail(group_starts.error());

  auto name_hash = [](const std::string& n) { return HashName(n.data(), n.size()); };
  for (Result<void> r : {
           CheckBuckets(view, Table::kUserByName, *user_starts, "user name",
                        [&](std::size_t i) { return name_hash(content.users[i].name); }),
           CheckBuckets(view, Table::kUserByUid, *user_starts, "uid",
                        [&](std::size_t i) { return HashId(content.users[i].uid); }),
           CheckBuckets(view, Table::kGroupByName, *group_starts, "group name",
                        [&](std::size_t i) { return name_hash(content.groups[i].name); }),
           CheckBuckets(view, Table::kGroupByGid, *group_starts, "gid",
                        [&](std::size_t i) { return HashId(content.groups[i].gid); }),
       }) {
    if (!r) return Fail(r.error());
  }

  // Every record is found by each of its keys: by name, itself; by id, the
  // first record with that id.
  for (std::size_t i = 0; i < content.users.size(); ++i) {
    const CachedUser& u = content.users[i];
    UserView by_name, by_uid;
    if (!view.FindUserByName(u.name.data(), u.name.size(), &by_name) ||
        by_name.name.data - bytes.data() != static_cast<std::ptrdiff_t>((*user_starts)[i] + kUserNameAt) ||
        !view.FindUserByUid(u.uid, &by_uid)) {
      return Fail(Malformed(fmt::format("user record {} not reachable", i)));
    }
  }
  for (std::size_t i = 0; i < content.groups.size(); ++i) {
    const CachedGroup& g = content.groups[i];
    GroupView by_name, by_gid;
    if (!view.FindGroupByName(g.name.data(), g.name.size(), &by_name) ||
        by_name.name.data - bytes.data() != static_cast<std::ptrdiff_t>((*group_starts)[i] + kGroupNameAt) ||
        !view.FindGroupByGid(g.gid, &by_gid)) {
      return Fail(Malformed(fmt::format("group record {} not reachable", i)));
    }
  }
  return content;
}

std::string EncodeLookupRequest(std::string_view name) {
  unsigned char buf[kRequestHeaderSize + kMaxNameSize];
  if (name.size() > kMaxNameSize) return {};
  std::size_t n = WriteRequest(name.data(), name.size(), buf);
  return std::string(reinterpret_cast<const char*>(buf), n);
}

std::optional<std::size_t> LookupRequestSize(std::string_view prefix) {
  if (prefix.size() < kRequestHeaderSize) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(prefix.data());
  std::size_t len = detail::Load16(p + 2);
  if (p[0] != kLookupVersion || p[1] != kLookupKindPasswdByName || len == 0 || len > kMaxNameSize) {
    return kRequestHeaderSize;
  }
  return kRequestHeaderSize + len;
}

Result<std::string> DecodeLookupRequest(std::string_view bytes) {
  std::optional<std::size_t> need = LookupRequestSize(bytes);
  if (!need || *need != bytes.size() || bytes.size() == kRequestHeaderSize) {
    return Fail(Wrap(ErrMalformedLookup, "bad request"));
  }
  std::string name(bytes.substr(kRequestHeaderSize));
  if (!IsValidName(name)) return Fail(Wrap(ErrMalformedLookup, "bad request"));
  return name;
}

std::string EncodeLookupAnswer(const std::optional<CachedUser>& user) {
  std::string out;
  out.push_back(static_cast<char>(kLookupVersion));
  bool known = user.has_value() && IsValid(*user);
  out.push_back(static_cast<char>(known ? kAnswerUser : kAnswerUnknown));
  Put16(out, 0);
  Put32(out, 0);
  if (known) {
    PutUser(out, *user);
    Set32(out, 4, static_cast<std::uint32_t>(out.size() - kAnswerHeaderSize));
  }
  return out;
}

Result<std::optional<CachedUser>> DecodeLookupAnswer(std::string_view bytes) {
  UserView v;
  switch (ParseAnswer(bytes.data(), bytes.size(), &v)) {
    case AnswerStatus::kUnknown:
      return std::optional<CachedUser>();
    case AnswerStatus::kUser:
      return std::optional<CachedUser>(ToUser(v));
    case AnswerStatus::kInvalid:
      break;
  }
  return Fail(Wrap(ErrMalformedLookup, "bad answer"));
}

}  // namespace orvexa::nss::wire
