/*
 * Formats a user record as one braced line, passing the secret fields through Mask first.
 */
#include "lib/user/context/user_ctx.h"

namespace orvexa::user::context {

namespace {

// An unset secret stays empty, so the text still tells set from unset, while the fixed stars hide
// the length.
std::string_view Mask(const std::string& secret) { return secret.empty() ? "" : "***"; }

}  // namespace

std::string Describe(const UserCtx& u) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {}}}", u.UserID, u.Username,
                     u.DisplayName, u.HashType, Mask(u.HashMeta), Mask(u.SrpVerifier),
                     Mask(u.SrpSalt), u.UserStatus, u.UID, u.GID, Mask(u.TOTPKey), u.Privilege,
                     u.Version);
}

}  // namespace orvexa::user::context
