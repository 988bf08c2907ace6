// The random key store: the local-account facts of each directory user
// (table `user`, written by the agent) and the encrypted random keys (table
// `random`, written outside the agent and only read here).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "lib/db/base_db.h"
#include "lib/base/error.h"

namespace orvexa::db {

inline constexpr const char* kRandomDbFile = "random.db";

enum EncType : std::int64_t {
  EncMaster = 1,  // the random key shared with the sign-in component, under the master key
  EncUser = 2,    // a key of one user
};

// One row of `user`.
struct RandomDbUserCtx {
  std::string UserID{};
  std::string Username{};
  std::string FullName{};
  bool PwDirty = false;
  std::string HashType{};
  std::string HashMeta{};
  std::int64_t LastLogin = 0;

  friend bool operator==(const RandomDbUserCtx&, const RandomDbUserCtx&) = default;
};

// The random.db of the data folder.
Result<std::string> GetRandomDbPath();

class randomDb : public baseDb {
 public:
  // Opens random.db in the data folder, or the database at `path`, and makes
  // the file readable and writable by its owner only. Does nothing when the
  // store is open.
  Result<void> Init();
  Result<void> InitWithPath(const std::string& path);

  // Replaces the users' rows in one transaction; the stored last sign-in time
  // of an existing user is kept.
  Result<void> InsertUser(const std::vector<RandomDbUserCtx>& users);
  // Deletes the user's row and its random key row in one transaction.
  Result<void> DeleteUser(const RandomDbUserCtx& user);
  // Replaces the rows of `upserts` (as InsertUser) and deletes the user and
  // random key rows of the ids `deletes` (as DeleteUser), all in one
  // transaction: deletions first.
  Result<void> Apply(const std::vector<RandomDbUserCtx>& upserts, const std::vector<std::string>& deletes);
  // The rows of those of `user_ids` that are stored, by user id.
  Result<std::unordered_map<std::string, RandomDbUserCtx>> GetUsers(const std::vector<std::string>& user_ids);
  // The row of `user_id` when given, else the row whose name equals
  // `username` ignoring case. ErrorUserNotFound when there is none.
  Result<RandomDbUserCtx> GetUser(const std::string& user_id, const std::string& username);
  // The names of every stored user, sorted.
  Result<std::vector<std::string>> Usernames();
  // The encrypted value of the first EncMaster row.
  Result<std::string> RandomKeyByMaster();
  // The encrypted value of the first key row of a user whose name or full
  // name equals `username` ignoring case.
  Result<std::string> RandomKeyByUser(const std::string& username);

 private:
  Result<std::string> QueryValue(const std::string& sql, const std::vector<std::string>& texts,
                                 const std::vector<std::int64_t>& ints);
};

}  // namespace orvexa::db

template <>
struct fmt::formatter<orvexa::db::RandomDbUserCtx> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvexa::db::RandomDbUserCtx& u, Ctx& ctx) const {
    // The hash parameters may hold a salt: masked.
    return fmt::formatter<std::string_view>::format(
        fmt::format("{{{} {} {} {} {} {} {}}}", u.UserID, u.Username, u.FullName, u.PwDirty,
                    u.HashType, u.HashMeta.empty() ? "" : "***", u.LastLogin),
        ctx);
  }
};
