#include "lib/user/linux/text/new_account_ids.h"

#include <charconv>
#include <limits>

namespace orvexa::user::linux_accounts {

namespace {

constexpr std::uint32_t kNobody = 65534;
// (uid_t)-1 and (uid_t)-2 mean "no id" to the system calls and the tools.
constexpr std::uint64_t kFirstReserved = 4294967294ull;

Result<std::uint64_t> Decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 10) return Fail("not a decimal number");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return Fail("not a decimal number");
  return value;
}

bool Usable(std::int64_t id, const UidRange& regular, const IdRange& range) {
  if (id <= 0 || id >= static_cast<std::int64_t>(kFirstReserved) || id == kNobody) return false;
  const auto n = static_cast<std::uint32_t>(id);
  return regular.Holds(n) || range.Holds(n);
}

}  // namespace

Result<IdRange> ParseIdRange(std::string_view text) {
  auto bad = [text](std::string_view why) {
    return Fail(Errorf("the uid range '{}' is not FIRST-LAST ({})", text, why));
  };
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return bad("no '-'");
  auto first = Decimal(text.substr(0, dash));
  auto last = Decimal(text.substr(dash + 1));
  if (!first || !last) return bad("the bounds are decimal numbers");
  if (*first < 1000) return bad("the first id is below 1000");
  if (*last >= kFirstReserved) return bad("the last id is 4294967294 or above");
  if (*first > *last) return bad("the first id is above the last");
  return IdRange{static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(*last)};
}

std::uint64_t IdHash(std::string_view user_id) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : user_id) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

Result<NewAccountIds> ChooseNewAccountIds(std::string_view user_id, std::int64_t directory_uid,
                                          std::int64_t directory_gid, const UidRange& regular,
                                          const IdRange& range, const TakenIds& taken) {
  if (Usable(directory_uid, regular, range) && !taken.uid(static_cast<std::uint32_t>(directory_uid))) {
    NewAccountIds ids;
    ids.uid = static_cast<std::uint32_t>(directory_uid);
    if (Usable(directory_gid, regular, range) && !taken.gid(static_cast<std::uint32_t>(directory_gid))) {
      ids.gid = static_cast<std::uint32_t>(directory_gid);
      return ids;
    }
    if (!taken.gid(ids.uid)) {
      ids.gid = ids.uid;
      return ids;
    }
    // The uid's own number is another group's: the gid comes from the range.
    for (std::uint64_t step = 0, start = IdHash(user_id) % range.Size(); step < range.Size(); ++step) {
      auto gid = static_cast<std::uint32_t>(range.first + (start + step) % range.Size());
      if (!taken.gid(gid) && gid != kNobody) {
        ids.gid = gid;
        return ids;
      }
    }
    return Fail(ErrNoFreeId);
  }
  const std::uint64_t start = IdHash(user_id) % range.Size();
  for (std::uint64_t step = 0; step < range.Size(); ++step) {
    auto id = static_cast<std::uint32_t>(range.first + (start + step) % range.Size());
    if (id == kNobody || taken.uid(id) || taken.gid(id)) continue;
    return NewAccountIds{id, id};
  }
  return Fail(ErrNoFreeId);
}

std::vector<IdSpan> ParseSubordinateIds(std::string_view text) {
  std::vector<IdSpan> spans;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::size_t a = line.find(':');
    std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos || line.find(':', b + 1) != std::string_view::npos) continue;
    auto first = Decimal(line.substr(a + 1, b - a - 1));
    auto count = Decimal(line.substr(b + 1));
    if (!first || !count || *first >= kFirstReserved || *count == 0) continue;
    spans.push_back(IdSpan{static_cast<std::uint32_t>(*first), *count});
  }
  return spans;
}

std::string NewAccountHome(std::string_view name) { return "/home/" + std::string(name); }

}  // namespace orvexa::user::linux_accounts
