// What the machine says about the ids of a directory user's new account:
// login.defs' range of regular users and the ids that accounts and groups
// hold already (the questions of ChooseNewAccountIds, new_account_ids.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lib/base/error.h"
#include "lib/user/context/user_interface.h"
#include "lib/user/linux/text/account_text.h"
#include "lib/user/linux/text/new_account_ids.h"

namespace orvexa::user {

// UID_MIN and UID_MAX of `etc_dir`/login.defs; their defaults when the file
// is missing or unreadable, as the account tools take them.
linux_accounts::UidRange RegularUidRange(const std::string& etc_dir = "/etc");

// The ids taken now: every uid and primary gid of `etc_dir`/passwd, every
// gid of `etc_dir`/group, the runs of subuid and subgid (a user's user
// namespaces act as those ids), and, when `accounts` is the account table, each table
// entry's uid (as a uid and as the gid of its private group) and its "gid".
// Read once: the answers are of that moment. An unreadable file is an error.
[[nodiscard]] Result<linux_accounts::TakenIds> TakenAccountIds(UserInterface& accounts,
                                                             const std::string& etc_dir = "/etc");
// The same of the files alone (passwd, group, subuid, subgid), with the ids
// of `also` (the table's entries as the caller holds them) added.
struct ExtraIds {
  std::function<bool(std::uint32_t uid)> uid;
  std::function<bool(std::uint32_t gid)> gid;
};
[[nodiscard]] Result<linux_accounts::TakenIds> TakenFileIds(ExtraIds also, const std::string& etc_dir = "/etc");

// The data folder's item uid_range: the range new accounts of directory
// users draw from. kDefaultUidRange when the item is missing, and also when
// it cannot be read or holds no range, with the reason in `problem` (to log):
// the look-ups that serve ids before a first sign-in and the account made
// then must agree, so neither refuses what the other takes.
linux_accounts::IdRange ConfiguredIdRange(std::string* problem = nullptr);
// The same from the item as read (`item`: its text, or why it could not be
// read), for readers of their own.
linux_accounts::IdRange IdRangeFromItem(const Result<std::string>& item, std::string* problem = nullptr);

// Whether `name` is, in any letter case, the name of an account of
// `etc_dir`/passwd or of a group of `etc_dir`/group. Such a name is never
// made for a directory user: programs that compare names without regard to
// case (sudo does by default) would take "rOOT" for root and a private
// group "sUDO" for the administrators. An unreadable file is an error.
[[nodiscard]] Result<bool> NameClashes(const std::string& name, const std::string& etc_dir = "/etc");

}  // namespace orvexa::user
