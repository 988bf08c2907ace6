// The control commands: users, device standing, pushes, and the queries
// over what the agents sent ("offer-upgrade" is in packages.cpp).

#include <algorithm>
#include <chrono>

#include "lib/crypto/protector.h"
#include "lib/crypto/wipe.h"
#include "lib/protocol/messages.h"
#include "lib/totp/totp.h"
#include "lib/utils/base64.h"
#include "tools/directory-server/params.h"
#include "tools/directory-server/server_internal.h"

namespace orvexa::directory {

namespace {

using Millis = std::chrono::milliseconds;

// The server word for a device's standing; "approved" and "removed" are
// accepted for the words the agent understands.
std::string ServerStatusWord(const std::string& word) {
  if (word == "approved" || word == "approve") return kServerStatusApproved;
  if (word == "removed" || word == "remove") return kServerStatusRemoved;
  // Other words pass through unchanged, so a caller can store a standing that this file has no
  // name for.
  return word;
}

// The "notifyDevice" action that makes a connected agent fetch its status
// again after a change to `word`; empty when there is none.
std::string NotifyActionFor(const std::string& word) {
  if (word == protocol::kDeviceStatusUpdated || word == protocol::kDeviceStatusNonUpdated) {
    return protocol::kNotifyActionApprove;
  }
  if (word == protocol::kDeviceStatusConsoleRemoved) return protocol::kNotifyActionRemove;
  return "";
}

// The view of a user that goes into replies. It leaves out totp_key, and of the password it tells
// just the hash type.
json UserSummary(const UserRecord& u) {
  return json{{"id", u.id},
              {"username", u.username},
              {"display_name", u.display_name},
              {"status", u.status},
              {"privilege", u.privilege},
              {"uid", u.uid},
              {"gid", u.gid},
              {"version", u.version},
              {"forbidden", u.forbidden},
              {"hash_type", u.hash_type}};
}

// "totp_key" of add-user and update-user: this word makes a fresh key.
constexpr const char* kNewTotpKey = "new";

// The one-time code key a command's "totp_key" gives: none for an empty text,
// a fresh one for "new", else the base32 key given, as authenticator apps
// read it (upper case, without spaces and padding). The error names no part
// of the key.
Result<std::string> TotpKeyFrom(const std::string& text) {
  if (text.empty()) return std::string();
  if (text == kNewTotpKey) return totp::NewKeyText();
  crypto::Protector decoded;
  if (auto r = totp::DecodeKey(text, decoded); !r) {
    return Failf("\"totp_key\" must be a base32 key or \"{}\" ({})", kNewTotpKey, r.error());
  }
  return totp::CanonicalKeyText(text);
}

// Adds "otpauth_uri" to a command's answer when the user has a key: what an
// authenticator app takes (as a QR code) to make the user's codes.
void AddOtpauthUri(json& answer, const UserRecord& u, const std::string& tenant) {
  if (u.totp_key.empty()) return;
  answer["otpauth_uri"] =
      totp::ProvisioningUri(fmt::format("Orvexa ({})", tenant), u.username, u.totp_key);
}

// A pushed text may be sent many times over in one message, so that a
// message far above the control request's size limit can be made.
constexpr std::int64_t kMaxPushRepeat = 1 << 20;

std::string Repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Data that does not parse as JSON is returned as a plain JSON string, so a malformed message
// still shows up in a query instead of failing it.
json DataJson(const Received& r) {
  json v = json::parse(r.data, nullptr, false);
  if (v.is_discarded()) return r.data;
  return v;
}

}  // namespace

json DirectoryServer::Impl::Execute(const json& c) {
  try {
    std::string cmd = NeedStr(c, "cmd");
    if (cmd == "info") return Info();
    if (cmd == "add-user") return AddUser(c);
    if (cmd == "add-users") return AddUsers(c);
    if (cmd == "update-user") return UpdateUser(c, "updated", nullptr);
    if (cmd == "disable-user") {
      return UpdateUser(c, "disabled",
                        [](UserRecord& u) { u.status = protocol::kUserStatusDisabled; });
    }
    if (cmd == "enable-user") {
      return UpdateUser(c, "enabled",
                        [](UserRecord& u) { u.status = protocol::kUserStatusActive; });
    }
    if (cmd == "rename-user") {
      json with = c;
      if (!Has(c, "username")) with["username"] = NeedStr(c, "new_username");
      return UpdateUser(with, "renamed", nullptr);
    }
    if (cmd == "delete-user") return DeleteUser(c);
    if (cmd == "totp-code") return TotpCode(c);
    if (cmd == "set-device-status") return SetDeviceStatus(c);
    if (cmd == "push") return Push(c);
    if (cmd == "offer-upgrade") return OfferUpgrade(c);
    if (cmd == "messages") return Messages(c);
    if (cmd == "activities") return Activities(c);
    if (cmd == "drop") return Drop(c);
    if (cmd == "mute") return Mute(c);
    return Error("unknown command '" + cmd + "'");
  } catch (const CommandError& e) {
    return Error(e.text);
  } catch (const std::exception& e) {
    return Error(std::string("bad command (") + e.what() + ")");
  }
}

json DirectoryServer::Impl::Error(const std::string& text) {
  return json{{"ok", false}, {"error", text}};
}

json DirectoryServer::Impl::Info() {
  std::lock_guard l(mu);
  if (auto ok = RefreshLocked(); !ok) return Error(ok.error().Text());
  json devices = json::array();
  for (const DeviceRecord& d : state.devices) {
    bool connected = std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) {
      return s->Open() && s->device == d.uuid;
    });
    devices.push_back(json{{"uuid", d.uuid},
                           {"tenant", d.tenant},
                           {"status", d.status},
                           {"hostname", d.hostname},
                           {"connected", connected}});
  }
  json users = json::array();
  for (const UserRecord& u : state.users) users.push_back(UserSummary(u));
  json live = json::array();
  for (const auto& s : sessions) {
    if (s->Open()) {
      live.push_back(json{{"id", s->id}, {"device", s->device}, {"since_ms", s->since_ms}});
    }
  }
  return json{{"ok", true},
              {"domain", "127.0.0.1:" + std::to_string(ws->Port())},
              {"port", ws->Port()},
              {"control_port", control ? control->Port() : 0},
              {"tenant", state.tenant},
              {"ca_file", ca_path},
              {"state_file", state_path},
              {"packages_dir", packages_dir},
              {"devices", devices},
              {"users", users},
              {"sessions", live},
              {"connections", next_session - 1},
              {"peak_sessions", peak_sessions},
              {"muted", muted},
              {"last_seq", next_seq - 1}};
}

