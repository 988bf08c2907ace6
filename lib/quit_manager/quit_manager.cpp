/*
 * Records the state of the tracked accounts in a JSON file and, when the agent lets go of the
 * machine, uses it to decide which accounts end up enabled. Track writes the file once. DoQuit
 * cleans up each listed account, stops if an administrator other than the service account is
 * enabled, and otherwise enables the administrators and then applies the record. Both find the
 * file through TrackFilePath, which caches the path for the life of the process. Trouble with a
 * single account is logged and the loop goes on with the next one.
 */
#include "lib/quit_manager/quit_manager.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "lib/logger/logger.h"
#include "lib/quit_manager/log.h"
#include "lib/user/context/user_ctx.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"

namespace orvexa::quit_manager {

namespace {

// Held while g_track_path is read, filled or reset.
std::mutex g_mu;
std::optional<std::string> g_track_path;
// The record last loaded by recoverTracked; a failed read leaves it as it was.
QuitManager g_record;

Result<std::string> TrackFilePath() {
  std::lock_guard lock(g_mu);
  // Only a successful lookup is cached, so after a failure the next call tries again.
  if (!g_track_path) {
    auto path = utils::GetDataFolder(kTrackFile);
    if (!path) return Fail(path.error());
    g_track_path = *path;
  }
  return *g_track_path;
}

std::string Describe(const UserContext& c) { return c.Enabled ? "{true}" : "{false}"; }

// The administrators with their enabled state; accounts whose checks fail
// are left out.
Result<std::map<std::string, bool>> getAdmins() {
  std::map<std::string, bool> admins;
  auto names = user::List();
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    auto is_admin = user::IsUserInAdminGroup(name);
    // An account left out here cannot count as an enabled administrator in DoQuit, and
    // enableAdmins will not touch it either.
    if (!is_admin) {
      log.Error("enableAdmins: IsUserInAdminGroup for {} failed, {}", name, is_admin.error());
      continue;
    }
    if (!*is_admin) continue;
    auto enabled = user::GetEnabled(name);
    if (!enabled) {
      log.Error("enableAdmins: GetEnabled for {} failed, {}", name, enabled.error());
      continue;
    }
    admins[name] = *enabled;
  }
  return admins;
}

// Changes only accounts that are disabled, in name order because the map is sorted. A refused
// change does not keep the remaining accounts from being enabled.
void enableAdmins(const std::map<std::string, bool>& admins) {
  for (const auto& [name, enabled] : admins) {
    if (enabled) continue;
    log.Info("enableAdmins: re-enable {}", name);
    if (auto r = user::SetEnabled(name, true); !r) {
      log.Error("enableAdmins: SetEnabled for {} failed, {}", name, r.error());
    }
  }
}

Result<QuitManager> ReadFileToStruct() {
  auto path = TrackFilePath();
  if (!path) return Fail(path.error());
  auto bytes = utils::ReadFileToBytes(*path);
  if (!bytes) return Fail(bytes.error());
  return DecodeQuitManager(*bytes);
}

// Applies the recorded state in both directions, so a recorded false disables the account again.
// Without a readable record no account is changed.
void recoverTracked() {
  auto record = ReadFileToStruct();
  if (!record) {
    log.Error("recoverTracked: ReadFileToStruct failed, {}", record.error());
    return;
  }
  g_record = std::move(*record);
  for (const auto& [name, ctx] : g_record.UserMap) {
    log.Info("DoQuitRecover for {}, {}", name, Describe(ctx));
    if (auto r = user::SetEnabled(name, ctx.Enabled); !r) {
      log.Error("DoQuitRecover for {}, {} failed {}", name, Describe(ctx), r.error());
    }
  }
}

}  // namespace

std::string EncodeQuitManager(const QuitManager& record) {
  // Starting from an explicit object makes an empty record come out as {"user_map":{}} and not as
  // null.
  nlohmann::json map = nlohmann::json::object();
  for (const auto& [name, ctx] : record.UserMap) map[name] = {{"enabled", ctx.Enabled}};
  // The replace handler swaps invalid UTF-8 in an account name for U+FFFD; the library's default
  // would throw.
  return nlohmann::json{{"user_map", map}}.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

// A missing or null user_map gives an empty record, and a missing or null enabled counts as false.
// A value of the wrong type rejects the whole record, so no part of it is applied.
Result<QuitManager> DecodeQuitManager(const std::string& text) {
  try {
    nlohmann::json doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return Fail("the record is not a JSON object");
    QuitManager record;
    auto map = doc.find("user_map");
    if (map == doc.end() || map->is_null()) return record;
    if (!map->is_object()) return Fail("user_map is not an object");
    for (auto it = map->begin(); it != map->end(); ++it) {
      if (!it->is_object()) return Failf("user_map.{} is not an object", it.key());
      UserContext ctx;
      auto enabled = it->find("enabled");
      if (enabled != it->end() && !enabled->is_null()) {
        if (!enabled->is_boolean()) return Failf("user_map.{}.enabled is not a bool", it.key());
        ctx.Enabled = enabled->get<bool>();
      }
      record.UserMap[it.key()] = ctx;
    }
    return record;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<void> Track() {
  auto path = TrackFilePath();
  if (!path) return Fail(path.error());
  // The file's existence alone marks the work as done; its content is not looked at.
  if (utils::IsFileExist(*path)) return Ok();
  QuitManager record;
  for (const char* name : kTrackedUsernames) {
    auto exists = user::IsExists(name);
    if (!exists) {
      log.Error("user.IsExists failed {}", exists.error());
      continue;
    }
    if (!*exists) {
      log.Info("quit_manager track for {} not exists", name);
      continue;
    }
    auto enabled = user::GetEnabled(name);
    if (!enabled) {
      log.Error("user.GetEnabled failed {}", enabled.error());
      continue;
    }
    record.UserMap[name] = UserContext{*enabled};
  }
  // Written even when no account could be recorded, and from then on the check above ends every
  // call early.
  return utils::WriteFile(*path, EncodeQuitManager(record), 0600);
}

void DoQuit() {
  auto names = user::List();
  if (!names) return;
  // Runs before the check for an enabled administrator, so the cleanup also happens when DoQuit
  // then leaves the accounts alone. Failures are ignored.
  for (const std::string& name : *names) (void)user::CleanupUserSetting(name);
  auto admins = getAdmins();
  if (!admins) {
    log.Error("DoQuit: getAdmins failed, {}", admins.error());
    return;
  }
  for (const auto& [name, enabled] : *admins) {
    if (enabled && !user::SameUsername(name, user::context::kServiceAccountName)) {
      log.Info("DoQuit: There's an enabled admin ({}), skip", name);
      return;
    }
  }
  log.Info("DoQuit: There's no enabled admin, do quit");
  // The order matters: the record is applied last and wins. An Administrator recorded as disabled
  // is enabled here and disabled again by recoverTracked.
  enableAdmins(*admins);
  recoverTracked();
}

void ResetForTest() {
  std::lock_guard lock(g_mu);
  g_track_path.reset();
  g_record = QuitManager{};
}

}  // namespace orvexa::quit_manager
