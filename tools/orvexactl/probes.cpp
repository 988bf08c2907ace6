#include "tools/orvexactl/probes.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "lib/base/text.h"
#include "lib/crypto/keys.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/ipc/client/signin_client.h"
#include "lib/ipc/wire/peer_credentials.h"
#include "lib/ipc/wire/pipe.h"
#include "lib/user/backend.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"

namespace orvexa::ctl {

namespace {

using utils::JoinPath;

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// Runs `sql` on a read-only connection to the store at `path` and hands
// every row's first column to `row`. A missing store is not an error: it
// gives no rows (`exists` tells which).
Result<void> ReadStore(const std::string& path, const std::string& sql,
                       const std::function<void(sqlite3_stmt*)>& row, bool& exists) {
  struct stat st{};
  exists = ::stat(path.c_str(), &st) == 0;
  if (!exists) {
    // Only ENOENT means "no store yet". Any other stat error, such as a folder that may not be
    // searched, goes to the caller, so that it is not mistaken for an empty store.
    if (errno == ENOENT) return Ok();
    return Fail(PathError("stat", path, errno));
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // SQLite can hand back a handle even when the open fails, and that handle must be closed too, so
  // the guard takes it before `rc` is looked at.
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc != SQLITE_OK) return Failf("cannot open {} ({})", path, sqlite3_errstr(rc));
  sqlite3_busy_timeout(db.get(), static_cast<int>(kStoreBusyWait.count()));
  sqlite3_stmt* raw_stmt = nullptr;
  rc = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw_stmt, nullptr);
  // Declared after `db` and therefore destroyed before it: the statement is finalized first, then
  // the connection closes.
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw_stmt);
  if (rc != SQLITE_OK) return Failf("cannot read {} ({})", path, sqlite3_errmsg(db.get()));
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) row(stmt.get());
  // The loop also ends on an error, for example a lock held longer than kStoreBusyWait; only
  // SQLITE_DONE means that every row was seen. `row` may have run by then, so callers drop what
  // they gathered when this fails.
  if (rc != SQLITE_DONE) return Failf("cannot read {} ({})", path, sqlite3_errmsg(db.get()));
  return Ok();
}

// Copies the first column of the current row, since SQLite's pointer does not outlive the next
// step. A NULL column gives an empty string.
std::string ColumnText(sqlite3_stmt* stmt) {
  const unsigned char* text = sqlite3_column_text(stmt, 0);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

}  // namespace

Result<Places> ResolvePlaces() {
  auto program_data = utils::ProgramDataFolder();
  if (!program_data && Is(program_data.error(), ErrNotExist)) {
    // No such folder: there is no installation in it either.
    const char* env = std::getenv("PROGRAMDATA");
    // An unset or empty PROGRAMDATA falls back to /var/lib, which gives
    // /var/lib/Quorvane/OrvexaAgent as the data folder. The paths are still filled in, so that a
    // later probe can answer "not installed" and name the folder.
    program_data = (env != nullptr && env[0] != '\0') ? std::string(env) : std::string("/var/lib");
  }
  if (!program_data) return Fail(program_data.error());
  std::string data = JoinPath(JoinPath(*program_data, "Quorvane"), "OrvexaAgent");
  return Places{*program_data, data, JoinPath(data, "log"), ipc::PipeAddress()};
}

const std::vector<std::string>& InstallationMarkers() {
  static const std::vector<std::string> items = {
      utils::kConfigTenant,        utils::kConfigDomain, crypto::kKey2File,
      "key2",                      crypto::kPrivateKeyFile, device_uuid::kDeviceSignatureFile,
      utils::kDeviceStatusFile,    "config_version",     db::kRandomDbFile};
  return items;
}

const std::vector<std::string>& RequiredItems() {
  // Differs from the markers in the key2 entries: the prefix and suffix items stand here,
  // kKey2File and "key2" there. A folder can thus count as installed and still lack items of this
  // list.
  static const std::vector<std::string> items = {
      utils::kConfigTenant,       utils::kConfigDomain,    crypto::kKey2PrefixItem,
      crypto::kKey2SuffixItem,    crypto::kPrivateKeyFile, device_uuid::kDeviceSignatureFile,
      utils::kDeviceStatusFile,   "config_version",        db::kRandomDbFile};
  return items;
}

const std::vector<std::string>& KeyFiles() {
  static const std::vector<std::string> items = {crypto::kKey2File, crypto::kKey2PrefixItem,
                                                 crypto::kKey2SuffixItem, crypto::kPrivateKeyFile,
                                                 db::kRandomDbFile};
  return items;
}

std::string DeniedMessage(const std::string& path) {
  return fmt::format("permission denied on {}: run orvexactl as root", path);
}

InstallProbe ProbeInstallation(const std::string& data_folder) {
  struct stat st{};
  if (::stat(data_folder.c_str(), &st) != 0) {
    if (errno == EACCES || errno == EPERM) return {InstallState::kDenied, DeniedMessage(data_folder)};
    return {InstallState::kNotInstalled, ""};
  }
  // stat needs no rights on the folder itself, so listing and searching it are checked apart.
  // Without this check the marker lookups below would fail and the folder would pass for one
  // without an installation.
  if (::access(data_folder.c_str(), R_OK | X_OK) != 0) {
    return {InstallState::kDenied, DeniedMessage(data_folder)};
  }
  for (const std::string& item : InstallationMarkers()) {
    std::string path = JoinPath(data_folder, item);
    // The first marker that exists decides the result; later ones are not looked at.
    if (::stat(path.c_str(), &st) != 0) continue;
    // The items are root's alone (mode 0600): another user sees an
    // installation it cannot read.
    if (::access(path.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM)) {
      return {InstallState::kDenied, DeniedMessage(data_folder)};
    }
    return {InstallState::kInstalled, ""};
  }
  return {InstallState::kNotInstalled, ""};
}

