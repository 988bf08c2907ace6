// The account steps of applying one directory user, shared by the answer
// handler and the rename worker (this package's own).
#pragma once

#include <string>

#include "lib/activity/activity.h"
#include "lib/db/verifier_db.h"
#include "lib/handler/user.h"
#include "lib/protocol/messages.h"

namespace orvexa::handler::detail {

// Success, or the sign-out found nothing to sign out.
bool LogoutOk(const Result<void>& r);

// Renames the account of a pending rename now (its user is signed out and
// nothing of it runs), records it and clears the pending rename. False when
// the rename failed: it stays pending.
bool RenameNow(const db::PendingRename& rename, const Deps& deps, activity::Recorder& activities);

// The steps after the stores and the rename: the account `account_name`
// (the record's name, or its old one while a rename waits), when there is
// one, gets the record's full name, privilege and enabled state (signed out
// first when the privilege is lowered).
void ApplyAccountSettings(const UserCtx& record, const std::string& account_name, const Deps& deps,
                          activity::Recorder& activities);

}  // namespace orvexa::handler::detail
