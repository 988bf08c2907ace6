// The verifier store: one row per directory user allowed on this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/crypto/protector.h"
#include "lib/db/base_db.h"
#include "lib/user/context/user_ctx.h"
#include "lib/base/error.h"

namespace orvexa::db {

using user::context::UserCtx;

inline constexpr const char* kVerifierDbFile = "data/verifier.db";
inline constexpr const char* kVerifierTable = "user_table";
inline constexpr const char* kPendingRenameTable = "pending_rename";
// The last accepted one-time code step per user id, apart from user_table.
inline constexpr const char* kCodeStepTable = "code_step";

// A directory user whose local account still has its old name: the rename
// waits until the account can be renamed (nothing of the user runs).
struct PendingRename {
  std::string UserID;
  std::string OldName;  // the local account's name now
  std::string NewName;  // the directory's name

  friend bool operator==(const PendingRename&, const PendingRename&) = default;
};

// What one step of a synchronization writes to the verifier store, in one
// transaction, in this order: rows deleted (with their pending renames and
// last accepted code steps), rows replaced, pending renames set, pending
// renames cleared.
struct VerifierChanges {
  std::vector<std::string> deletes;  // user ids
  std::vector<UserCtx> upserts;
  std::vector<PendingRename> renames;
  std::vector<std::string> renames_done;  // user ids

  bool Empty() const { return deletes.empty() && upserts.empty() && renames.empty() && renames_done.empty(); }
};


// The data folder's data/verifier.db.
Result<std::string> GetVerifierDbPath();

class verifierDb : public baseDb {
 public:
  // Opens data/verifier.db in the data folder, or the database at `path`.
  // `protector` is the random key's protector; the store does not use it.
  // A file made by the opening is opened up to the service account: its
  // file-encryption certificate is added and it gets read and write access.
  Result<void> Init(const crypto::Protector& protector) { return Init(&protector); }
  Result<void> InitWithPath(const crypto::Protector& protector, const std::string& path) {
    return InitWithPath(&protector, path);
  }
  // The same; tests may pass no protector.
  Result<void> Init(const crypto::Protector* protector);
  Result<void> InitWithPath(const crypto::Protector* protector, const std::string& path);

  // Replaces the rows of the users' ids (and of names equal to theirs,
  // ignoring case), all in one transaction.
  Result<void> Insert(const std::vector<UserCtx>& users);
  // Deletes the rows of the users' ids, their pending renames and their last
  // accepted code steps, in one transaction.
  Result<void> Delete(const std::vector<UserCtx>& users);
  Result<void> DeleteAll();
  // The users of `userid`, or every user when it is empty.
  Result<std::vector<UserCtx>> Get(const std::string& userid);
  // Exactly one row; otherwise (an empty id included) ErrorUserNotFound.
  Result<UserCtx> GetByUserID(const std::string& userid);
  Result<std::vector<UserCtx>> ListUsers();
  // The rows of those of `user_ids` that are stored, by user id.
  Result<std::unordered_map<std::string, UserCtx>> GetByUserIDs(const std::vector<std::string>& user_ids);
  // Writes `changes` in one transaction; nothing when they are empty.
  Result<void> Apply(const VerifierChanges& changes);

  // Every pending rename, in the order they were set.
  Result<std::vector<PendingRename>> PendingRenames();
  // The pending rename of a user id, if any.
  Result<std::optional<PendingRename>> PendingRenameOf(const std::string& user_id);

  // The last accepted one-time code step of a user is kept apart from the
  // user's row, which Insert and Apply replace whole. An empty id names
  // nobody: ErrorUserNotFound.
  //
  // The last accepted step of the user (0 when none).
  [[nodiscard]] Result<std::int64_t> LastCodeStep(const std::string& user_id);
  // Records `step` as the last accepted one only when it is later than the stored one, in one
  // transaction; false when a later or equal step was stored first (a replay that raced).
  [[nodiscard]] Result<bool> AdvanceCodeStep(const std::string& user_id, std::int64_t step);
};

// Opens the file up to the service account "vantorixaccount".
Result<void> applyProxyPermissions(const std::string& path);

}  // namespace orvexa::db