json DirectoryServer::Impl::AddUser(const json& c) {
  std::string username = NeedStr(c, "username");
  std::string password = NeedStr(c, "password");
  UserRecord added;
  auto written = Mutate([&](State& s) -> Result<void> {
    if (s.FindUserByName(username) != nullptr) {
      return Failf("user '{}' already exists", username);
    }
    UserRecord u;
    u.id = Str(c, "id", NewUuid());
    if (s.FindUserById(u.id) != nullptr) return Failf("user id '{}' is taken", u.id);
    u.username = username;
    u.display_name = Str(c, "display_name");
    u.privilege = Str(c, "privilege", protocol::kPrivilegeGeneral);
    u.status = Str(c, "status", protocol::kUserStatusActive);
    u.uid = Int(c, "uid", 0);
    u.gid = Int(c, "gid", 0);
    auto totp_key = TotpKeyFrom(Str(c, "totp_key"));
    if (!totp_key) return Fail(totp_key.error());
    u.totp_key = std::move(*totp_key);
    u.forbidden = Bool(c, "forbidden", false);
    u.version = 1;
    if (auto r = SetPassword(u, password); !r) return r;
    s.users.push_back(u);
    added = u;
    return Ok();
  });
  crypto::Wipe(password);
  if (!written) return Error(written.error().Text());
  log.Info("added user {} ({})", added.username, added.id);
  json out{{"ok", true}, {"user", UserSummary(added)}};
  AddOtpauthUri(out, added, written->tenant);
  if (Bool(c, "notify", false)) out["notified"] = PushUserChanged(added, "created");
  return out;
}

