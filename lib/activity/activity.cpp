#include "lib/activity/activity.h"

#include <cctype>
#include <charconv>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/activity/internal.h"
#include "lib/activity/log.h"
#include "lib/activity/uploader.h"
#include "lib/base/text.h"
#include "lib/logger/logger.h"
#include "lib/system/system.h"
#include "lib/utils/config.h"
#include "lib/utils/version.h"

namespace orvexa::activity {

namespace {

std::mutex g_mu;  // guards the overrides and the host name below
// nullopt means not read yet. An empty string is a finished read that failed, and it is kept like
// any other result.
std::optional<std::string> g_hostname;
// Not owned. Null selects the process's cache.
db::activityDb* g_cache = nullptr;

using detail::Cache;

// Puts the record into `cache` and tells the uploader that the cache changed.
// A record the cache does not take (a full disk, say) is gone: the log says
// which one it was.
void InsertInto(db::activityDb& cache, const std::vector<ActivityCtx>& records) {
  if (records.empty()) return;
  if (Result<void> r = cache.InsertActivityCache(records); !r) {
    for (const ActivityCtx& record : records) {
      log.Error("activity record lost, the cache did not take it ({}): {}", r.error(),
                DescribeRecord(record));
    }
  }
  CacheUpdated().Set(true);
}

void InsertInto(db::activityDb& cache, const ActivityCtx& record) {
  InsertInto(cache, std::vector<ActivityCtx>{record});
}

// Escapes the backslash as well as the quote, so a quote inside the text can be told from the
// closing one: a"b becomes "a\"b".
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string LevelText(int level) {
  switch (level) {
    case InfoActivityLevel:
      return "info";
    case WarningActivityLevel:
      return "warning";
    case ErrorActivityLevel:
      return "error";
    default:
      return "";
  }
}

const std::map<std::string, std::string, std::less<>>& activityTemplateMap() {
  // Placeholder numbers follow the argument order of the Recorder methods: a rename stores old
  // name, new name, host as [0], [1], [2]. An event without an entry here can still be cached, but
  // ToMessage fails for it with ErrorNoTemplate.
  static const std::map<std::string, std::string, std::less<>> templates = {
      {kEventUserEnabled, "[0] has been taken over by Orvexa successfully."},
      {kEventUserDisabled, "[0] has been disabled on [1] successfully."},
      {kEventUserRenamed, "[0] has been renamed to [1] on [2]."},
      {kEventUserPrivilegeChanged,
       "[0]'s privilege has been changed from [1] to [2] on [3] successfully."},
      {kEventUserSignedOut, "[0] has been forced to sign out on [1]."},
      {kEventAgentApproved, "[0] has been taken over by Orvexa successfully."},
      {kEventAgentUpgraded, "Agent on [0] has been upgraded to [1] successfully."},
      {kEventAgentUninstalled,
       "[0] has been changed to Agent Removed status as the agent is detected to be uninstalled "
       "on the device."},
      {kEventUserLoginSucceeded, "[0] has signed in to [1] successfully."},
      {kEventUserLoginFailed, "[0] has failed to sign in to [1]."},
      {kEventUserCreated, "[0] has been created on [1] as a [2] successfully."},
      {kEventUserPasswordUpdated, "[0]'s password has been changed on [1]."},
  };
  return templates;
}

// Works in one pass and never rescans what it has appended to the output, so an argument that
// itself looks like "[1]" stays as it is.
Result<std::string> replaceWithArgs(std::string_view tmpl, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '[') {
      std::size_t j = i + 1;
      while (j < tmpl.size() && std::isdigit(static_cast<unsigned char>(tmpl[j]))) ++j;
      // Needs at least one digit and the closing bracket. Otherwise only the '[' is copied below
      // and the scan goes on at the next character, which is how "[[0]]" still finds its inner
      // placeholder.
      if (j > i + 1 && j < tmpl.size() && tmpl[j] == ']') {
        std::string_view digits = tmpl.substr(i + 1, j - i - 1);
        std::size_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The text holds nothing but digits here, so this catches numbers too large for size_t.
        // Leading zeros parse normally: "[00]" is argument 0.
        if (ec != std::errc() || end != digits.data() + digits.size()) {
          return Failf("invalid placeholder [{}]", digits);
        }
        if (n >= args.size()) return Fail(ErrorIndexOutOfRange);
        out += args[n];
        i = j + 1;
        continue;
      }
    }
    out += tmpl[i];
    ++i;
  }
  return out;
}

