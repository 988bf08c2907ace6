/*
 * Accepts local socket clients and answers their requests, one detached thread per connection by
 * default. A connection thread reads frames in a loop and passes each to HandleRequest, which runs
 * the handshake or finds the route, calls the handler and writes the answer. RunIpcThread keeps a
 * worker that creates servers and accepts on the newest one, replacing it when an accept fails.
 * Shutdown depends on the wait group: a pending accept and each running connection hold one count,
 * and Close returns only when the counts are gone.
 */
#include "lib/ipc/server.h"

#include <openssl/crypto.h>

#include <thread>
#include <vector>

#include "lib/ipc/log.h"
#include "lib/logger/logger.h"

namespace orvexa::ipc {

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
    if (auth == nullptr) {
      log.Warning("SRP failed");
      ResponseError(channel, E_INTERNAL, "internal error");
      return;
    }
    auto key = auth->Handshake(req->data, channel);
    if (!key) {
      log.Warning("SRP failed");
      return;
    }
    auto layer = auth->NewLayer(*key);
    // Wiped before the result is checked, so this copy of the key is cleared whether or not a
    // layer was made.
    OPENSSL_cleanse(key->data(), key->size());
    if (!layer) {
      log.Error("NewEncryptedChannel ({})", layer.error());
      return;
    }
    // Added only after the handshake has written its own answers, so those frames skip the new
    // layer and the following ones pass through it. A repeated "auth" stacks another layer.
    channel.AddPipe(std::move(*layer));
    ctx.authed = true;
    return;
  }

  const Config* route = router.Route(req->action);
  if (route == nullptr) {
    log.Error("Request of unknown action ({})", req->action);
    ResponseError(channel, E_INVALID_REQUEST, "unknown action");
    return;
  }

  Response response;
  // Stays false for a request refused for lack of authentication, so AfterHandle never runs for
  // work that was not done.
  bool handled = false;
  if (route->NeedAuthenticated && !ctx.authed) {
    response = Response::Error(E_AUTH_REQUIREDED, "action requires");
  } else {
    response = route->Handler->Handle(req->data);
    handled = true;
  }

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
  // Runs even when encoding or writing failed, and before the fallback error is sent. At most one
  // fallback follows, since a write is tried only after a successful encode.
  if (handled) route->Handler->AfterHandle(response);
  if (encode_failed) ResponseError(channel, E_INTERNAL, "encode response failed");
  if (write_failed) ResponseError(channel, E_INTERNAL, "write response failed");
}

Server::Server(std::unique_ptr<Listener> listener, const Router* route_map,
               std::shared_ptr<Authenticator> auth, ThreadStarter start_thread)
    : listener_(std::move(listener)),
      route_map_(route_map),
      auth_(std::move(auth)),
      start_thread_(std::move(start_thread)) {}

Server::~Server() {
  (void)Close();  // Close logs its own failure
}

Result<std::unique_ptr<Server>> NewServer(const std::string& address, const Router* route_map,
                                          std::shared_ptr<Authenticator> auth,
                                          const ServerOptions& options) {
  auto listener = Listen(address, options.listen);
  if (!listener) return Fail(listener.error());
  return std::unique_ptr<Server>(
      new Server(std::move(*listener), route_map, std::move(auth), options.start_thread));
}

Result<void> Server::Handle() {
  // Counted before the accept, so a Close that comes while the accept is pending waits for this
  // call to finish with the server.
  wg_.Add();
  auto conn = listener_->Accept();
  if (!conn) {
    wg_.Done();
    // Close cancels abort_ before it closes the listener, which is how a requested stop is told
    // apart from a real accept failure.
    if (abort_.Done()) {
      log.Info("ipc need to stop, stop handle");
    } else {
      log.Error("accept failed ({})", conn.error());
    }
    return Fail(conn.error());
  }
  // The accept's count now stands for the connection, until its thread ends.
  std::shared_ptr<PipeConn> c = std::move(*conn);
  if (auto started = StartConnection(c); !started) {
    // Only this client is turned away; the server goes on accepting.
    log.Error("start connection thread failed ({})", started.error());
    c->Close();
    wg_.Done();
  }
  return Ok();
}