// Typed causes are tested first. The text matches after them catch errors that carry no such
// cause, such as a bare Error("timed out"); what matches nothing is kError.
AgentState ClassifyAgentError(const Error& err) {
  if (Is(err, ErrNotExist)) return AgentState::kNoSocket;
  if (Is(err, ErrPermission)) return AgentState::kDenied;
  if (Is(err, ipc::ErrTimedOut)) return AgentState::kNoAnswer;
  const std::string& text = err.Text();
  if (text.find(ErrnoError(ECONNREFUSED).Text()) != std::string::npos) return AgentState::kRefused;
  if (text.find("timed out") != std::string::npos || text.find("in time") != std::string::npos) {
    return AgentState::kNoAnswer;
  }
  return AgentState::kError;
}

AgentProbe QueryAgent(const std::string& socket, Duration timeout) {
  AgentProbe probe;
  struct stat st{};
  if (::lstat(socket.c_str(), &st) != 0) {
    probe.state = ClassifyAgentError(PathError("stat", socket, errno));
    probe.detail = probe.state == AgentState::kNoSocket ? "" : ErrnoError(errno).Text();
    return probe;
  }
  auto client = ipc::SigninClient::Connect(socket, timeout);
  if (!client) {
    probe.state = ClassifyAgentError(client.error());
    probe.detail = client.error().Text();
    return probe;
  }
  auto ask = [&](const char* action, bool& ready) -> bool {
    auto answer = (*client)->Call(action, nullptr);
    if (!answer) {
      probe.state = ClassifyAgentError(Error(answer.error().reason));
      if (probe.state == AgentState::kError && answer.error().code != ipc::ClientFailure::kLocalFailure) {
        probe.detail = fmt::format("the agent refused \"{}\" ({})", action, answer.error().Text());
      } else {
        probe.detail = answer.error().Text();
      }
      return false;
    }
    ready = answer->is_object() && answer->value("ready", false);
    return true;
  };
  if (!ask("check_master_key", probe.master_key_ready)) return probe;
  if (!ask("check_websocket_connected", probe.connected)) return probe;
  probe.state = AgentState::kAnswering;
  // The socket's listener is the agent itself.
  if (auto peer = ipc::ReadPeerCredentials((*client)->Conn().Fd())) probe.pid = peer->pid;
  return probe;
}

std::string DescribeAgent(const AgentProbe& probe, const std::string& socket) {
  switch (probe.state) {
    case AgentState::kAnswering: return "running";
    case AgentState::kNoSocket: return fmt::format("not running (no socket at {})", socket);
    case AgentState::kRefused:
      return fmt::format("not running (the socket {} refuses connections)", socket);
    case AgentState::kDenied: return DeniedMessage(socket);
    case AgentState::kNoAnswer: return fmt::format("not answering on {} (timed out)", socket);
    case AgentState::kError: return fmt::format("not reachable on {} ({})", socket, probe.detail);
  }
  // Reached only by a value outside the enum. With no default label above, compilers can warn when
  // a new state is left out of the switch.
  return "unknown";
}

std::optional<std::string> ReadItem(const std::string& data_folder, const std::string& name) {
  auto bytes = utils::ReadFileToBytes(JoinPath(data_folder, name));
  if (!bytes) return std::nullopt;
  return std::string(TrimSpace(*bytes));
}

Result<int> CountManagedAccounts(const std::string& data_folder) {
  std::vector<std::string> directory_users;
  bool exists = false;
  auto read = ReadStore(JoinPath(data_folder, db::kVerifierDbFile),
                        fmt::format("SELECT username FROM {}", db::kVerifierTable),
                        [&](sqlite3_stmt* s) { directory_users.push_back(ColumnText(s)); }, exists);
  if (!read) return Fail(read.error());
  // Without directory users the answer is 0 whatever the local accounts are, so the backend is not
  // opened and cannot fail the count.
  if (directory_users.empty()) return 0;
  auto backend = user::OpenConfiguredBackend();
  if (!backend) return Fail(backend.error());
  user::UserInterface& accounts = *backend->accounts;
  auto names = accounts.List();
  if (!names) return Fail(names.error());
  std::set<std::string> known;
  // Both sides go through NameKey, so "Alice" in the backend meets "alice" in the store. The set
  // also folds repeated directory names into one.
  for (const std::string& u : directory_users) known.insert(accounts.NameKey(u));
  int count = 0;
  for (const std::string& name : *names) {
    // Counts local accounts, not directory users: with Alice, bob and a reserved account here, and
    // alice, carol and the same reserved account in the store, the result is 1.
    if (!user::IsReservedName(accounts, name) && known.contains(accounts.NameKey(name))) ++count;
  }
  return count;
}

Result<int> CountWaitingActivities(const std::string& data_folder) {
  // Stays 0 when the store is missing, because the callback then never runs; otherwise COUNT(*)
  // gives exactly one row.
  std::int64_t count = 0;
  bool exists = false;
  auto read = ReadStore(JoinPath(data_folder, db::kActivityDbFile),
                        fmt::format("SELECT COUNT(*) FROM {}", db::kActivityTable),
                        [&](sqlite3_stmt* s) { count = sqlite3_column_int64(s, 0); }, exists);
  if (!read) return Fail(read.error());
  return static_cast<int>(count);
}

}  // namespace orvexa::ctl
