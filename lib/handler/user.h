// User synchronization: keeps the local accounts of directory users and the
// verifier and random key stores in line with the directory.
//
// SyncUser looks at the PC: it prunes stored users whose local account is
// gone and then asks the server about every stored user and every other
// local account (remote mode), or re-applies the stored records to the
// accounts (local mode). The User handler applies the server's "user"
// answers and then completes the sign-ins that wait for those users.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/activity/activity.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/db/stores.h"
#include "lib/login_manager/login_manager.h"
#include "lib/protocol/messages.h"
#include "lib/user/context/user_ctx.h"
#include "lib/user/managed/managed_accounts.h"
#include "lib/user/user.h"
#include "lib/websocket/conversation.h"

namespace orvexa::handler {

using user::context::UserCtx;

// What one SyncUser run leaves for the next: the filtered local account
// names it saw. Runs sharing one state take turns (`mu` is held for a whole
// run, so that runs from the connection, message and periodic threads
// neither interleave their store changes nor race on the names).
struct SyncState {
  std::mutex mu;
  std::vector<std::string> lastLocalUsernames;  // guarded by mu
};

// The process's synchronization state.
SyncState& ProcessSyncState();

// How many users of one answer share a transaction of each store and a
// replacement of the account table: the rows of a chunk are committed
// before the account changes of its users.
inline constexpr std::size_t kAnswerChunkSize = 10000;
// How long a rename waits, off the message thread, for the processes of a
// user who was signed out to end.
inline constexpr Duration kRenameWait = std::chrono::seconds(30);

// What the user handlers reach outside themselves. The defaults are the
// process's stores, account layer, login manager, activity log, conversation,
// synchronization state and managed accounts; each must outlive the handler
// it is given to.
struct Deps {
  db::verifierDb& verifiers = db::VerifierDb();
  db::randomDb& randoms = db::RandomDb();
  user::UserInterface& accounts = *user::Instance();
  login_manager::ILoginManager& logins = login_manager::LoginManager();
  activity::Recorder& activities = activity::ProcessRecorder();
  // The conversation requests are sent through and that is closed.
  websocket::conversation& conv = websocket::Conversation();
  SyncState& sync = ProcessSyncState();
  // The local accounts kept for directory users (over the same account layer).
  user::managed::ManagedAccounts& managed = *user::managed::Instance();
  // Cancelled when the agent stops: an answer stops between two users.
  Context stop = Context::Background();
  std::size_t chunk_size = kAnswerChunkSize;
  Duration rename_wait = kRenameWait;
};

class RenameWorker;

// The pattern and the limit of the names a conflicting account is moved to
// when a directory user is renamed to its name.
inline constexpr const char* kRenameConflictPattern = "%s-%d";
inline constexpr int kRenameMaxConflict = 999;

// Brings the stores in line with the local accounts and then asks the server
// about the users (locally false) or applies the stored records to the
// accounts (locally true; a local account not seen by the previous run
// switches to remote mode). Runs one at a time per synchronization state: a
// run that overlaps another waits for it.
Result<void> SyncUser(bool locally, const Deps& deps = {});

// "user": the server's answer about users. A rename that must wait for the
// user's processes to end waits on a thread of the handler's own, which the
// handler's end stops (the rename stays pending then).
class User final : public websocket::UserAnswerHandler {
 public:
  explicit User(Deps deps = {});
  ~User() override;
  void Handle(const std::string& data) override;
  // The answer as the conversation parsed it.
  void HandleUsers(protocol::UserInfos infos) override;

  // Waits until the renames handed to the thread are done (tests).
  void WaitForRenames();

 private:
  RenameWorker& Renames();

  Deps deps_;
  std::unique_ptr<RenameWorker> renames_;  // made at the first rename that waits
};

// Writes one directory user into the random key store. When `pwDirty` is
// false, a stored row's password mark is carried over.
Result<void> insertToRandomDb(const protocol::UserInfo& info, bool pwDirty,
                              db::randomDb& randoms = db::RandomDb());
// Writes one directory user into the verifier store (replacing its row).
Result<void> insertToVerifierDb(const protocol::UserInfo& info,
                                db::verifierDb& verifiers = db::VerifierDb());
// The record of a directory user object, field by field.
UserCtx prepareCtxFromUserInfo(const protocol::UserInfo& info);
// Whether some name of `list` is the same account name as `target`.
bool exists(const std::string& target, const std::vector<std::string>& list,
            user::UserInterface& accounts = *user::Instance());

// Whether `name` is one of the accounts the synchronization never touches
// ("guest" and the service account).
bool isExcludedName(const std::string& name, user::UserInterface& accounts = *user::Instance());

}  // namespace orvexa::handler
