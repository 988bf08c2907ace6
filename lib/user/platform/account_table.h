// The local account table: the machine's account database on this build.
//
// The table is the JSON file "local-accounts.json" in the machine-wide
// application data folder:
//
//   {"accounts": [{"name": "alice", "full_name": "Alice Doe", "enabled": true,
//                  "uid": 1001, "groups": ["Users"]}, ...],
//    "groups": {"Helpdesk": ["Administrators"]},
//    "sessions": [{"id": 1, "user": "alice"}]}
//
// Other programs may change the file between two operations: every operation
// looks at it anew (parsing it again only when its stamp changed: another
// identity, size or time), and every change rewrites it whole (temporary file, flush,
// rename) under an exclusive flock of "local-accounts.json.lock". Keys this
// build does not know are kept.
//
// The account of a directory user that the agent made at the user's first
// sign-in carries, among the keys the table itself does not read,
// "directory_user": true (the mark of the entries that the agent's name
// service cache publishes to the system, and only of those), "home" and
// "shell", and "gid" when its primary group's id is not its uid.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/utils/file_cache.h"
#include "lib/utils/files.h"

namespace orvexa::user::platform {

inline constexpr const char* kAccountTableFile = "local-accounts.json";
inline constexpr const char* kAdministratorsGroup = "Administrators";
inline constexpr const char* kUsersGroup = "Users";

// The keys of a directory user's entry (see above).
inline constexpr const char* kDirectoryUserKey = "directory_user";
inline constexpr const char* kGidKey = "gid";
inline constexpr const char* kHomeKey = "home";
inline constexpr const char* kShellKey = "shell";
// The login shell of the accounts made for directory users.
inline constexpr const char* kDirectoryUserShell = "/bin/bash";

struct LocalAccount {
  std::string name;
  std::string full_name;
  bool enabled = true;
  std::optional<std::uint32_t> uid;
  std::vector<std::string> groups;  // direct local groups
  nlohmann::ordered_json extra;  // unknown keys (null: none)
};

struct LocalSession {
  std::int64_t id = 0;
  std::string user;
  nlohmann::ordered_json extra;
};

struct AccountTable {
  std::vector<LocalAccount> accounts;  // enumeration order
  // Group nesting: every member of the first group is a member of each of
  // the second ones.
  std::vector<std::pair<std::string, std::vector<std::string>>> nesting;
  std::vector<LocalSession> sessions;  // enumeration order
  nlohmann::ordered_json extra;

  // The first account whose name is the same as `name` (SameUsername).
  LocalAccount* Find(std::string_view name);
  const LocalAccount* Find(std::string_view name) const;

  // Positions of accounts by folded name that Find tries before it walks
  // the accounts, each checked against the account it names (so one that a
  // change left behind only costs the walk). Set by TableView while it
  // changes its own table; null otherwise.
  const std::unordered_map<std::string, std::size_t>* find_hint = nullptr;
  // Every group the account belongs to, directly or through nesting.
  std::vector<std::string> GroupsOf(const LocalAccount& account) const;
};

// A table that is only read, its accounts found by name through an index
// (the first account of each name, as AccountTable::Find gives it).
class TableView {
 public:
  explicit TableView(AccountTable table);
  // The view of `table`, a changed copy of `before`'s table. Where the
  // change left every account's name as it was (the usual case: a full
  // name, a group or the enabled state changed), `before`'s index is shared
  // instead of built again.
  TableView(AccountTable table, const TableView& before);

  const AccountTable& Table() const { return table_; }
  // The table, moved out of a view nobody else holds.
  AccountTable TakeTable() && { return std::move(table_); }
  const LocalAccount* Find(std::string_view name) const;

  // Applies `change` to this view's own table: only for a view that no
  // other thread holds (a batch's). The index is checked again by the finds
  // that follow, and made anew when a change left it behind.
  Result<bool> ChangeInPlace(const std::function<Result<bool>(AccountTable&)>& change);

 private:
  using Index = std::unordered_map<std::string, std::size_t>;
  static std::shared_ptr<const Index> IndexOf(const AccountTable& table);

