// The verifier store: one row per directory user allowed on this machine.
#pragma once

#include <string>
#include <vector>

#include "lib/crypto/protector.h"
#include "lib/db/base_db.h"
#include "lib/user/context/user_ctx.h"
#include "lib/base/error.h"

namespace orvexa::db {

using user::context::UserCtx;

inline constexpr const char* kVerifierDbFile = "data/verifier.db";
inline constexpr const char* kVerifierTable = "user_table";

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
  // Deletes the rows of the users' ids, in one transaction.
  Result<void> Delete(const std::vector<UserCtx>& users);
  Result<void> DeleteAll();
  // The users of `userid`, or every user when it is empty.
  Result<std::vector<UserCtx>> Get(const std::string& userid);
  // Exactly one row; otherwise (an empty id included) ErrorUserNotFound.
  Result<UserCtx> GetByUserID(const std::string& userid);
  Result<std::vector<UserCtx>> ListUsers();
};

// Opens the file up to the service account "vantorixaccount".
Result<void> applyProxyPermissions(const std::string& path);

}  // namespace orvexa::db
