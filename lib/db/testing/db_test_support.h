// Helpers for the stores' tests: a second connection to a database file, a
// file-encryption certificate for the service account and a look at a
// file's access list.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

#include "lib/crypto/cert.h"
#include "lib/crypto/testing/acl_bits.h"
#include "lib/crypto/testing/test_cert.h"

namespace orvexa::db::testing {

// Runs `sql` on a connection of its own; the error text, or empty.
inline std::string RawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK) {
    std::string err = sqlite3_errmsg(db);
    sqlite3_close(db);
    return err;
  }
  char* msg = nullptr;
  std::string err;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    err = msg != nullptr ? msg : "error";
  }
  sqlite3_free(msg);
  sqlite3_close(db);
  return err;
}

// A single text value of a query on a connection of its own.
inline std::string RawQuery(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::string out = "<none>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    out = p != nullptr ? std::string(p, sqlite3_column_bytes(stmt, 0)) : "<null>";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// A self-signed PEM certificate for `cn` with the file-encryption usage.
inline std::string MakeFileEncryptionCert(const std::string& cn) {
  return crypto::testing::MakeCert(cn, {crypto::kFileEncryptionUsage}, true);
}

// The rwx bits of the access entry of user `uid` on `path`, if there is one.
using crypto::testing::UserBits;

}  // namespace orvexa::db::testing
