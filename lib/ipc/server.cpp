#include "lib/ipc/server.h"

#include <openssl/crypto.h>

#include <thread>
#include <vector>

#include "lib/crypto/wipe.h"
#include "lib/ipc/log.h"
#include "lib/logger/logger.h"

namespace orvexa::ipc {

namespace {

// The slots of the options' caps.
std::shared_ptr<ConnectionSlots> NewSlots(const ServerOptions& options) {
  return std::make_shared<ConnectionSlots>(SlotLimits{.max_connections = options.max_connections,
                                                      .max_per_user = options.max_per_user,
                                                      .root_reserve = options.root_reserve});
}

// What a peer other than root may ask besides "auth": the read-only status,
// and the one-time code of its own sign-in (a screen locker's).
bool OpenToEveryPeer(std::string_view action) {
  return action == "check_master_key" || action == "check_websocket_connected" || action == "verify_code";
}

// The connection's sign-in, as every successful one makes it.
void SignInOn(ConnectionContext& ctx, std::string username, const user::context::UserCtx& record) {
  ctx.authed = true;
  ctx.username = std::move(username);
  ctx.user = PublicFieldsOf(record);
}

// A sign-in whose password was right waits for the code: until then the
// connection is encrypted but signs in nobody.
void AwaitCode(ConnectionContext& ctx, SignedIn& signed_in) {
  ctx.authed = false;
  ctx.username.clear();
  ctx.user = {};
  ctx.pending = PendingSignIn{.username = std::move(signed_in.username),
                              .user = PublicFieldsOf(signed_in.record),
                              .code_key = std::move(signed_in.code_key)};
}

// The pending sign-in, once its code was right, becomes the connection's.
void CompletePendingSignIn(ConnectionContext& ctx) {
  if (!ctx.pending) return;
  PendingSignIn done = std::move(*ctx.pending);
  ctx.pending.reset();
  SignInOn(ctx, std::move(done.username), done.user);
}

// Bounds every read of a handshake by the exchange time-out, for as long as
// the handshake runs.
class ExchangeBound {
 public:
  explicit ExchangeBound(const ConnectionContext& ctx) : frames_(ctx.frames) {
    if (frames_ != nullptr) {
      frames_->SetExchangeDeadline(std::chrono::steady_clock::now() + ctx.exchange_timeout);
    }
  }
  ~ExchangeBound() {
    if (frames_ != nullptr) frames_->SetExchangeDeadline(std::nullopt);
  }
  ExchangeBound(const ExchangeBound&) = delete;
  ExchangeBound& operator=(const ExchangeBound&) = delete;

