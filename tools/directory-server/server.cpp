#include "tools/directory-server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "lib/crypto/keys.h"
#include "lib/logger/logger.h"
#include "lib/protocol/messages.h"
#include "lib/utils/base64.h"
#include "lib/utils/files.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/sign.h"
#include "lib/websocket/testing/pki.h"
#include "lib/websocket/testing/test_server.h"
#include "tools/directory-server/control.h"
#include "tools/directory-server/state.h"

namespace orvexa::directory {

namespace {

logger::CLogger& log = logger::New("tool_directory_server");

using json = nlohmann::json;
using websocket::testing::HandshakeRequest;
using websocket::testing::ServerSession;
using websocket::testing::TestCA;
using websocket::testing::TestServer;
using Millis = std::chrono::milliseconds;

// How often idle loops look for a stop.
constexpr Millis kPollPeriod(200);

std::int64_t NowMs() {
  return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// The server word for a device's standing; "approved" and "removed" are
// accepted for the words the agent understands.
std::string ServerStatusWord(const std::string& word) {
  if (word == "approved" || word == "approve") return kServerStatusApproved;
  if (word == "removed" || word == "remove") return kServerStatusRemoved;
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

struct ClientInfo {
  std::string tenant;
  std::string role;
  std::string uuid;
};

Result<ClientInfo> DecodeClientInfo(const HandshakeRequest& r) {
  if (r.Count(websocket::kUserInfoHeader) != 1) return Fail("no single client information header");
  auto raw = utils::Base64Decode(r.Header(websocket::kUserInfoHeader));
  if (!raw) return Fail("the client information is not base64");
  json doc = json::parse(*raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("the client information is not JSON");
  ClientInfo info;
  auto text = [&](const char* key, std::string& out) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) out = it->get<std::string>();
  };
  text("tenant", info.tenant);
  text("role", info.role);
  text("uuid", info.uuid);
  return info;
}

bool VerifySignature(const std::string& public_pem, std::string_view data,
                     std::string_view signature) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  if (bio == nullptr) return false;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// --- Command parameters ---

struct CommandError {
  std::string text;
};

bool Has(const json& c, const char* key) { return c.contains(key) && !c.at(key).is_null(); }

std::string Str(const json& c, const char* key, const std::string& def = "") {
  if (!Has(c, key)) return def;
  const json& v = c.at(key);
  if (!v.is_string()) throw CommandError{fmt::format("\"{}\" must be a text", key)};
  return v.get<std::string>();
}

std::string NeedStr(const json& c, const char* key) {
  std::string v = Str(c, key);
  if (v.empty()) throw CommandError{fmt::format("\"{}\" is missing", key)};
  return v;
}

std::int64_t Int(const json& c, const char* key, std::int64_t def) {
  if (!Has(c, key)) return def;
  const json& v = c.at(key);
  if (!v.is_number_integer()) throw CommandError{fmt::format("\"{}\" must be an integer", key)};
  return v.get<std::int64_t>();
}

bool Bool(const json& c, const char* key, bool def) {
  if (!Has(c, key)) return def;
  const json& v = c.at(key);
  if (!v.is_boolean()) throw CommandError{fmt::format("\"{}\" must be true or false", key)};
  return v.get<bool>();
}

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

struct Received {
  std::int64_t seq = 0;
  std::int64_t time_ms = 0;
  std::string device;
  int session = 0;
  std::string channel;
  std::string data;  // the raw JSON text of "data" (or the whole text when not an envelope)
  bool envelope = true;
};

json DataJson(const Received& r) {
  json v = json::parse(r.data, nullptr, false);
  if (v.is_discarded()) return r.data;
  return v;
}

}  // namespace

struct DirectoryServer::Impl {
  ServerOptions opts;
  std::string state_path;
  std::string ca_path;
  std::string info_path;
  std::string token;
  std::unique_ptr<directory::StateFile> file;

  std::mutex mutate_mu;  // one state change at a time, in file order