json DirectoryServer::Impl::AddUsers(const json& c) {
  std::string prefix = NeedStr(c, "prefix");
  std::string password = NeedStr(c, "password");
  std::int64_t count = Int(c, "count", 0);
  std::int64_t first = Int(c, "first", 1);
  // Bounds the run before any password work or state change starts. Zero, which is also what an
  // absent "count" gives, is refused.
  if (count <= 0 || count > 100000) return Error("\"count\" must be from 1 to 100000");
  std::string display = Str(c, "display_name", prefix);
  std::string privilege = Str(c, "privilege", protocol::kPrivilegeGeneral);
  std::string status = Str(c, "status", protocol::kUserStatusActive);
  // One state write for the whole run: a thousand users one by one would
  // rewrite the state file a thousand times.
  auto written = Mutate([&](State& s) -> Result<void> {
    // The range is half open and numbers are padded to at least four digits: prefix "u", first 9
    // and count 3 give u0009, u0010 and u0011. Number 10000 simply takes five digits.
    for (std::int64_t i = first; i < first + count; ++i) {
      UserRecord u;
      u.username = fmt::format("{}{:04}", prefix, i);
      // The lookup runs on the list that this loop extends, and the first name already in use ends
      // the run with an error.
      if (s.FindUserByName(u.username) != nullptr) {
        return Failf("user '{}' already exists", u.username);
      }
      u.id = NewUuid();
      u.display_name = fmt::format("{} {:04}", display, i);
      u.privilege = privilege;
      u.status = status;
      u.version = 1;
      if (auto r = SetPassword(u, password); !r) return r;
      s.users.push_back(std::move(u));
    }
    return Ok();
  });
  crypto::Wipe(password);
  if (!written) return Error(written.error().Text());
  log.Info("added {} users {}{:04} to {}{:04}", count, prefix, first, prefix, first + count - 1);
  return json{{"ok", true}, {"added", count}};
}

json DirectoryServer::Impl::UpdateUser(const json& c, const std::string& event,
                                       const std::function<void(UserRecord&)>& preset) {
  std::string key = NeedStr(c, "user");
  UserRecord updated;
  auto written = Mutate([&](State& s) -> Result<void> {
    UserRecord* u = s.FindUser(key);
    if (u == nullptr) return Failf("no user '{}'", key);
    UserRecord next = *u;
    if (preset) preset(next);
    if (Has(c, "username")) {
      std::string name = NeedStr(c, "username");
      UserRecord* other = s.FindUserByName(name);
      if (other != nullptr && other != u) return Failf("user '{}' already exists", name);
      next.username = name;
    }
    if (Has(c, "display_name")) next.display_name = Str(c, "display_name");
    if (Has(c, "privilege")) next.privilege = NeedStr(c, "privilege");
    if (Has(c, "status")) next.status = NeedStr(c, "status");
    if (Has(c, "uid")) next.uid = Int(c, "uid", 0);
    if (Has(c, "gid")) next.gid = Int(c, "gid", 0);
    if (c.contains("totp_key")) {
      auto totp_key = TotpKeyFrom(Str(c, "totp_key"));
      if (!totp_key) return Fail(totp_key.error());
      next.totp_key = std::move(*totp_key);
    }
    if (Has(c, "forbidden")) next.forbidden = Bool(c, "forbidden", false);
    if (Has(c, "password")) {
      std::string password = NeedStr(c, "password");
      auto r = SetPassword(next, password);
      crypto::Wipe(password);
      if (!r) return r;
    }
    ++next.version;
    *u = next;
    updated = next;
    return Ok();
  });
  if (!written) return Error(written.error().Text());
  log.Info("user {} {} (version {})", updated.username, event, updated.version);
  json out{{"ok", true}, {"user", UserSummary(updated)}};
  AddOtpauthUri(out, updated, written->tenant);
  if (Bool(c, "notify", true)) out["notified"] = PushUserChanged(updated, event);
  return out;
}

