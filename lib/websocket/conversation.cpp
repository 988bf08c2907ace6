#include "lib/websocket/conversation.h"

#include <malloc.h>

#include <exception>
#include <thread>
#include <utility>

#include "lib/websocket/internal.h"
#include "lib/websocket/log.h"

namespace orvexa::websocket {

namespace {

bool SameChannel(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// One envelope of the send queue and whoever waits to learn its fate. An
// envelope that goes away unwritten (no room in the queue, the run ended,
// Reset, a failed write) tells its waiter that it was dropped.
class Outgoing {
 public:
  Outgoing(std::string envelope, SendDone done)
      : envelope_(std::move(envelope)), done_(std::move(done)) {}
  Outgoing(Outgoing&& other) noexcept
      : envelope_(std::move(other.envelope_)), done_(std::exchange(other.done_, nullptr)) {}
  Outgoing& operator=(Outgoing&& other) noexcept {
    if (this != &other) {
      Settle(SendOutcome::kDropped);
      envelope_ = std::move(other.envelope_);
      done_ = std::exchange(other.done_, nullptr);
    }
    return *this;
  }
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  ~Outgoing() { Settle(SendOutcome::kDropped); }

  const std::string& Envelope() const { return envelope_; }
  // Tells the waiter, once; later calls do nothing.
  void Settle(SendOutcome outcome) {
    if (SendDone done = std::exchange(done_, nullptr)) done(outcome);
  }

 private:
  std::string envelope_;
  SendDone done_;
};

// One run's context and queues; replaced whole by Reset.
struct conversation::RunState {
  Context ctx = Context::Background().WithCancel();
  Channel<std::string> requestBuffer{0};
  Channel<Outgoing> responseBuffer{1};
};

void MessageRoute::AddRoute(std::string name, std::shared_ptr<MessageHandlerInterface> handler) {
  if (!handler) return;
  routes_[std::move(name)] = std::move(handler);
}

void MessageRoute::AddRoute(std::string name, std::function<void(const std::string&)> fn) {
  if (!fn) return;
  AddRoute(std::move(name), std::make_shared<FuncHandler>(std::move(fn)));
}

std::shared_ptr<MessageHandlerInterface> MessageRoute::Route(std::string_view name) const {
  auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : it->second;
}

MessageRoute NewMessageRoute() { return MessageRoute(); }

conversation::conversation(Duration buffer_response_timeout)
    : buffer_response_timeout_(buffer_response_timeout) {}

conversation::~conversation() = default;

void conversation::Reset() {
  auto fresh = std::make_shared<RunState>();
  std::shared_ptr<RunState> old;
  {
    std::lock_guard l(state_mu_);
    old = std::exchange(state_, fresh);
  }
  // Whoever still waits on the old queues (a late BufferResponse) gives up,
  // and whatever they hold is dropped.
  if (old) {
    old->ctx.Cancel();
    DropQueued(*old);
  }
}

void conversation::DropQueued(RunState& s) {
  // Closing first: a BufferResponse racing with this finds the queue closed
  // and drops its envelope itself.
  s.responseBuffer.Close();
  while (s.responseBuffer.Receive(nullptr, Duration::zero())) {
  }
}

void conversation::SetConn(std::shared_ptr<ConnectionInterface> conn) {
  std::lock_guard l(state_mu_);
  conn_ = std::move(conn);
}

void conversation::SetRouteMap(MessageRoute route) {
  auto table = std::make_shared<const MessageRoute>(std::move(route));
  std::lock_guard l(lock_);
  routeMap_ = std::move(table);
}

void conversation::SetBufferResponseTimeout(Duration d) {
  std::lock_guard l(state_mu_);
  buffer_response_timeout_ = d;
}

std::shared_ptr<conversation::RunState> conversation::Current() const {
  std::lock_guard l(state_mu_);
  return state_;
}

void conversation::Run() {
  std::shared_ptr<RunState> s;
  std::shared_ptr<ConnectionInterface> conn;
  {
    std::lock_guard l(state_mu_);
    s = state_;
    conn = conn_;
  }
  if (!s) return;  // never armed: nothing to run

  // Each thread repeats its step until the run is cancelled; the first
  // failure cancels the run and closes the connection, which also ends a
  // read that would otherwise wait for the server's next message.
  auto loop = [&s, &conn](const std::function<Result<void>()>& step) {
    while (!s->ctx.Done()) {
      Result<void> r = step();
      if (!r) {
        log.Warning("{}", r.error());
        s->ctx.Cancel();
        if (conn) (void)conn->Close();  // the step's failure is the one logged
        return;
      }
    }
  };
  std::thread reader([&] {
    loop([&] { return ReadStep(*s); });
    log.Info("readConn thread done");
  });
  std::thread handler([&] {
    loop([&] { return HandleStep(*s); });
    log.Info("handle message thread done");
  });
  std::thread sender([&] {
    loop([&] { return SendStep(*s, Duration(-1)); });
    log.Info("send response thread done");
  });
  reader.join();
  handler.join();
  sender.join();
  // The sender has stopped: an envelope still queued is never written.
  DropQueued(*s);
}

Result<void> conversation::readConn() {
  std::shared_ptr<RunState> s = Current();
  if (!s) return Fail(std::string("conversation not armed"));
  return ReadStep(*s);
}

Result<void> conversation::handleMessage() {
  std::shared_ptr<RunState> s = Current();
  if (!s) return Fail(std::string("conversation not armed"));
  return HandleStep(*s);
}

Result<void> conversation::SendResponse(Duration wait) {
  std::shared_ptr<RunState> s = Current();
  if (!s) return Ok();
  return SendStep(*s, wait);
}

Context conversation::RunContext() const {
  if (std::shared_ptr<RunState> s = Current()) return s->ctx;
  Context none = Context::Background();
  none.Cancel();
  return none;
}

Result<void> conversation::ReadStep(RunState& s) {
  std::shared_ptr<ConnectionInterface> conn;
  {
    std::lock_guard l(state_mu_);
    conn = conn_;
  }
  if (!conn) return Fail(std::string("no connection"));
  Result<ReadResult> msg = conn->ReadMessage();
  if (!msg) return Fail(msg.error());
  if (msg->type != TextMessage) return Fail(std::string("Fail to get text message"));
  // Waits until the handler thread takes it; dropped when the run ends first.
  s.requestBuffer.Send(std::move(msg->data), &s.ctx);
  return Ok();
}

Result<void> conversation::HandleStep(RunState& s) {
  std::optional<std::string> raw = s.requestBuffer.Receive(&s.ctx);
  if (!raw) return Ok();
  const bool large = raw->size() >= kLargeMessage;
  Result<void> handled = HandleMessage(std::move(*raw));
  // What a large message took goes back to the system once it is handled,
  // not only to the heap.
  if (large) ::malloc_trim(0);
  return handled;
}

Result<void> conversation::HandleMessage(std::string raw) {
  Result<protocol::Message> msg = protocol::Unmarshal<protocol::Message>(raw);
  if (!msg) return Fail(WrapF(msg.error(), "Fail to load message json: {}", msg.error()));
  std::string().swap(raw);  // the message's data is all that is kept of it
  // A "user" answer is parsed once: for this log line and for its handler.
  std::optional<protocol::UserInfos> infos;
  if (SameChannel(msg->Channel, protocol::kChannelUser)) {
    if (Result<protocol::UserInfos> parsed = protocol::Unmarshal<protocol::UserInfos>(msg->Data)) {
      infos = std::move(*parsed);
    }
    log.Info("<<< {}", filterOutSensitive(*msg, infos ? &*infos : nullptr));
  } else {
    log.Info("<<< {}", filterOutSensitive(*msg));
  }

  std::shared_ptr<MessageHandlerInterface> handler;
  {
    std::lock_guard l(lock_);
    if (routeMap_) handler = routeMap_->Route(msg->Channel);
  }
  if (!handler) return Failf("Message from unknown channel: {}", msg->Channel);

  log.Info("Handle message '{}' start", msg->Channel);
  try {
    auto* users = infos ? dynamic_cast<UserAnswerHandler*>(handler.get()) : nullptr;
    if (users != nullptr) {
      msg->Data.clear();
      msg->Data.shrink_to_fit();
      users->HandleUsers(std::move(*infos));
    } else {
      handler->Handle(msg->Data);
    }
  } catch (const std::exception& e) {
    log.Error("Handle message '{}' failed: {}", msg->Channel, e.what());
  } catch (...) {
    log.Error("Handle message '{}' failed", msg->Channel);
  }
  log.Info("Handle message '{}' done", msg->Channel);
  return Ok();
}

Result<void> conversation::SendStep(RunState& s, Duration wait) {
  std::optional<Outgoing> out = s.responseBuffer.Receive(&s.ctx, wait);
  if (!out) return Ok();
  const std::string& envelope = out->Envelope();
  if (Result<protocol::Message> m = protocol::Unmarshal<protocol::Message>(envelope)) {
    log.Info(">>> [{}] {}", m->Channel, m->Data);
  }
  std::shared_ptr<ConnectionInterface> conn;
  {
    std::lock_guard l(state_mu_);
    conn = conn_;
  }
  if (!conn) return Fail(std::string("no connection"));
  Result<void> written = conn->WriteMessage(TextMessage, envelope);
  if (written) out->Settle(SendOutcome::kWritten);
  return written;
}

Result<void> conversation::QueueEnvelope(std::string envelope, SendDone done) {
  std::shared_ptr<RunState> s;
  Duration timeout;
  {
    std::lock_guard l(state_mu_);
    s = state_;
    timeout = buffer_response_timeout_;
  }
  // An envelope that is not queued drops itself, telling `done`.
  Outgoing out(std::move(envelope), std::move(done));
  if (!s || s->ctx.Done()) return Ok();
  if (s->responseBuffer.Send(std::move(out), &s->ctx, timeout) == ChanStatus::kTimeout) {
    return Fail(ErrorTimeout);
  }
  return Ok();
}

Result<void> conversation::Close() {
  std::shared_ptr<ConnectionInterface> conn;
  {
    std::lock_guard l(state_mu_);
    conn = conn_;
  }
  if (!conn) return Ok();
  return conn->Close();
}

conversation& Conversation() {
  static conversation* instance = new conversation();
  return *instance;
}

std::string filterOutSensitive(const protocol::Message& message, const protocol::UserInfos* infos) {
  std::string out = "[" + message.Channel + "] ";
  if (infos == nullptr) return out;
  // The answer's text with the users written one at a time into the list
  // (the same text as the whole answer's, without a copy of every user or a
  // document of them all at once).
  protocol::UserInfos shell;
  shell.NotFound = infos->NotFound;
  shell.Forbidden = infos->Forbidden;
  shell.IDType = infos->IDType;
  Result<std::string> text = protocol::Marshal(shell);
  if (!text) return out;
  constexpr std::string_view kEmptyUsers = R"(,"users":[],)";
  const std::size_t at = text->rfind(kEmptyUsers);
  if (at == std::string::npos) return out;
  std::string users = "[";
  for (const protocol::UserInfo& user : infos->Users) {
    protocol::UserInfo u = user;
    u.HashMeta = kMask;
    u.HashType = kMask;
    u.SrpSalt = kMask;
    u.SrpVerifier = kMask;
    u.TOTPKey = kMask;
    Result<std::string> one = protocol::Marshal(u);
    if (!one) return out;
    if (users.size() > 1) users += ',';
    users += *one;
  }
  users += ']';
  out += std::string_view(*text).substr(0, at);
  out += R"(,"users":)";
  out += users;
  out += ',';
  out += std::string_view(*text).substr(at + kEmptyUsers.size());
  return out;
}

std::string filterOutSensitive(const protocol::Message& message) {
  std::string out = "[" + message.Channel + "] ";
  if (SameChannel(message.Channel, protocol::kChannelUser)) {
    Result<protocol::UserInfos> infos = protocol::Unmarshal<protocol::UserInfos>(message.Data);
    return filterOutSensitive(message, infos ? &*infos : nullptr);
  }
  if (SameChannel(message.Channel, protocol::kChannelDeviceMetaKey)) return out;
  out += message.Data;
  return out;
}

}  // namespace orvexa::websocket