Result<protocol::ActivityMessage> ToMessage(const ActivityCtx& record) {
  const auto& templates = activityTemplateMap();
  auto it = templates.find(record.Event);
  if (it == templates.end()) return Fail(ErrorNoTemplate);
  Result<std::string> text = replaceWithArgs(it->second, record.DisplayArgs);
  if (!text) return Fail(text.error());
  protocol::ActivityMessage m;
  m.Level = LevelText(record.Level);
  // The cast drops the part below a millisecond: 1.2349 s after the epoch becomes 1234.
  m.Timestamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(record.LogTime.time_since_epoch())
          .count();
  m.Actor = record.Actor;
  m.Event = std::move(*text);
  return m;
}

std::string DescribeRecord(const ActivityCtx& record) {
  std::string args;
  for (std::size_t i = 0; i < record.DisplayArgs.size(); ++i) {
    if (i > 0) args += ", ";
    args += Quote(record.DisplayArgs[i]);
  }
  const auto ms =
      std::chrono::time_point_cast<std::chrono::milliseconds>(record.LogTime);
  // Doubled braces are fmt's escape for literal ones. The run at the end closes first the argument
  // list, then the record.
  return fmt::format(
      "db.ActivityCtx{{ID:{}, Level:{}, LogTime:{:%Y-%m-%d %H:%M:%S} UTC, Actor:{}, Event:{}, "
      "DisplayArgs:[]string{{{}}}}}",
      record.ID, record.Level, ms, Quote(record.Actor), Quote(record.Event), args);
}

std::string ToReadablePrivilege(std::string_view privilege) {
  return ToLower(privilege) == "administrator" ? "administrator" : "normal user";
}

std::string Hostname() {
  // Held during the inventory read too, so threads that arrive together cause one read and the
  // others wait for it. The mutex is not recursive: nothing called from here may come back to
  // Hostname or Cache.
  std::lock_guard l(g_mu);
  if (!g_hostname) {
    Result<std::string> name = system::Manager().Hostname();
    if (!name) log.Error("Failed to get hostname ({})", name.error());
    g_hostname = name ? *name : std::string();
  }
  return *g_hostname;
}

void InitHostname() { (void)Hostname(); }

void AddToCache(const ActivityCtx& record) { InsertInto(Cache(), record); }

void Recorder::Add(const char* event, std::vector<std::string> args) {
  ActivityCtx record;
  record.ID = 0;
  record.Level = InfoActivityLevel;
  record.LogTime = (clock_ != nullptr ? *clock_ : RealClock()).Now();
  record.Actor = kActorSystem;
  record.Event = event;
  record.DisplayArgs = std::move(args);
  if (held_ != nullptr) {
    held_->push_back(std::move(record));
    return;
  }
  InsertInto(Cache(), record);
}

db::activityDb& Recorder::Cache() const { return cache_ != nullptr ? *cache_ : activity::Cache(); }

Recorder Recorder::HoldingIn(std::vector<ActivityCtx>& held) const {
  Recorder r = *this;
  r.held_ = &held;
  return r;
}

void Recorder::Keep(std::vector<ActivityCtx>& held) const {
  InsertInto(Cache(), held);
  held.clear();
}

std::string Recorder::Host() const { return hostname_ ? *hostname_ : Hostname(); }

void Recorder::UserEnabled(const std::string& username) {
  // The host is stored although the template names only [0]; replaceWithArgs ignores the surplus
  // argument.
  Add(kEventUserEnabled, {username, Host()});
}

void Recorder::UserDisabled(const std::string& username) {
  Add(kEventUserDisabled, {username, Host()});
}

void Recorder::UserRenamed(const std::string& rawUsername, const std::string& newUsername) {
  Add(kEventUserRenamed, {rawUsername, newUsername, Host()});
}