Result<void> Server::StartConnection(std::shared_ptr<PipeConn> conn) {
  // The connection is shared because std::function needs a copyable target. Done comes last: once
  // the count drops, Close may return and the server may be destroyed, so nothing after it may
  // touch `this`.
  std::function<void()> work = [this, conn]() mutable {
    ServeConnection(*conn);
    conn.reset();
    wg_.Done();
  };
  try {
    if (start_thread_) {
      start_thread_(std::move(work));
    } else {
      std::thread(std::move(work)).detach();
    }
  } catch (const std::exception& e) {
    // The work never ran, so its Done did not either; Handle closes the connection and gives the
    // count back.
    return Fail(MakeError(e.what()));
  }
  return Ok();
}

void Server::ServeConnection(PipeConn& conn) {
  // Lives as long as the connection, so a client that reconnects has to authenticate again.
  ConnectionContext ctx;
  StringIpc ipc(conn, kDelimiter, kMaxFrameBuffer,
                [](const Error& err) { log.Error("Write failed ({})", err); });
  ChannelPipe channel(ipc);
  while (true) {
    auto frame = channel.Read();
    if (!frame) {
      log.Error("channel closed unexpectedly ({})", frame.error());
      break;
    }
    if (!frame->has_value()) {
      log.Debug("channel closed by client");
      break;
    }
    // Runs on this thread to the end before the next read, so answers leave in the order of the
    // requests.
    HandleRequest(**frame, ctx, channel, *route_map_, auth_.get());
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
                  const std::string& address, const ServerOptions& options) {
  std::mutex lock;
  Server* current = nullptr;

  // Under `lock`: makes the next server unless the service is stopping. The
  // listener of the previous server (whose accept failed) goes first, so that
  // the new one neither finds it answering on the address nor lacks its
  // descriptor; the previous server's open connections go on.
  enum class Next { kServe, kRetry, kEnd };
  auto make_server = [&](std::vector<std::unique_ptr<Server>>& servers) {
    std::lock_guard l(lock);
    // Checked under the same lock that publishes `current`. If the cancel comes before this check,
    // no server is made; if it comes after, the caller gets the lock only once `current` is set
    // and closes that server.
    if (abort_ctx.Done()) return Next::kEnd;
    if (!servers.empty()) servers.back()->Retire();
    auto server = NewServer(address, &router, auth, options);
    if (!server) {
      log.Error("create ipc server failed: {}", server.error());
      return Is(server.error(), ErrResourcesExhausted) ? Next::kRetry : Next::kEnd;
    }
    servers.push_back(std::move(*server));
    // The vector owns pointers, so its growth does not move the server this refers to.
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
      // Ends only when Handle fails, either because the server was closed or because an accept
      // went wrong; the outer loop then decides between stopping and a new server.
      while ((handled = servers.back()->Handle())) {
      }
      // Out of descriptors, a new listener's accept would fail at once
      // again: wait a little, with the old listener still holding the
      // address, before making the next one.
      if (Is(handled.error(), ErrResourcesExhausted)) abort_ctx.WaitFor(options.create_retry);
    }
    // Covers retired servers too, whose connection threads still use them. After two accept
    // failures and two successful replacements, for example, three servers are closed here.
    for (auto& s : servers) (void)s->Close();  // each logs its own failure
    // Cleared before `servers` is destroyed on return, so the caller cannot call Close on a freed
    // server.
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

  // Also waits for the cancel when the worker has already given up, so this function does not
  // return early after a failed creation.
  abort_ctx.Wait();
  {
    std::lock_guard l(lock);
    // Makes the worker's pending Handle fail; without it the join below could wait on an accept
    // that no client completes.
    if (current != nullptr) (void)current->Close();  // logged by Close
  }
  worker.join();
}

}  // namespace orvexa::ipc
