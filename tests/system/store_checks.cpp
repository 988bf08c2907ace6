/*
 * Examines SQLite files from outside the program that writes them: it finds them below a folder,
 * runs SQLite's own check on one, and counts the records of an activity cache. The check opens the
 * given file itself, while the count opens a copy that is removed once it has been read. Failures
 * come back as text from the check and as an error from the count.
 */
#include "tests/system/store_checks.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "lib/activity/activity.h"
#include "lib/db/activity_db.h"

namespace orvexa::system_test {

namespace fs = std::filesystem;

namespace {

bool HasSqliteHeader(const fs::path& path) {
  static constexpr char kHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
  std::ifstream in(path, std::ios::binary);
  char head[sizeof kHeader] = {};
  in.read(head, sizeof head);
  // A file that cannot be opened or is shorter than 16 bytes leaves gcount below 16 and is no
  // match.
  return in.gcount() == sizeof head && std::equal(head, head + sizeof head, kHeader);
}

bool IsSqliteStore(const fs::directory_entry& entry) {
  if (!entry.is_regular_file()) return false;
  if (HasSqliteHeader(entry.path())) return true;
  // SQLite writes the header with the first change, so a new database can have 0 bytes and only
  // its name to go by.
  return entry.path().extension() == ".db" && entry.file_size() == 0;
}

// The database with its journal files (rollback journal, write-ahead log
// and its index), whichever exist.
Result<void> CopyWithJournal(const std::string& path, const std::string& to) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::path from = path + suffix;
    if (!fs::exists(from, ec)) continue;
    // SQLite looks for a journal under the database's name plus the suffix, so the copies must
    // keep the suffixes.
    fs::copy_file(from, to + suffix, fs::copy_options::overwrite_existing, ec);
    if (ec) return Failf("copy {}: {}", from.string(), ec.message());
  }
  return Ok();
}

}  // namespace

std::vector<std::string> SqliteStores(const std::string& folder) {
  std::vector<std::string> stores;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (IsSqliteStore(entry)) stores.push_back(entry.path().string());
  }
  std::sort(stores.begin(), stores.end());
  return stores;
}

std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error, not a new empty database that would pass
  // the check.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = std::string("cannot open: ") + sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return why;
  }
  sqlite3_busy_timeout(db, 5000);
  std::string answer;
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const unsigned char* line = sqlite3_column_text(stmt, 0);
      if (!answer.empty()) answer += "; ";
      answer += line != nullptr ? reinterpret_cast<const char*>(line) : "(null)";
    }
  }
  // Here rc is from a failed prepare or the last step. Any end but SQLITE_DONE adds the error
  // after the rows gathered so far, read before the handle is closed.
  if (rc != SQLITE_DONE) answer += std::string(answer.empty() ? "" : "; ") + sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return answer;
}

std::string ActivityKey(long long timestamp_ms, const std::string& text) {
  return std::to_string(timestamp_ms) + " " + text;
}

Result<std::map<std::string, int>> CachedActivities(const std::string& path,
                                                    const std::string& scratch) {
  std::error_code ec;
  fs::create_directories(scratch, ec);
  const std::string copy = scratch + "/" + fs::path(path).filename().string();
  if (auto r = CopyWithJournal(path, copy); !r) return Fail(r.error());
  std::map<std::string, int> keys;
  {
    // The inner block destroys the cache object before the copy's files are removed.
    db::activityDb cache;
    if (auto r = cache.InitWithPath(copy); !r) return Fail(Wrap(r.error(), "open the copy"));
    auto records = cache.ListActivityCache(1000000);
    if (!records) return Fail(Wrap(records.error(), "list the copy"));
    for (const db::ActivityCtx& record : *records) {
      auto message = activity::ToMessage(record);
      if (!message) return Failf("record {} does not format: {}", record.ID, message.error().Text());
      // Two records with the same millisecond and text share a key, which then counts 2.
      ++keys[ActivityKey(message->Timestamp, message->Event)];
    }
  }
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(copy + suffix, ec);
  return keys;
}

}  // namespace orvexa::system_test