json DirectoryServer::Impl::DeleteUser(const json& c) {
  std::string key = NeedStr(c, "user");
  UserRecord removed;
  auto written = Mutate([&](State& s) -> Result<void> {
    UserRecord* u = s.FindUser(key);
    if (u == nullptr) return Failf("no user '{}'", key);
    // Copied before the erase, which shifts the later records down and leaves u no longer pointing
    // at this user.
    removed = *u;
    // u points into the contiguous storage of s.users, so its distance from data() is its index:
    // the third record gives 2, and begin() + 2 is erased.
    s.users.erase(s.users.begin() + (u - s.users.data()));
    return Ok();
  });
  if (!written) return Error(written.error().Text());
  log.Info("deleted user {}", removed.username);
  // The stored record is gone, so this raises just the copy. A user deleted at version 3 is
  // announced as version 4, later than the last stored state.
  ++removed.version;
  json out{{"ok", true}, {"user", UserSummary(removed)}};
  if (Bool(c, "notify", true)) out["notified"] = PushUserChanged(removed, "deleted");
  return out;
}

json DirectoryServer::Impl::TotpCode(const json& c) {
  std::string name = NeedStr(c, "user");
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t at = Int(c, "unix_time", now);
  if (at < 0) return Error("\"unix_time\" must not be negative");
  UserRecord u;
  {
    std::lock_guard l(mu);
    if (auto ok = RefreshLocked(); !ok) return Error(ok.error().Text());
    const UserRecord* found = state.FindUser(name);
    if (found == nullptr) return Error(fmt::format("no user '{}'", name));
    u = *found;
  }
  if (u.totp_key.empty()) {
    return Error(fmt::format("user '{}' has no one-time code key", u.username));
  }
  crypto::Protector decoded;
  if (auto r = totp::DecodeKey(u.totp_key, decoded); !r) {
    return Error(
        fmt::format("the one-time code key of '{}' does not decode ({})", u.username, r.error()));
  }
  const totp::Params params;
  const std::int64_t step = at / params.step.count();
  auto code = totp::CodeAt(decoded, step, params);
  if (!code) return Error(code.error().Text());
  return json{{"ok", true},
              {"user", u.username},
              {"code", *code},
              {"step", step},
              {"valid_for_s", params.step.count() - at % params.step.count()}};
}

json DirectoryServer::Impl::SetDeviceStatus(const json& c) {
  std::string word = ServerStatusWord(NeedStr(c, "status"));
  std::string device = Str(c, "device");
  auto written = Mutate([&](State& s) -> Result<void> {
    // The device may be left out when exactly one is enrolled; with none or several the command
    // fails. `device` is captured by reference, so the log, the reply and SendTo below use the
    // uuid filled in here.
    if (device.empty()) {
      if (s.devices.size() != 1) {
        return Failf("{} devices are enrolled: name one with \"device\"", s.devices.size());
      }
      device = s.devices.front().uuid;
    }
    DeviceRecord* d = s.FindDevice(device);
    if (d == nullptr) return Failf("no device '{}'", device);
    d->status = word;
    return Ok();
  });
  if (!written) return Error(written.error().Text());
  log.Info("device {} now stands '{}'", device, word);
  json out{{"ok", true}, {"device", device}, {"status", word}, {"notified", nullptr}};
  // An "action" in the command replaces the one derived from the word. An explicit empty text
  // suppresses the push, as does a word without an action, and "notified" then stays null.
  std::string action = Str(c, "action", NotifyActionFor(word));
  if (Bool(c, "notify", true) && !action.empty()) {
    protocol::NotifyDeviceMessage m{action};
    auto text = protocol::MarshalEnvelope(protocol::kChannelNotifyDevice, m);
    // A message that cannot be marshalled counts as sent to nobody. The new standing is already
    // written by now, so the reply stays ok and "sent" tells how many agents were reached.
    int n = text ? SendTo(device, *text) : 0;
    log.Info(">>> notifyDevice {} to {} agent(s)", action, n);
    out["notified"] = action;
    out["sent"] = n;
  }
  return out;
}

