// The connected agents: one reading thread per session, the answers to the
// agent's requests from the state, and messages pushed to the agents.

#include <algorithm>
#include <chrono>
#include <optional>

#include "lib/crypto/keys.h"
#include "lib/crypto/wipe.h"
#include "lib/protocol/messages.h"
#include "lib/utils/base64.h"
#include "tools/directory-server/server_internal.h"

namespace orvexa::directory {

namespace {

using Millis = std::chrono::milliseconds;

// How often idle loops look for a stop.
constexpr Millis kPollPeriod(200);

}  // namespace

// Wall-clock milliseconds since the Unix epoch, used to stamp sessions and messages. The clock can
// be set back, so the order of messages rests on `seq` and not on these times.
std::int64_t NowMs() {
  return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits at most one poll period at a time, so a cleared `accepting` is noticed even when no agent
// connects. Finished sessions are reaped on every pass, before the check for a new one, so their
// threads are joined on a quiet server too.
void DirectoryServer::Impl::AcceptLoop() {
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
      // The id, the list entry and the peak change under one lock. The peak is taken after the
      // push so that it counts the newcomer: with two sessions open and a peak of 2, a third makes
      // it 3.
      std::lock_guard l(mu);
      session->id = next_session++;
      sessions.push_back(session);
      peak_sessions = std::max(peak_sessions, OpenSessionsLocked());
    }
    log.Info("agent {} connected (session {})", session->device, session->id);
    // The lambda holds its own reference, so the Session outlives its removal from the list while
    // ReadLoop still runs. The reaping above happens on this same thread and so meets the session
    // only once `thread` is set.
    session->thread = std::thread([this, session] { ReadLoop(*session); });
  }
}

// The caller holds `mu`. The list can still contain closed sessions that wait to be reaped, hence
// a count of the open ones and not the list's size.
int DirectoryServer::Impl::OpenSessionsLocked() {
  return static_cast<int>(
      std::count_if(sessions.begin(), sessions.end(), [](const auto& s) { return s->Open(); }));
}