  AccountTable table_;
  // Never null. Replaced by a find only after ChangeInPlace, on the one
  // thread that holds such a view.
  mutable std::shared_ptr<const Index> first_by_key_;
  mutable bool index_unsure_ = false;
};

// Decodes the file's content. `path` only names the file in errors.
Result<AccountTable> ParseAccountTable(std::string_view text, const std::string& path);
// The file's content: keys in their fixed order, unknown keys after them.
std::string SerializeAccountTable(const AccountTable& table);

// Where an account layer keeps its table.
class AccountStore {
 public:
  // A change returns whether it changed the table (true: write it back).
  using Change = std::function<Result<bool>(AccountTable&)>;

  virtual ~AccountStore() = default;
  virtual Result<AccountTable> Read() = 0;
  // The table as it is now, shared and never changed (by default a copy of
  // Read's). Readers that only look use it and save a copy.
  virtual Result<std::shared_ptr<const TableView>> Snapshot();
  // Reads, applies `change` and writes the result, as one step. A change
  // checks everything before it modifies the table and fails only then.
  virtual Result<void> Update(const Change& change) = 0;

  // From BeginBatch to the matching EndBatch (they nest), the changes this
  // thread makes are held and written at EndBatch as one replacement of the
  // table; this thread's reads meanwhile see them, other threads see the
  // table as it was. By default every change is written at once.
  virtual void BeginBatch() {}
  virtual Result<void> EndBatch() { return Ok(); }
};

// The table in its file.
class FileAccountStore : public AccountStore {
 public:
  // An empty path means local-accounts.json in the machine-wide application
  // data folder, resolved at every operation. `lock_wait` bounds the wait for
  // the lock file that another program may hold: a change that cannot get it
  // in time fails (ErrLockTimeout) and leaves the table as it was.
  explicit FileAccountStore(std::string path = "",
                            std::chrono::milliseconds lock_wait = utils::kFileLockWait)
      : path_(std::move(path)), lock_wait_(lock_wait) {}

  Result<std::string> Path() const;
  Result<AccountTable> Read() override;
  Result<std::shared_ptr<const TableView>> Snapshot() override;
  Result<void> Update(const Change& change) override;
  // At EndBatch the held changes are applied again, in order, to the table
  // as the file holds it then, when another program changed it meanwhile.
  void BeginBatch() override;
  Result<void> EndBatch() override;

 private:
  // The changes of one batch and the table they make.
  struct Batch {
    std::thread::id owner;
    int depth = 0;
    std::shared_ptr<const TableView> base;  // the file's table at the batch's first read
    std::shared_ptr<TableView> table;       // base with the changes (null: none yet)
    std::vector<Change> changes;
  };
  Result<std::shared_ptr<const TableView>> SnapshotAt(const std::string& path);
  // Takes the table's lock file, then the table as it is under the lock.
  Result<std::shared_ptr<const TableView>> LockedSnapshot(const std::string& path, utils::FileLock& lock);
  // The file's table as the batch first read it.
  Result<std::shared_ptr<const TableView>> BatchBase(Batch& batch);
  // The batch of this thread, if it has one.
  Batch* OwnBatch();
  Result<void> UpdateInBatch(Batch& batch, const Change& change);
  Result<void> WriteTable(const std::string& path, AccountTable table, const TableView* before);

  std::mutex batch_mu_;  // guards batch_'s presence and owner; its content is the owner's
  std::condition_variable batch_done_;
  std::optional<Batch> batch_;
  std::string path_;
  std::chrono::milliseconds lock_wait_;
  // The table as last read or written, kept while the file is unchanged.
  utils::FileCache<TableView> cache_;
};

// The table in memory, for tests.
class MemoryAccountStore : public AccountStore {
 public:
  MemoryAccountStore() = default;
  explicit MemoryAccountStore(AccountTable table) : table_(std::move(table)) {}

  Result<AccountTable> Read() override;
  Result<void> Update(const Change& change) override;

  AccountTable Table();
  void SetTable(AccountTable table);
  // While set, every read fails with this error.
  void SetReadError(std::optional<Error> err);

 private:
  std::mutex mu_;
  AccountTable table_;
  std::optional<Error> read_error_;
};

}  // namespace orvexa::user::platform