json DirectoryServer::Impl::Push(const json& c) {
  std::string device = Str(c, "device");
  std::string text;
  std::string channel;
  // The sources have a fixed precedence: "raw", then "raw_base64", then "channel" with "data". The
  // first two bypass the envelope, so malformed messages can be sent; "(raw)" is a label for the
  // log.
  if (Has(c, "raw")) {
    text = Str(c, "raw");
    channel = "(raw)";
  } else if (Has(c, "raw_base64")) {
    // Any bytes, also those a JSON command cannot carry (invalid UTF-8).
    auto bytes = utils::Base64Decode(Str(c, "raw_base64"));
    if (!bytes) return Error("\"raw_base64\" is not base64");
    text = std::move(*bytes);
    channel = "(raw)";
  } else {
    channel = NeedStr(c, "channel");
    // Absent or null data becomes an empty object. The message carries its data as text, hence the
    // dump.
    json data = Has(c, "data") ? c.at("data") : json::object();
    auto envelope = protocol::Marshal(protocol::Message{channel, data.dump()});
    if (!envelope) return Error(envelope.error().Text());
    text = std::move(*envelope);
  }
  const std::int64_t repeat = Int(c, "repeat", 1);
  // Checked before the cast to an unsigned size, where a negative number would turn into a huge
  // one. The upper bound is 1048576 copies.
  if (repeat < 1 || repeat > kMaxPushRepeat) {
    return Error(fmt::format("\"repeat\" must be 1 to {}", kMaxPushRepeat));
  }
  // The finished text is repeated, envelope included: "ab" with repeat 3 goes out as "ababab" in
  // one message, not as three messages.
  text = Repeated(text, static_cast<std::size_t>(repeat));
  const bool binary = Bool(c, "binary", false);
  int n = SendTo(device, text, binary);
  log.Info(">>> pushed {} ({} bytes{}) to {} agent(s)", channel, text.size(),
           binary ? ", binary" : "", n);
  // Reaching nobody is an error here, unlike in SetDeviceStatus, because delivery is the whole
  // effect of this command.
  if (n == 0) return Error("no agent is connected");
  return json{{"ok", true}, {"sent", n}};
}

// Waits until `enough()` holds, the time is up or the server stops
// (under `l`). True when `enough()` holds.
bool DirectoryServer::Impl::WaitUntil(std::unique_lock<std::mutex>& l, std::int64_t wait_ms,
                                      const std::function<bool()>& enough) {
  // Tested before the wait time is looked at, so wait_ms of 0 or less turns the call into a single
  // check without blocking.
  if (enough()) return true;
  if (wait_ms <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + Millis(wait_ms);
  // The wait releases l while it sleeps, so other threads can take the mutex and add messages. The
  // predicate runs with the mutex held again and must not lock it itself.
  cv.wait_until(l, deadline, [&] { return stopping || enough(); });
  // The wait may have ended through the deadline or a stop, so the condition is asked once more.
  // That also makes the last call of enough() reflect the state the caller sees, on which
  // Activities relies.
  return enough();
}

DirectoryServer::Impl::Filter DirectoryServer::Impl::ReadFilter(const json& c) {
  Filter f;
  f.channel = Str(c, "channel");
  f.device = Str(c, "device");
  f.since = Int(c, "since", 0);
  f.contains = Str(c, "contains");
  return f;
}

json DirectoryServer::Impl::Messages(const json& c) {
  Filter f = ReadFilter(c);
  std::int64_t wait_ms = Int(c, "wait_ms", 0);
  std::int64_t min_count = Int(c, "min_count", 1);
  std::int64_t limit = Int(c, "limit", 1000);
  // A unique_lock, since the wait must be able to release it. It is held from the last check to
  // the end, so the list and last_seq describe the same moment.
  std::unique_lock l(mu);
  auto count = [&] {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const Received& r) { return f.Match(r); });
  };
  // min_count is held against the full number of matches, not the returned list: with five
  // matches, min_count 3 and limit 2, the command succeeds and returns two messages.
  bool enough = WaitUntil(l, wait_ms, [&] { return count() >= min_count; });
  json list = json::array();
  for (const Received& r : messages) {
    if (!f.Match(r)) continue;
    // Stops at the limit in stored order, so the messages nearest the front are kept. A limit of 0
    // or less gives an empty list.
    if (static_cast<std::int64_t>(list.size()) >= limit) break;
    json item{{"seq", r.seq},         {"time_ms", r.time_ms}, {"device", r.device},
              {"session", r.session}, {"channel", r.channel}, {"data", DataJson(r)}};
    if (!r.envelope) item["envelope"] = false;
    list.push_back(std::move(item));
  }
  // A caller that did not ask to wait gets ok even with too few matches. After an unfulfilled wait
  // ok is false, but the messages found so far are still in the reply.
  json out{{"ok", enough || wait_ms <= 0}, {"messages", list}, {"last_seq", next_seq - 1}};
  if (!out["ok"]) out["error"] = "timed out waiting for messages";
  return out;
}