  struct Session {
    int id = 0;
    std::string device;
    std::int64_t since_ms = 0;
    std::shared_ptr<ServerSession> ws;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  std::mutex mu;  // guards everything below; never held while sending
  std::condition_variable cv;
  State state;
  std::string stamp;
  bool stopping = false;
  std::deque<Received> messages;
  std::int64_t next_seq = 1;
  std::set<std::string> muted;
  std::vector<std::shared_ptr<Session>> sessions;
  int next_session = 1;

  std::unique_ptr<TestCA> ca;
  std::unique_ptr<TestServer> ws;
  std::unique_ptr<ControlServer> control;
  std::thread acceptor;
  std::atomic<bool> accepting{true};
  bool stopped = false;

  // --- State ---

  Result<State> Create() const { return NewState(opts.tenant); }

  // Reloads the state when the file changed (under `mu`).
  Result<void> RefreshLocked() {
    std::string now = file->Stamp();
    if (!stamp.empty() && now == stamp) return Ok();
    auto loaded = file->Load();
    if (!loaded) return Fail(loaded.error());
    state = std::move(*loaded);
    stamp = now;
    return Ok();
  }

  Result<State> Mutate(const directory::StateFile::Change& change) {
    std::lock_guard m(mutate_mu);
    auto written = file->Update(change, [this] { return Create(); });
    if (!written) return Fail(written.error());
    std::lock_guard l(mu);
    state = *written;
    stamp = file->Stamp();
    return written;
  }

  // --- Connections ---

  // The answer to an upgrade request: 101 for an enrolled device whose
  // signature is good.
  int Admit(const HandshakeRequest& r) {
    std::string target = r.target;
    std::size_t q = target.find('?');
    std::string path = target.substr(0, q);
    if (r.method != "GET") return Refuse(405, "the upgrade is not a GET");
    if (path != websocket::kWebsocketPath) return Refuse(404, "unknown path " + path);
    auto info = DecodeClientInfo(r);
    if (!info) return Refuse(401, info.error().Text());
    if (info->role != "device") return Refuse(401, "role '" + info->role + "' is not a device");
    if (r.Count(websocket::kSignatureHeader) != 1) return Refuse(401, "no single signature header");
    auto signature = utils::Base64Decode(r.Header(websocket::kSignatureHeader));
    if (!signature) return Refuse(401, "the signature is not base64");

    std::string public_pem;
    {
      std::lock_guard l(mu);
      if (auto ok = RefreshLocked(); !ok) {
        log.Error("cannot read the state file ({})", ok.error());
        return Refuse(503, "the state file cannot be read");
      }
      const DeviceRecord* d = state.FindDevice(info->uuid);
      if (d == nullptr) return Refuse(401, "unknown device " + info->uuid);
      if (d->tenant != info->tenant) {
        return Refuse(401, "device " + info->uuid + " is not enrolled in tenant " + info->tenant);
      }
      public_pem = d->public_key_pem;
    }
    // The string the agent signs, built by the agent's own rule.
    auto request = websocket::NewRequest("GET", "wss://127.0.0.1" + target);
    if (!request) return Refuse(400, "the target does not parse");
    auto sign_string = websocket::GetSignString(*request);
    if (!sign_string) return Refuse(400, "no sign string");
    if (!VerifySignature(public_pem, *sign_string, *signature)) {
      return Refuse(401, "bad signature of device " + info->uuid);
    }
    log.Info("admitted device {} of tenant {}", info->uuid, info->tenant);
    return 101;
  }

  int Refuse(int status, const std::string& why) {
    log.Warning("refused a connection with {}: {}", status, why);
    return status;
  }

  void AcceptLoop() {
    while (accepting) {
      std::shared_ptr<ServerSession> s = ws->WaitSession(kPollPeriod);
      ReapSessions();
      if (!s) continue;
      auto info = DecodeClientInfo(s->Request());
      auto session = std::make_shared<Session>();
      session->device = info ? info->uuid : "";
      session->since_ms = NowMs();
      session->ws = std::move(s);
      {
        std::lock_guard l(mu);
        session->id = next_session++;
        sessions.push_back(session);
      }
      log.Info("agent {} connected (session {})", session->device, session->id);
      session->thread = std::thread([this, session] { ReadLoop(*session); });
    }
  }

