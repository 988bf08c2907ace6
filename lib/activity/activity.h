// The activity log: what happened to the users and the agent on this PC, as
// records with an event identifier and arguments. Records are kept in the
// activity cache until the uploader has handed them to the server connection
// (uploader.h); the server gets them as readable texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/db/activity_db.h"
#include "lib/protocol/messages.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace orvexa::activity {

using db::ActivityCtx;

// Levels of a record.
using db::ErrorActivityLevel;
using db::InfoActivityLevel;
using db::WarningActivityLevel;

// Event identifiers.
inline constexpr const char* kEventUserEnabled = "user_enabled";
inline constexpr const char* kEventUserDisabled = "user_disabled";
inline constexpr const char* kEventUserRenamed = "user_renamed";
inline constexpr const char* kEventUserPrivilegeChanged = "user_privilege_changed";
inline constexpr const char* kEventUserSignedOut = "user_signed_out";
inline constexpr const char* kEventAgentApproved = "agent_approved";
inline constexpr const char* kEventAgentUpgraded = "agent_upgraded";
inline constexpr const char* kEventAgentUninstalled = "agent_uninstalled";
inline constexpr const char* kEventUserLoginSucceeded = "user_login_succeeded";
inline constexpr const char* kEventUserLoginFailed = "user_login_failed";
inline constexpr const char* kEventUserCreated = "user_created";
inline constexpr const char* kEventUserPasswordUpdated = "user_password_updated";

// The actor of the records the agent makes itself.
inline constexpr const char* kActorSystem = "system";

// A placeholder names an argument the record does not have.
inline const Error ErrorIndexOutOfRange = Error::Named("index out of range");
// The record's event has no message template.
inline const Error ErrorNoTemplate = Error::Named("no template for event");

// The level's text: "info", "warning", "error"; "" for any other number.
std::string LevelText(int level);

// The message template of every known event.
const std::map<std::string, std::string, std::less<>>& activityTemplateMap();

// Fills a template: every "[n]" (n decimal digits) is replaced by argument
// n, taken verbatim; the placeholders are found left to right without
// overlapping. Arguments no placeholder names are ignored. Errors:
// ErrorIndexOutOfRange, or a number that does not parse.
Result<std::string> replaceWithArgs(std::string_view tmpl, const std::vector<std::string>& args);

// The upload form of one record: level text, milliseconds since 1970 UTC,
// actor and the formatted text. Fails when the event has no template
// (ErrorNoTemplate) or the template cannot be filled.
Result<protocol::ActivityMessage> ToMessage(const ActivityCtx& record);

// The record in the form of the log: every field with its name.
std::string DescribeRecord(const ActivityCtx& record);

// "administrator" when the privilege is "administrator" in any letter case,
// else "normal user".
std::string ToReadablePrivilege(std::string_view privilege);

// The computer's host name, read through the system inventory on the first
// call (InitHostname makes that call at start-up) and kept for the life of
// the process; empty when it could not be read.
std::string Hostname();
void InitHostname();

// Puts the record into the activity cache and tells the uploader that the
// cache changed. An insert error is logged, not reported.
void AddToCache(const ActivityCtx& record);

// Makes the agent's own records (level info, actor "system", stamped now)
// into one activity cache, each naming the computer. Safe to share between
// threads.
class Recorder {
 public:
  // The process's: its activity cache, Hostname() and the real clock.
  Recorder() = default;
  // Records into `cache`, naming `hostname`, stamped by `clock`.
  Recorder(db::activityDb& cache, std::string hostname, const Clock& clock = RealClock())
      : cache_(&cache), hostname_(std::move(hostname)), clock_(&clock) {}

  void UserEnabled(const std::string& username);
  void UserDisabled(const std::string& username);
  void UserRenamed(const std::string& rawUsername, const std::string& newUsername);
  void UserPrivilegeChanged(const std::string& username, const std::string& rawPrivilege,
                            const std::string& newPrivilege);
  void UserSignedOut(const std::string& username);
  // "user_created": the local account of `username` was made, with the
  // directory's privilege `rawPrivilege`.
  void UserCreated(const std::string& username, const std::string& rawPrivilege);
  void AgentApproved();
  void AgentUpgraded(const std::string& version);

  // A recorder like this one that appends its records to `held` instead of
  // putting each into the cache; Keep puts them there together.
  Recorder HoldingIn(std::vector<ActivityCtx>& held) const;
  // Puts `held` into the cache in one transaction, in order, and empties it.
  void Keep(std::vector<ActivityCtx>& held) const;

 private:
  void Add(const char* event, std::vector<std::string> args);
  std::string Host() const;
  db::activityDb& Cache() const;

  std::vector<ActivityCtx>* held_ = nullptr;  // null: each record into the cache
  db::activityDb* cache_ = nullptr;       // null: the process's cache
  std::optional<std::string> hostname_;   // nullopt: Hostname()
  const Clock* clock_ = nullptr;          // null: the real clock
};

// The process's recorder, behind the Add* functions below.
Recorder& ProcessRecorder();

// Records made by the agent itself: level info, actor "system", time now.
void AddUserEnabled(const std::string& username);
void AddUserDisabled(const std::string& username);
void AddUserRenamed(const std::string& rawUsername, const std::string& newUsername);
void AddUserPrivilegeChanged(const std::string& username, const std::string& rawPrivilege,
                             const std::string& newPrivilege);
void AddUserSignedOut(const std::string& username);
// A sign-in of `username` to this computer, as a sign-in component records
// it ("user_login_succeeded" at info level, "user_login_failed" at warning
// level, the user as the actor), for sign-ins that no component of root's
// records itself.
void AddUserSignIn(const std::string& username, bool succeeded);
// The agent made the local account of a directory user at the user's first
// sign-in ("user_created": the name, the host and the privilege as read).
void AddUserCreated(const std::string& username, const std::string& rawPrivilege);
void AddAgentApproved();
void AddAgentUpgraded(const std::string& version);

// At start-up, after the stores are open: when the configuration item
// agent_version differs from the running version, writes the running one and
// records "agent_upgraded" through `recorder`.
void UpdateIfAgentUpgraded(Recorder& recorder = ProcessRecorder());

// At start-up, after the cache is open: the first connection's uploader
// looks into the cache at once, so records an earlier run left there (it
// was stopped, or killed, before they went out) are sent without waiting
// for a new record of this run.
void OfferCachedRecords();

// --- test hooks ---
// The uploader reaches the process's cache and host name, which these
// replace for its tests; the agent's own records take a Recorder instead.

// The host name to use instead of the inventory's (nullopt: read it again
// on the next use).
void SetHostnameForTest(std::optional<std::string> hostname);
// The activity cache to use instead of the process's (null: the process's).
void SetCacheForTest(db::activityDb* cache);

}  // namespace orvexa::activity