void Recorder::UserPrivilegeChanged(const std::string& username, const std::string& rawPrivilege,
                                    const std::string& newPrivilege) {
  // Privileges are turned into labels before they are stored, so the cache holds "administrator"
  // and "normal user", not the raw values.
  Add(kEventUserPrivilegeChanged,
      {username, ToReadablePrivilege(rawPrivilege), ToReadablePrivilege(newPrivilege), Host()});
}

void Recorder::UserSignedOut(const std::string& username) {
  Add(kEventUserSignedOut, {username, Host()});
}

void Recorder::UserCreated(const std::string& username, const std::string& rawPrivilege) {
  Add(kEventUserCreated, {username, Host(), ToReadablePrivilege(rawPrivilege)});
}

void Recorder::AgentApproved() { Add(kEventAgentApproved, {Host()}); }

void Recorder::AgentUpgraded(const std::string& version) {
  // The host comes first here, unlike in the user events, because the template reads "Agent on [0]
  // ... to [1]".
  Add(kEventAgentUpgraded, {Host(), version});
}

Recorder& ProcessRecorder() {
  static Recorder recorder;
  return recorder;
}

void AddUserEnabled(const std::string& username) { ProcessRecorder().UserEnabled(username); }

void AddUserDisabled(const std::string& username) { ProcessRecorder().UserDisabled(username); }

void AddUserRenamed(const std::string& rawUsername, const std::string& newUsername) {
  ProcessRecorder().UserRenamed(rawUsername, newUsername);
}

void AddUserPrivilegeChanged(const std::string& username, const std::string& rawPrivilege,
                             const std::string& newPrivilege) {
  ProcessRecorder().UserPrivilegeChanged(username, rawPrivilege, newPrivilege);
}

void AddUserSignedOut(const std::string& username) { ProcessRecorder().UserSignedOut(username); }

void AddUserSignIn(const std::string& username, bool succeeded) {
  db::ActivityCtx record;
  record.Level = succeeded ? db::InfoActivityLevel : db::WarningActivityLevel;
  record.LogTime = std::chrono::system_clock::now();
  record.Actor = username;
  record.Event = succeeded ? kEventUserLoginSucceeded : kEventUserLoginFailed;
  record.DisplayArgs = {username, Hostname()};
  AddToCache(record);
}

void AddUserCreated(const std::string& username, const std::string& rawPrivilege) {
  ProcessRecorder().UserCreated(username, rawPrivilege);
}

void AddAgentApproved() { ProcessRecorder().AgentApproved(); }

void AddAgentUpgraded(const std::string& version) { ProcessRecorder().AgentUpgraded(version); }

void UpdateIfAgentUpgraded(Recorder& recorder) {
  Result<std::string> stored = utils::GetConfig(utils::kConfigAgentVersion);
  // A failed read counts as an empty version and so leads to a write and a record, as on a first
  // start.
  const std::string previous = stored ? *stored : std::string();
  if (previous == kAgentVersion) return;
  // The version is stored before the event is recorded. If storing fails, nothing is recorded;
  // otherwise each later start would find the old version and add the same upgrade again.
  if (Result<void> r = utils::SetConfig(utils::kConfigAgentVersion, kAgentVersion); !r) {
    log.Error("utils.SetConfig {}", r.error());
    return;
  }
  recorder.AgentUpgraded(kAgentVersion);
}

void OfferCachedRecords() { CacheUpdated().Set(true); }

namespace detail {

db::activityDb& Cache() {
  {
    // Covers only the read of the pointer and is released before the process's cache is fetched.
    // The caller uses the reference without the lock, so an installed cache must outlive its
    // users.
    std::lock_guard l(g_mu);
    if (g_cache != nullptr) return *g_cache;
  }
  return db::ActivityDb();
}

}  // namespace detail

void SetHostnameForTest(std::optional<std::string> hostname) {
  std::lock_guard l(g_mu);
  g_hostname = std::move(hostname);
}

void SetCacheForTest(db::activityDb* cache) {
  std::lock_guard l(g_mu);
  g_cache = cache;
}

}  // namespace orvexa::activity