 private:
  StringIpc* frames_;
};

// Runs "auth": on success every later frame goes through the session's layer.
void Authenticate(std::string_view auth_data, ConnectionContext& ctx, ChannelPipe& channel,
                  Authenticator* auth) {
  ctx.pending.reset();  // a code pending belongs to the handshake this one replaces
  if (auth == nullptr) {
    log.Warning("SRP failed");
    ResponseError(channel, E_INTERNAL, "internal error");
    return;
  }
  Result<SignedIn> signed_in;
  {
    ExchangeBound bound(ctx);
    signed_in = auth->Handshake(auth_data, channel, ctx.peer);
  }
  if (!signed_in) {
    log.Warning("SRP failed");
    return;
  }
  std::string& key = signed_in->key;
  auto layer = auth->NewLayer(key);
  OPENSSL_cleanse(key.data(), key.size());
  if (!layer) {
    log.Error("NewEncryptedChannel ({})", layer.error());
    return;
  }
  channel.AddPipe(std::move(*layer));
  if (signed_in->code_key) {
    AwaitCode(ctx, *signed_in);
    return;
  }
  SignInOn(ctx, std::move(signed_in->username), signed_in->record);
}

}  // namespace

user::context::UserCtx PublicFieldsOf(const user::context::UserCtx& record) {
  user::context::UserCtx kept;
  kept.UserID = record.UserID;
  kept.Username = record.Username;
  kept.DisplayName = record.DisplayName;
  kept.Privilege = record.Privilege;
  kept.UID = record.UID;
  kept.GID = record.GID;
  kept.UserStatus = record.UserStatus;
  return kept;
}

void ResponseError(IChannel& channel, int code, std::string reason) {
  std::string encoded;
  try {
    encoded = EncodeJson(Response::Error(code, std::move(reason)).ToJson());
  } catch (const std::exception& e) {
    log.Error("Encode response failed ({})", e.what());
    return;
  }
  if (auto r = channel.Write(encoded); !r) log.Error("Send response failed ({})", r.error());
}

// Encoding and write failures end in the log; the caller gets no result to act on.
void ResponseClient(const Json& response, IChannel& channel) {
  std::string encoded;
  try {
    encoded = EncodeJson(response);
  } catch (const std::exception& e) {
    log.Error("Fail to encode response ({})", e.what());
    return;
  }
  if (auto r = channel.Write(encoded); !r) log.Error("Response failed ({})", r.error());
}

void HandleRequest(std::string_view frame, ConnectionContext& ctx, ChannelPipe& channel,
                   const Router& router, Authenticator* auth) {
  auto req = ParseRequest(frame);
  if (!req) {
    log.Error("Fail to parse request ({}, {} bytes)", req.error(), frame.size());
    ResponseError(channel, E_INVALID_REQUEST, "invalid request");
    return;
  }

  if (req->action == "auth") {
    Authenticate(req->data, ctx, channel, auth);
    return;
  }

  const Config* route = router.Route(req->action);
  if (route == nullptr) {
    log.Error("Request of unknown action ({})", req->action);
    ResponseError(channel, E_INVALID_REQUEST, "unknown action");
    return;
  }

  Response response;
  bool handled = false;
  if (!ctx.peer.Privileged() && !OpenToEveryPeer(req->action)) {
    log.Debug("Request of {} by uid {} refused", req->action, ctx.peer.uid);
    response = Response::Error(E_NO_PERMISSION, "no permission");
  } else if (route->NeedAuthenticated && !ctx.authed) {
    response = Response::Error(E_AUTH_REQUIREDED, "action requires");
  } else {
    response = route->Handler->HandleOn(req->data, ctx);
    handled = true;
    if (route->CompletesSignIn && response.success) CompletePendingSignIn(ctx);
  }
  crypto::Wipe(req->data);  // a request may quote a secret (a one-time code)

  crypto::SecretString encoded;  // the answer may quote a secret: wiped when released
  bool encode_failed = false;
  try {
    encoded = response.Encode();
  } catch (const std::exception& e) {
    log.Error("Encode response failed ({})", e.what());
    encode_failed = true;
  }
  bool write_failed = false;
  if (!encode_failed) {
    if (auto r = channel.Write(encoded); !r) {
      log.Error("Send response failed ({})", r.error());
      write_failed = true;
    }
  }
  if (handled) route->Handler->AfterHandle(response);
  if (encode_failed) ResponseError(channel, E_INTERNAL, "encode response failed");
  if (write_failed) ResponseError(channel, E_INTERNAL, "write response failed");
}

Server::Server(std::unique_ptr<Listener> listener, const Router* route_map,
               std::shared_ptr<Authenticator> auth, const ServerOptions& options)
    : listener_(std::move(listener)),
      route_map_(route_map),
      auth_(std::move(auth)),
      start_thread_(options.start_thread),
      frame_timeout_(options.frame_timeout),
      code_timeout_(options.code_timeout),
      exchange_timeout_(options.exchange_timeout),
      slots_(options.slots ? options.slots : NewSlots(options)),
      refusals_(options.refusal_log_interval) {}

Server::~Server() {
  (void)Close();  // Close logs its own failure
}

Result<std::unique_ptr<Server>> NewServer(const std::string& address, const Router* route_map,
                                          std::shared_ptr<Authenticator> auth,
                                          const ServerOptions& options) {
  auto listener = Listen(address, options.listen);
  if (!listener) return Fail(listener.error());
  return std::unique_ptr<Server>(new Server(std::move(*listener), route_map, std::move(auth), options));
}

Result<void> Server::Handle() {
  wg_.Add();
  auto conn = listener_->Accept();
  if (!conn) {
    wg_.Done();
    if (Is(conn.error(), ErrTurnedAway)) {
      refusals_.Refused(conn.error().Text());
      return Ok();
    }
    if (abort_.Done()) {
      log.Info("ipc need to stop, stop handle");
    } else {
      log.Error("accept failed ({})", conn.error());
    }
    return Fail(conn.error());
  }
  // The accept's count now stands for the connection, until its thread ends.
  std::shared_ptr<PipeConn> c = std::move(*conn);
  const uid_t owner = c->Peer().real_uid;
  if (auto slot = slots_->Take(owner); !slot) {
    c.reset();  // closed at once: no thread, no answer
    wg_.Done();
    refusals_.Refused(slot.error().Text());
    return Ok();
  }
  refusals_.Flush();
  if (auto started = StartConnection(c); !started) {
    // Only this client is turned away; the server goes on accepting.
    log.Error("start connection thread failed ({})", started.error());
    c->Close();
    slots_->Release(owner);
    wg_.Done();
  }
  return Ok();
}

Result<void> Server::StartConnection(std::shared_ptr<PipeConn> conn) {
  std::function<void()> work = [this, conn]() mutable {
    const uid_t owner = conn->Peer().real_uid;
    ServeConnection(*conn);
    conn.reset();
    slots_->Release(owner);
    wg_.Done();
  };
  try {
    if (start_thread_) {
      start_thread_(std::move(work));
    } else {
      std::thread(std::move(work)).detach();
    }
  } catch (const std::exception& e) {
    return Fail(MakeError(e.what()));
  }
  return Ok();
}

void Server::ServeConnection(PipeConn& conn) {
  StringIpc ipc(conn, kDelimiter, kMaxFrameBuffer,
                [](const Error& err) { log.Error("Write failed ({})", err); });
  ConnectionContext ctx{.peer = conn.Peer(), .frames = &ipc, .exchange_timeout = exchange_timeout_};
  ChannelPipe channel(ipc);
  while (true) {
    ipc.SetFrameTimeout(ctx.pending ? code_timeout_ : frame_timeout_);
    auto frame = channel.Read();
    if (!frame && Is(frame.error(), ErrTimedOut)) {
      log.Info("Connection of uid {} (pid {}) cut: {}", ctx.peer.real_uid, ctx.peer.pid, frame.error());
      break;
    }
    if (!frame) {
      log.Error("channel closed unexpectedly ({})", frame.error());
      break;
    }
    if (!frame->has_value()) {
      log.Debug("channel closed by client");
      break;
    }
    HandleRequest(**frame, ctx, channel, *route_map_, auth_.get());
    crypto::Wipe(**frame);
  }
  conn.Close();
}

Result<void> Server::Close() {
  std::lock_guard lock(lock_);
  if (stopped_) return Ok();
  stopped_ = true;
  abort_.Cancel();
  auto r = listener_->Close();
  if (!r) log.Warning("ipc close failed {}", r.error());
  // Waits with lock_ held: a second Close blocks until the first is done, then returns Ok whatever
  // the first returned. A connection's own thread must not call this, as it would wait for its own
  // count.
  wg_.Wait();
  return r;
}

// Leaves stopped_ unset, so a later Close still waits for the connections of this server.
void Server::Retire() {
  if (auto r = listener_->Release(); !r) log.Warning("ipc close failed {}", r.error());
}

void RunIpcThread(const Context& abort_ctx, const Router& router, std::shared_ptr<Authenticator> auth,
                  const std::string& address, const ServerOptions& given) {
  ServerOptions options = given;
  if (!options.slots) options.slots = NewSlots(options);  // one count for every server made here
  std::mutex lock;
  Server* current = nullptr;

  // Under `lock`: makes the next server unless the service is stopping. The
  // listener of the previous server (whose accept failed) goes first, so that
  // the new one neither finds it answering on the address nor lacks its
  // descriptor; the previous server's open connections go on.
  enum class Next { kServe, kRetry, kEnd };
  auto make_server = [&](std::vector<std::unique_ptr<Server>>& servers) {
    std::lock_guard l(lock);
    if (abort_ctx.Done()) return Next::kEnd;
    if (!servers.empty()) servers.back()->Retire();
    auto server = NewServer(address, &router, auth, options);
    if (!server) {
      log.Error("create ipc server failed: {}", server.error());
      return Is(server.error(), ErrResourcesExhausted) ? Next::kRetry : Next::kEnd;
    }
    servers.push_back(std::move(*server));
    current = servers.back().get();
    return Next::kServe;
  };

  auto work = [&] {
    std::vector<std::unique_ptr<Server>> servers;
    while (!abort_ctx.Done()) {
      Next next = make_server(servers);
      if (next == Next::kEnd) break;
      if (next == Next::kRetry) {
        abort_ctx.WaitFor(options.create_retry);
        continue;
      }
      Result<void> handled;
      while ((handled = servers.back()->Handle())) {
      }
      // Out of descriptors, a new listener's accept would fail at once
      // again: wait a little, with the old listener still holding the
      // address, before making the next one.
      if (Is(handled.error(), ErrResourcesExhausted)) abort_ctx.WaitFor(options.create_retry);
    }
    for (auto& s : servers) (void)s->Close();  // each logs its own failure
    std::lock_guard l(lock);
    current = nullptr;
  };

  std::thread worker;
  try {
    worker = std::thread(work);
  } catch (const std::exception& e) {
    log.Error("create ipc server failed: {}", e.what());
    return;
  }

  abort_ctx.Wait();
  {
    std::lock_guard l(lock);
    if (current != nullptr) (void)current->Close();  // logged by Close
  }
  worker.join();
}

}  // namespace orvexa::ipc