  void ReapSessions() {
    std::vector<std::shared_ptr<Session>> finished;
    {
      std::lock_guard l(mu);
      for (auto it = sessions.begin(); it != sessions.end();) {
        if ((*it)->done) {
          finished.push_back(*it);
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : finished) s->thread.join();
  }

  bool Stopping() {
    std::lock_guard l(mu);
    return stopping;
  }

  void ReadLoop(Session& s) {
    while (!Stopping()) {
      std::optional<std::string> text = s.ws->Receive(kPollPeriod);
      if (text) {
        Handle(s, *text);
      } else if (s.ws->WaitClosed(Millis(0))) {
        break;
      }
    }
    log.Info("agent {} disconnected (session {})", s.device, s.id);
    s.done = true;
    std::lock_guard l(mu);
    cv.notify_all();
  }

  void Record(Received r) {
    std::lock_guard l(mu);
    r.seq = next_seq++;
    messages.push_back(std::move(r));
    while (messages.size() > opts.max_messages) messages.pop_front();
    cv.notify_all();
  }

  void Handle(Session& s, const std::string& text) {
    auto msg = protocol::Unmarshal<protocol::Message>(text);
    Received r;
    r.time_ms = NowMs();
    r.device = s.device;
    r.session = s.id;
    if (msg) {
      r.channel = msg->Channel;
      r.data = msg->Data;
    } else {
      r.data = text;
      r.envelope = false;
    }
    log.Info("<<< [{}] {} ({} bytes)", s.device, msg ? msg->Channel : "(not an envelope)",
             text.size());
    Record(std::move(r));
    if (!msg) return;
    {
      std::lock_guard l(mu);
      if (muted.contains(msg->Channel)) return;
    }
    if (msg->Channel == protocol::kChannelDeviceMetaKey) {
      AnswerMetaKey(s);
    } else if (msg->Channel == protocol::kChannelDeviceStatus) {
      AnswerStatus(s);
    } else if (msg->Channel == protocol::kChannelUser) {
      AnswerUser(s, msg->Data);
    }
  }

  void Send(Session& s, std::string_view channel, const Result<std::string>& text) {
    if (!text) {
      log.Error("cannot build the {} answer ({})", channel, text.error());
      return;
    }
    if (!s.ws->SendText(*text)) {
      log.Warning("failed to send {} to {}", channel, s.device);
      return;
    }
    log.Info(">>> [{}] {}", s.device, channel);
  }

  void AnswerMetaKey(Session& s) {
    std::string master;
    std::string device_key;
    {
      std::lock_guard l(mu);
      if (auto ok = RefreshLocked(); !ok) log.Error("cannot read the state file ({})", ok.error());
      const DeviceRecord* d = state.FindDevice(s.device);
      if (d == nullptr) {
        log.Warning("device {} is no longer enrolled; no master key", s.device);
        return;
      }
      master = state.master_key;
      device_key = d->device_key;
    }
    auto sealed = crypto::Encrypt(master, device_key);
    Wipe(master);
    Wipe(device_key);
    if (!sealed) {
      log.Error("cannot seal the master key for {} ({})", s.device, sealed.error());
      return;
    }
    protocol::DeviceMetaKeyMessage m{utils::Base64Encode(*sealed)};
    Send(s, protocol::kChannelDeviceMetaKey,
         protocol::MarshalEnvelope(protocol::kChannelDeviceMetaKey, m));
  }

  void AnswerStatus(Session& s) {
    protocol::DeviceStatusMessage m;
    {
      std::lock_guard l(mu);
      if (auto ok = RefreshLocked(); !ok) log.Error("cannot read the state file ({})", ok.error());
      const DeviceRecord* d = state.FindDevice(s.device);
      m.Status = d != nullptr ? d->status : kServerStatusRemoved;
    }
    log.Info("device {} stands '{}'", s.device, m.Status);
    Send(s, protocol::kChannelDeviceStatus,
         protocol::MarshalEnvelope(protocol::kChannelDeviceStatus, m));
  }

  void AnswerUser(Session& s, const std::string& data) {
    auto req = protocol::Unmarshal<protocol::GetUsers>(data);
    if (!req) {
      log.Warning("a user request that does not parse ({})", req.error());
      return;
    }
    protocol::UserInfos ans;
    ans.IDType = req->IDType;
    {
      std::lock_guard l(mu);
      if (auto ok = RefreshLocked(); !ok) log.Error("cannot read the state file ({})", ok.error());
      for (const protocol::GetSingleUser& one : req->Users) {
        const UserRecord* u = nullptr;
        if (req->IDType == protocol::kIDTypeID) {
          u = state.FindUserById(one.ID);
        } else if (req->IDType == protocol::kIDTypeUsername) {
          u = state.FindUserByName(one.ID);
        }
        if (u == nullptr) {
          ans.NotFound.push_back(one.ID);
        } else if (u->forbidden) {
          ans.Forbidden.push_back(one.ID);
        } else {
          ans.Users.push_back(u->ToUserInfo());
        }
      }
    }
    log.Info("user request by {}: {} found, {} not found, {} forbidden", req->IDType,
             ans.Users.size(), ans.NotFound.size(), ans.Forbidden.size());
    Send(s, protocol::kChannelUser, protocol::MarshalEnvelope(protocol::kChannelUser, ans));
  }

  // Sends `text` to every connected session (of `device` when given).
  int SendTo(const std::string& device, const std::string& text) {
    std::vector<std::shared_ptr<Session>> targets;
    {
      std::lock_guard l(mu);
      for (auto& s : sessions) {
        if (!s->done && (device.empty() || s->device == device)) targets.push_back(s);
      }
    }
    int sent = 0;
    for (auto& s : targets) {
      if (s->ws->SendText(text)) ++sent;
    }
    return sent;
  }

  int PushUserChanged(const UserRecord& u, const std::string& event) {
    protocol::UserChangeMessage m;
    m.UserID = u.id;
    m.Username = u.username;
    m.Event = event;
    m.Version = u.version;
    auto text = protocol::MarshalEnvelope(protocol::kChannelUserChangedEvent, m);
    if (!text) return 0;
    int n = SendTo("", *text);
    log.Info(">>> userChangedEvent for {} ({}) to {} agent(s)", u.username, event, n);
    return n;
  }

  // --- Commands ---

  json Execute(const json& c) {
    try {
      std::string cmd = NeedStr(c, "cmd");
      if (cmd == "info") return Info();
      if (cmd == "add-user") return AddUser(c);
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
      if (cmd == "set-device-status") return SetDeviceStatus(c);
      if (cmd == "push") return Push(c);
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

  static json Error(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

  json Info() {
    std::lock_guard l(mu);
    if (auto ok = RefreshLocked(); !ok) return Error(ok.error().Text());
    json devices = json::array();
    for (const DeviceRecord& d : state.devices) {
      bool connected = std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) {
        return !s->done && s->device == d.uuid;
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
      if (!s->done) {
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
                {"devices", devices},
                {"users", users},
                {"sessions", live},
                {"muted", muted},
                {"last_seq", next_seq - 1}};
  }

  json AddUser(const json& c) {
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
      u.totp_key = Str(c, "totp_key");
      u.forbidden = Bool(c, "forbidden", false);
      u.version = 1;
      if (auto r = SetPassword(u, password); !r) return r;
      s.users.push_back(u);
      added = u;
      return Ok();
    });
    Wipe(password);
    if (!written) return Error(written.error().Text());
    log.Info("added user {} ({})", added.username, added.id);
    json out{{"ok", true}, {"user", UserSummary(added)}};
    if (Bool(c, "notify", false)) out["notified"] = PushUserChanged(added, "created");
    return out;
  }

  json UpdateUser(const json& c, const std::string& event,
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
      if (Has(c, "totp_key")) next.totp_key = Str(c, "totp_key");
      if (Has(c, "forbidden")) next.forbidden = Bool(c, "forbidden", false);
      if (Has(c, "password")) {
        std::string password = NeedStr(c, "password");
        auto r = SetPassword(next, password);
        Wipe(password);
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
    if (Bool(c, "notify", true)) out["notified"] = PushUserChanged(updated, event);
    return out;
  }

  json DeleteUser(const json& c) {
    std::string key = NeedStr(c, "user");
    UserRecord removed;
    auto written = Mutate([&](State& s) -> Result<void> {
      UserRecord* u = s.FindUser(key);
      if (u == nullptr) return Failf("no user '{}'", key);
      removed = *u;
      s.users.erase(s.users.begin() + (u - s.users.data()));
      return Ok();
    });
    if (!written) return Error(written.error().Text());
    log.Info("deleted user {}", removed.username);
    ++removed.version;
    json out{{"ok", true}, {"user", UserSummary(removed)}};
    if (Bool(c, "notify", true)) out["notified"] = PushUserChanged(removed, "deleted");
    return out;
  }

  json SetDeviceStatus(const json& c) {
    std::string word = ServerStatusWord(NeedStr(c, "status"));
    std::string device = Str(c, "device");
    auto written = Mutate([&](State& s) -> Result<void> {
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
    std::string action = Str(c, "action", NotifyActionFor(word));
    if (Bool(c, "notify", true) && !action.empty()) {
      protocol::NotifyDeviceMessage m{action};
      auto text = protocol::MarshalEnvelope(protocol::kChannelNotifyDevice, m);
      int n = text ? SendTo(device, *text) : 0;
      log.Info(">>> notifyDevice {} to {} agent(s)", action, n);
      out["notified"] = action;
      out["sent"] = n;
    }
    return out;
  }

  json Push(const json& c) {
    std::string device = Str(c, "device");
    std::string text;
    std::string channel;
    if (Has(c, "raw")) {
      text = Str(c, "raw");
      channel = "(raw)";
    } else {
      channel = NeedStr(c, "channel");
      json data = Has(c, "data") ? c.at("data") : json::object();
      auto envelope = protocol::Marshal(protocol::Message{channel, data.dump()});
      if (!envelope) return Error(envelope.error().Text());
      text = std::move(*envelope);
    }
    int n = SendTo(device, text);
    log.Info(">>> pushed {} to {} agent(s)", channel, n);
    if (n == 0) return Error("no agent is connected");
    return json{{"ok", true}, {"sent", n}};
  }

  // Waits until `enough()` holds, the time is up or the server stops
  // (under `l`). True when `enough()` holds.
  bool WaitUntil(std::unique_lock<std::mutex>& l, std::int64_t wait_ms,
                 const std::function<bool()>& enough) {
    if (enough()) return true;
    if (wait_ms <= 0) return false;
    auto deadline = std::chrono::steady_clock::now() + Millis(wait_ms);
    cv.wait_until(l, deadline, [&] { return stopping || enough(); });
    return enough();
  }

  struct Filter {
    std::string channel;
    std::string device;
    std::int64_t since = 0;
    std::string contains;
    bool Match(const Received& r) const {
      return r.seq > since && (channel.empty() || r.channel == channel) &&
             (device.empty() || r.device == device) &&
             (contains.empty() || r.data.find(contains) != std::string::npos);
    }
  };

  Filter ReadFilter(const json& c) {
    Filter f;
    f.channel = Str(c, "channel");
    f.device = Str(c, "device");
    f.since = Int(c, "since", 0);
    f.contains = Str(c, "contains");
    return f;
  }

  json Messages(const json& c) {
    Filter f = ReadFilter(c);
    std::int64_t wait_ms = Int(c, "wait_ms", 0);
    std::int64_t min_count = Int(c, "min_count", 1);
    std::int64_t limit = Int(c, "limit", 1000);
    std::unique_lock l(mu);
    auto count = [&] {
      return std::count_if(messages.begin(), messages.end(),
                           [&](const Received& r) { return f.Match(r); });
    };
    bool enough = WaitUntil(l, wait_ms, [&] { return count() >= min_count; });
    json list = json::array();
    for (const Received& r : messages) {
      if (!f.Match(r)) continue;
      if (static_cast<std::int64_t>(list.size()) >= limit) break;
      json item{{"seq", r.seq},         {"time_ms", r.time_ms}, {"device", r.device},
                {"session", r.session}, {"channel", r.channel}, {"data", DataJson(r)}};
      if (!r.envelope) item["envelope"] = false;
      list.push_back(std::move(item));
    }
    json out{{"ok", enough || wait_ms <= 0}, {"messages", list}, {"last_seq", next_seq - 1}};
    if (!out["ok"]) out["error"] = "timed out waiting for messages";
    return out;
  }

  json Activities(const json& c) {
    Filter f;
    f.channel = protocol::kChannelLog;
    f.device = Str(c, "device");
    f.since = Int(c, "since", 0);
    std::string contains = Str(c, "contains");
    std::int64_t wait_ms = Int(c, "wait_ms", 0);
    std::int64_t min_count = Int(c, "min_count", 1);
    std::unique_lock l(mu);
    auto collect = [&] {
      json list = json::array();
      for (const Received& r : messages) {
        if (!f.Match(r)) continue;
        json batch = DataJson(r);
        if (!batch.is_array()) continue;
        for (const json& a : batch) {
          if (!a.is_object()) continue;
          std::string event = a.value("event", "");
          if (!contains.empty() && event.find(contains) == std::string::npos) continue;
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
    bool enough = WaitUntil(l, wait_ms, [&] {
      list = collect();
      return static_cast<std::int64_t>(list.size()) >= min_count;
    });
    json out{{"ok", enough || wait_ms <= 0}, {"activities", list}, {"last_seq", next_seq - 1}};
    if (!out["ok"]) out["error"] = "timed out waiting for activities";
    return out;
  }

  json Drop(const json& c) {
    std::string device = Str(c, "device");
    std::vector<std::shared_ptr<Session>> targets;
    {
      std::lock_guard l(mu);
      for (auto& s : sessions) {
        if (!s->done && (device.empty() || s->device == device)) targets.push_back(s);
      }
    }
    for (auto& s : targets) s->ws->Close();
    log.Info("dropped {} connection(s)", targets.size());
    return json{{"ok", true}, {"dropped", targets.size()}};
  }

  json Mute(const json& c) {
    std::string channel = NeedStr(c, "channel");
    bool on = Bool(c, "on", true);
    std::lock_guard l(mu);
    if (on) {
      muted.insert(channel);
    } else {
      muted.erase(channel);
    }
    return json{{"ok", true}, {"muted", muted}};
  }

  // --- Files ---

  Result<void> WriteInfo() {
    json info{{"domain", "127.0.0.1:" + std::to_string(ws->Port())},
              {"port", ws->Port()},
              {"control_port", control->Port()},
              {"control_url", "http://127.0.0.1:" + std::to_string(control->Port()) +
                                  kControlPath},
              {"token", token},
              {"ca_file", ca_path},
              {"state_file", state_path},
              {"pid", ::getpid()}};
    std::string text = info.dump(2) + "\n";
    // Replaced whole, so a reader never sees half of it.
    return utils::WriteFile(info_path, text, 0600, utils::OldMode::kReplace);
  }
};

DirectoryServer::DirectoryServer() : impl_(std::make_unique<Impl>()) {}

DirectoryServer::~DirectoryServer() { Stop(); }

Result<std::unique_ptr<DirectoryServer>> DirectoryServer::Start(ServerOptions options) {
  std::unique_ptr<DirectoryServer> server(new DirectoryServer());
  Impl& impl = *server->impl_;
  impl.opts = std::move(options);
  if (impl.opts.dir.empty()) return Fail("the server needs a folder");
  std::error_code ec;
  std::filesystem::create_directories(impl.opts.dir, ec);
  if (ec) return Failf("cannot create {} ({})", impl.opts.dir, ec.message());
  ::chmod(impl.opts.dir.c_str(), 0700);
  impl.state_path = impl.opts.state_path.empty()
                        ? utils::JoinPath(impl.opts.dir, kStateFileName)
                        : impl.opts.state_path;
  impl.info_path = utils::JoinPath(impl.opts.dir, kInfoFileName);
  impl.file = std::make_unique<directory::StateFile>(impl.state_path);
  // Makes the state file when there is none, and checks that it reads.
  if (auto s = impl.Mutate([](State&) { return Ok(); }); !s) return Fail(s.error());

  auto token = RandomBytes(24);
  if (!token) return Fail(token.error());
  for (unsigned char ch : *token) impl.token += fmt::format("{:02x}", ch);

  websocket::testing::ServerOptions ws_options;
  try {
    if (impl.opts.cert_pem.empty()) {
      impl.ca = std::make_unique<TestCA>("directory");
      auto issued = impl.ca->IssueServer({"localhost"}, {"127.0.0.1"});
      ws_options.cert_pem = issued.cert_pem;
      ws_options.key_pem = issued.key_pem;
      impl.ca_path = utils::JoinPath(impl.opts.dir, kCaFileName);
      if (auto r = utils::WriteFile(impl.ca_path, impl.ca->CertPem(), 0644); !r) {
        return Fail(r.error());
      }
    } else {
      ws_options.cert_pem = impl.opts.cert_pem;
      ws_options.key_pem = impl.opts.key_pem;
    }
    ws_options.check = [&impl](const HandshakeRequest& r) { return impl.Admit(r); };
    ws_options.port = impl.opts.port;
    impl.ws = std::make_unique<TestServer>(std::move(ws_options));
  } catch (const std::exception& e) {
    return Failf("cannot start the websocket server ({})", e.what());
  }

  auto control = ControlServer::Start(impl.opts.control_port, impl.token,
                                      [&impl](const json& c) { return impl.Execute(c); });
  if (!control) return Fail(control.error());
  impl.control = std::move(*control);
  impl.acceptor = std::thread([&impl] { impl.AcceptLoop(); });
  if (auto r = impl.WriteInfo(); !r) return Fail(r.error());
  log.Info("directory server for tenant {} at wss://{}{}, control port {}", impl.state.tenant,
           server->Domain(), websocket::kWebsocketPath, impl.control->Port());
  return server;
}

std::string DirectoryServer::Domain() const {
  return "127.0.0.1:" + std::to_string(impl_->ws->Port());
}
int DirectoryServer::Port() const { return impl_->ws->Port(); }
int DirectoryServer::ControlPort() const { return impl_->control->Port(); }
const std::string& DirectoryServer::Token() const { return impl_->token; }
std::string DirectoryServer::CaFile() const { return impl_->ca_path; }
std::string DirectoryServer::StateFile() const { return impl_->state_path; }
std::string DirectoryServer::InfoFile() const { return impl_->info_path; }

json DirectoryServer::Execute(const json& command) { return impl_->Execute(command); }

void DirectoryServer::Stop() {
  Impl& impl = *impl_;
  {
    std::lock_guard l(impl.mu);
    if (impl.stopped) return;
    impl.stopped = true;
    impl.stopping = true;
  }
  impl.cv.notify_all();
  if (impl.control) impl.control->Stop();
  impl.accepting = false;
  if (impl.acceptor.joinable()) impl.acceptor.join();
  std::vector<std::shared_ptr<Impl::Session>> sessions;
  {
    std::lock_guard l(impl.mu);
    sessions.swap(impl.sessions);
  }
  for (auto& s : sessions) s->ws->Close();
  for (auto& s : sessions) {
    if (s->thread.joinable()) s->thread.join();
  }
  impl.ws.reset();
  if (!impl.info_path.empty()) ::unlink(impl.info_path.c_str());
  log.Info("directory server stopped");
}

}  // namespace orvexa::directory
