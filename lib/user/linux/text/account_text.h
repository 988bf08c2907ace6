// The texts of the machine's account database that the system backend
// checks and builds before it runs a tool: user names, the GECOS field that
// holds the full name, and the uid range of regular users in login.defs.
// Pure functions, so that the rules are tested from tables.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace orvexa::user::linux_accounts {

// Whether the system can hold `name` as a user name. Debian's useradd rules
// (1 to 32 bytes; no ':', ',' or white space; not starting with '-', '+' or
// '~'), and besides: valid UTF-8 without control characters, no '/', not "."
// or "..", not all digits (which reads as a uid). Fails with "the name '…'
// cannot be a user name on this system (…why…)".
[[nodiscard]] Result<void> CheckUserName(std::string_view name);

// Whether `full_name` fits the first field of GECOS: no ':', ',', '=' or line
// ends (nor NUL). Fails with "the full name '…' cannot be stored in the
// account database (it holds …)", whose cause is ErrUnfitFullName.
inline const Error ErrUnfitFullName = Error::Named("the full name does not fit the account database");
[[nodiscard]] Result<void> CheckFullName(std::string_view full_name);

// The full name: GECOS up to its first ','.
std::string FullNameOf(std::string_view gecos);
// GECOS with its first field replaced by `full_name`; the other fields kept.
std::string WithFullName(std::string_view gecos, std::string_view full_name);

// The uids of regular users.
struct UidRange {
  uid_t min = 1000;
  uid_t max = 60000;
  bool Holds(uid_t uid) const { return uid >= min && uid <= max; }
};

// UID_MIN and UID_MAX of a login.defs text; each missing or unreadable one
// keeps its default (1000 and 60000). Numbers as the account tools read
// them: decimal, 0x hexadecimal or 0 octal.
UidRange ParseUidRange(std::string_view login_defs);

}  // namespace orvexa::user::linux_accounts
