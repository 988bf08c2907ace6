// What the machine says about the ids of a directory user's new account:
// login.defs' range of regular users and the ids that accounts and groups
// hold already (the questions of ChooseNewAccountIds, new_account_ids.h).
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/user/context/user_interface.h"
#include "lib/user/linux/text/account_text.h"
#include "lib/user/linux/text/new_account_ids.h"

namespace orvexa::user {

// UID_MIN and UID_MAX of `etc_dir`/login.defs; their defaults when the file
// is missing or unreadable, as the account tools take them.
linux_accounts::UidRange RegularUidRange(const std::string& etc_dir = "/etc");

// The ids taken now: every uid and primary gid of `etc_dir`/passwd and
// every gid of `etc_dir`/group, and, when `accounts` is the account table, each table
// entry's uid (as a uid and as the gid of its private group) and its "gid".
// Read once: the answers are of that moment. An unreadable file is an error.
[[nodiscard]] Result<linux_accounts::TakenIds> TakenAccountIds(UserInterface& accounts,
                                                             const std::string& etc_dir = "/etc");

// Whether `etc_dir`/passwd has an account of exactly that name. With the
// account table, such a name is the machine's own account and never one the
// agent makes for a directory user. An unreadable file is an error.
[[nodiscard]] Result<bool> PasswdHoldsName(const std::string& name, const std::string& etc_dir = "/etc");

}  // namespace orvexa::user
