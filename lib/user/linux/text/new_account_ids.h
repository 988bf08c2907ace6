// The uid and gid that a directory user's new account gets: the directory's
// own numbers when the machine can use them, else a number of the data
// folder's item "uid_range" found from the user's id, the same on every
// machine that has it free. Pure: what the machine holds comes in as
// questions, so that the rules are tested from tables.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/user/linux/text/account_text.h"

namespace orvexa::user::linux_accounts {

inline constexpr const char* kConfigUidRange = "uid_range";
inline constexpr const char* kDefaultUidRange = "200000-2000199999";

// Inclusive bounds of the numbers that new accounts draw from.
struct IdRange {
  std::uint32_t first = 200000;
  std::uint32_t last = 2000199999;
  std::uint64_t Size() const { return std::uint64_t{last} - first + 1; }
  bool Holds(std::uint32_t id) const { return id >= first && id <= last; }
};

// "FIRST-LAST" in decimal, FIRST at least 1000 and not above LAST, LAST below
// 4294967294 (the numbers that mean "none"). Fails with "the uid range '…' is
// not FIRST-LAST (…why…)".
[[nodiscard]] Result<IdRange> ParseIdRange(std::string_view text);

struct NewAccountIds {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const NewAccountIds&, const NewAccountIds&) = default;
};

// What the machine holds: whether any account has that uid, whether any group
// has that gid.
struct TakenIds {
  std::function<bool(std::uint32_t uid)> uid;
  std::function<bool(std::uint32_t gid)> gid;
};

// The ids of a new account for the directory user `user_id` whose record
// carries `directory_uid` and `directory_gid` (0: none):
//  - the directory's uid when it is usable: a uid of regular accounts here,
//    that is within `regular` or within `range` (never 0, never a system
//    uid below UID_MIN, never one above UID_MAX outside the range, never
//    nobody's 65534), and no account's; then the directory's gid when it is
//    usable the same way (a gid no group holds), else the uid as gid when no
//    group holds it;
//  - otherwise first + (a hash of `user_id`) mod the range's size, or the
//    next number after it (wrapping within the range) that is neither an
//    account's uid nor a group's gid; the gid is that same number.
// Fails with ErrNoFreeId when the whole range is taken.
inline const Error ErrNoFreeId = Error::Named("no free id in the uid range");
[[nodiscard]] Result<NewAccountIds> ChooseNewAccountIds(std::string_view user_id, std::int64_t directory_uid,
                                                      std::int64_t directory_gid, const UidRange& regular,
                                                      const IdRange& range, const TakenIds& taken);

// The hash that places a user id in the range (FNV-1a, 64 bits).
std::uint64_t IdHash(std::string_view user_id);

// A run of ids that /etc/subuid or /etc/subgid gives a user for its user
// namespaces: no account may have one of them, or that user could act as it.
struct IdSpan {
  std::uint32_t first = 0;
  std::uint64_t count = 0;
  bool Holds(std::uint32_t id) const { return id >= first && id - first < count; }
};
// The runs of a subuid or subgid text ("name:first:count" lines); a line that
// is not one is skipped, as the tools skip it.
std::vector<IdSpan> ParseSubordinateIds(std::string_view text);

// The home folder of an account made for the directory user `name`.
std::string NewAccountHome(std::string_view name);

}  // namespace orvexa::user::linux_accounts
