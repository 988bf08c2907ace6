// User synchronization: keeps the local accounts of directory users and the
// verifier and random key stores in line with the directory.
//
// SyncUser looks at the PC: it prunes stored users whose local account is
// gone and then asks the server about every stored user and every other
// local account (remote mode), or re-applies the stored records to the
// accounts (local mode). The User handler applies the server's "user"
// answers and then completes the sign-ins that wait for those users.
#pragma once

#include <string>
#include <vector>

#include "lib/protocol/messages.h"
#include "lib/user/context/user_ctx.h"
#include "lib/base/error.h"
#include "lib/websocket/conversation.h"

namespace orvexa::handler {

using user::context::UserCtx;

// The pattern and the limit of the names a conflicting account is moved to
// when a directory user is renamed to its name.
inline constexpr const char* kRenameConflictPattern = "%s-%d";
inline constexpr int kRenameMaxConflict = 999;

// Brings the stores in line with the local accounts and then asks the server
// about the users (locally false) or applies the stored records to the
// accounts (locally true; a local account not seen by the previous run
// switches to remote mode). Runs one at a time: a run that overlaps another
// waits for it. `conv` null: the process's conversation.
Result<void> SyncUser(bool locally, websocket::conversation* conv = nullptr);

// "user": the server's answer about users.
class User final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const std::string& data) override;
};

// Writes one directory user into the random key store. When `pwDirty` is
// false, a stored row's password mark is carried over.
Result<void> insertToRandomDb(const protocol::UserInfo& info, bool pwDirty);
// Writes one directory user into the verifier store (replacing its row).
Result<void> insertToVerifierDb(const protocol::UserInfo& info);
// The record of a directory user object, field by field.
UserCtx prepareCtxFromUserInfo(const protocol::UserInfo& info);
// Whether some name of `list` is the same account name as `target`.
bool exists(const std::string& target, const std::vector<std::string>& list);

// Whether `name` is one of the accounts the synchronization never touches
// ("guest" and the service account).
bool isExcludedName(const std::string& name);

// Test hook: forgets the local account names seen by the previous SyncUser.
void ResetLastLocalUsernamesForTest();

}  // namespace orvexa::handler