json DirectoryServer::Impl::Activities(const json& c) {
  Filter f;
  f.channel = protocol::kChannelLog;
  f.device = Str(c, "device");
  f.since = Int(c, "since", 0);
  // Kept out of the filter because it is compared with the event text of single activities below,
  // not with the message that carries them.
  std::string contains = Str(c, "contains");
  std::int64_t wait_ms = Int(c, "wait_ms", 0);
  std::int64_t min_count = Int(c, "min_count", 1);
  std::unique_lock l(mu);
  auto collect = [&] {
    json list = json::array();
    for (const Received& r : messages) {
      if (!f.Match(r)) continue;
      json batch = DataJson(r);
      // One log message holds an array of activities. Data of another shape is passed over, as are
      // array elements that are not objects.
      if (!batch.is_array()) continue;
      for (const json& a : batch) {
        if (!a.is_object()) continue;
        std::string event = a.value("event", "");
        if (!contains.empty() && event.find(contains) == std::string::npos) continue;
        // Activities from one message share its seq. Fields missing from an activity become empty
        // texts, or 0 for the timestamp.
        list.push_back(json{{"seq", r.seq},
                            {"device", r.device},
                            {"level", a.value("level", "")},
                            {"timestamp", a.value("timestamp", std::int64_t{0})},
                            {"actor", a.value("actor", "")},
                            {"event", event}});
      }
    }
    return list;
  };
  json list;
  // Counts activities, not messages: one message with three matching entries satisfies a min_count
  // of 3. The check refills list on each run, so after the wait it holds the result of the last
  // check and need not be collected again.
  bool enough = WaitUntil(l, wait_ms, [&] {
    list = collect();
    return static_cast<std::int64_t>(list.size()) >= min_count;
  });
  json out{{"ok", enough || wait_ms <= 0}, {"activities", list}, {"last_seq", next_seq - 1}};
  if (!out["ok"]) out["error"] = "timed out waiting for activities";
  return out;
}

json DirectoryServer::Impl::Drop(const json& c) {
  std::string device = Str(c, "device");
  std::vector<std::shared_ptr<Session>> targets;
  {
    std::lock_guard l(mu);
    for (auto& s : sessions) {
      // An absent "device" selects the open sessions of all devices. The copied shared_ptr keeps a
      // session alive after the lock is gone, even if it leaves the list meanwhile.
      if (s->Open() && (device.empty() || s->device == device)) targets.push_back(s);
    }
  }
  // Closing happens after mu is released, so no Close call runs under the lock. Finding nothing to
  // close is still ok, with "dropped" at 0.
  for (auto& s : targets) s->ws->Close();
  log.Info("dropped {} connection(s)", targets.size());
  return json{{"ok", true}, {"dropped", targets.size()}};
}

json DirectoryServer::Impl::Mute(const json& c) {
  std::string channel = NeedStr(c, "channel");
  bool on = Bool(c, "on", true);
  std::lock_guard l(mu);
  // "on" defaults to true, so naming a channel mutes it and "on": false lifts that. Lifting a mute
  // that is not set changes nothing, and the reply lists the full muted set either way.
  if (on) {
    muted.insert(channel);
  } else {
    muted.erase(channel);
  }
  return json{{"ok", true}, {"muted", muted}};
}

}  // namespace orvexa::directory