// Takes the finished sessions off the list under the lock but joins them after releasing it.
// ReadLoop sets `done` and then locks `mu` for its last notification, so a join made while holding
// `mu` could wait forever.
void DirectoryServer::Impl::ReapSessions() {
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

bool DirectoryServer::Impl::Stopping() {
  std::lock_guard l(mu);
  return stopping;
}

// Runs on the session's own thread and answers one message before reading the next. An empty
// Receive may be a mere timeout or a closed connection; the zero-length WaitClosed tells them
// apart without a further wait.
void DirectoryServer::Impl::ReadLoop(Session& s) {
  while (!Stopping()) {
    std::optional<std::string> text = s.ws->Receive(kPollPeriod);
    if (text) {
      Handle(s, *text);
    } else if (s.ws->WaitClosed(Millis(0))) {
      break;
    }
  }
  log.Info("agent {} disconnected (session {})", s.device, s.id);
  // `done` is set before `mu` is taken for the notification. A waiter that tests it under `mu`
  // then either sees it set or is already asleep when the wake-up comes, so the end of a session
  // is not missed.
  s.done = true;
  std::lock_guard l(mu);
  cv.notify_all();
}

// Numbers and appends under one lock, so the list stays in `seq` order, then drops the oldest
// entries beyond the limit. With a limit of 3, adding message 4 to 1, 2, 3 leaves 2, 3, 4.
void DirectoryServer::Impl::Record(Received r) {
  std::lock_guard l(mu);
  r.seq = next_seq++;
  messages.push_back(std::move(r));
  while (messages.size() > opts.max_messages) messages.pop_front();
  cv.notify_all();
}

// Records the message before anything is answered, so text that is no envelope, muted channels and
// channels without an answer all show up in the record too.
void DirectoryServer::Impl::Handle(Session& s, const std::string& text) {
  auto msg = protocol::Unmarshal<protocol::Message>(text);
  Received r;
  r.time_ms = NowMs();
  r.device = s.device;
  r.session = s.id;
  if (msg) {
    r.channel = msg->Channel;
    r.data = msg->Data;
  } else {
    // Text that does not parse is kept raw and marked, so a reader of the record can tell it from
    // the data of a real envelope.
    r.data = text;
    r.envelope = false;
  }
  log.Info("<<< [{}] {} ({} bytes)", s.device, msg ? msg->Channel : "(not an envelope)",
           text.size());
  Record(std::move(r));
  if (!msg) return;
  {
    // The lock ends with this block because the Answer methods below take `mu` themselves.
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

// Takes the result of the marshalling as it comes, so the callers need no error branch of their
// own. Failures end in the log; the caller is not told.
void DirectoryServer::Impl::Send(Session& s, std::string_view channel,
                                 const Result<std::string>& text) {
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

// Copies both keys out under the lock, then encrypts and sends without it, so a slow agent does
// not hold up the other sessions. A device that is not enrolled gets no reply at all.
void DirectoryServer::Impl::AnswerMetaKey(Session& s) {
  std::string master;
  std::string device_key;
  {
    std::lock_guard l(mu);
    // A failed refresh is logged and not fatal: the answer is built from what `state` holds at
    // that point.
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
  // Both copies are wiped before the result is checked, so the error path does not leave them
  // behind either.
  crypto::Wipe(master);
  crypto::Wipe(device_key);
  if (!sealed) {
    log.Error("cannot seal the master key for {} ({})", s.device, sealed.error());
    return;
  }
  protocol::DeviceMetaKeyMessage m{utils::Base64Encode(*sealed)};
  Send(s, protocol::kChannelDeviceMetaKey,
       protocol::MarshalEnvelope(protocol::kChannelDeviceMetaKey, m));
}

void DirectoryServer::Impl::AnswerStatus(Session& s) {
  protocol::DeviceStatusMessage m;
  {
    std::lock_guard l(mu);
    if (auto ok = RefreshLocked(); !ok) log.Error("cannot read the state file ({})", ok.error());
    const DeviceRecord* d = state.FindDevice(s.device);
    // Unlike the master key request, an unknown device does get an answer here: the removed
    // status.
    m.Status = d != nullptr ? d->status : kServerStatusRemoved;
  }
  log.Info("device {} stands '{}'", s.device, m.Status);
  Send(s, protocol::kChannelDeviceStatus,
       protocol::MarshalEnvelope(protocol::kChannelDeviceStatus, m));
}

void DirectoryServer::Impl::AnswerUser(Session& s, const std::string& data) {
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
      // `u` stays null for an ID type other than the two below, so every entry of such a request
      // lands in NotFound. Each requested entry goes to exactly one of the three lists, and one
      // asked for twice is answered twice.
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
int DirectoryServer::Impl::SendTo(const std::string& device, const std::string& text,
                                  bool binary) {
  // The shared references let the sending happen outside the lock: a session reaped meanwhile
  // stays alive until this list goes.
  std::vector<std::shared_ptr<Session>> targets;
  {
    std::lock_guard l(mu);
    for (auto& s : sessions) {
      if (s->Open() && (device.empty() || s->device == device)) targets.push_back(s);
    }
  }
  int sent = 0;
  for (auto& s : targets) {
    // Counts the sends that succeeded and not the targets: three targets with one failure give 2.
    if (binary ? s->ws->SendBinary(text) : s->ws->SendText(text)) ++sent;
  }
  return sent;
}

int DirectoryServer::Impl::PushUserChanged(const UserRecord& u, const std::string& event) {
  protocol::UserChangeMessage m;
  m.UserID = u.id;
  m.Username = u.username;
  m.Event = event;
  m.Version = u.version;
  auto text = protocol::MarshalEnvelope(protocol::kChannelUserChangedEvent, m);
  // A message that cannot be built gives 0, which the caller cannot tell from having no agent
  // connected.
  if (!text) return 0;
  int n = SendTo("", *text);
  log.Info(">>> userChangedEvent for {} ({}) to {} agent(s)", u.username, event, n);
  return n;
}

}  // namespace orvexa::directory
