#include "lib/ipc/server.h"

#include <openssl/crypto.h>

#include <thread>
#include <vector>

#include "lib/logger/logger.h"

namespace orvexa::ipc {

namespace {
logger::CLogger& log = logger::New("lib_ipc");
}  // namespace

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
    log.Error("Fail to parse request ({}, {})", req.error(), frame);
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
    OPENSSL_cleanse(key->data(), key->size());
    if (!layer) {
      log.Error("NewEncryptedChannel ({})", layer.error());
      return;
    }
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
  if (handled) route->Handler->AfterHandle(response);
  if (encode_failed) ResponseError(channel, E_INTERNAL, "encode response failed");
  if (write_failed) ResponseError(channel, E_INTERNAL, "write response failed");
}

Server::Server(std::unique_ptr<Listener> listener, const Router* route_map,
               std::shared_ptr<Authenticator> auth)
    : listener_(std::move(listener)), route_map_(route_map), auth_(std::move(auth)) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> NewServer(const std::string& address, const Router* route_map,
                                          std::shared_ptr<Authenticator> auth) {
  auto listener = Listen(address);
  if (!listener) return Fail(listener.error());
  return std::unique_ptr<Server>(new Server(std::move(*listener), route_map, std::move(auth)));
}

Result<void> Server::Handle() {
  wg_.Add();
  auto conn = listener_->Accept();
  if (!conn) {
    wg_.Done();
    if (abort_.Done()) {
      log.Info("ipc need to stop, stop handle");
    } else {
      log.Error("accept failed ({})", conn.error());
    }
    return Fail(conn.error());
  }
  // The accept's count now stands for the connection.
  std::thread([this, c = std::move(*conn)]() mutable {
    ServeConnection(std::move(c));
    wg_.Done();
  }).detach();
  return Ok();
}

void Server::ServeConnection(std::unique_ptr<PipeConn> conn) {
  ConnectionContext ctx;
  StringIpc ipc(*conn);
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
    HandleRequest(**frame, ctx, channel, *route_map_, auth_.get());
  }
  conn->Close();
}

Result<void> Server::Close() {
  std::lock_guard lock(lock_);
  if (stopped_) return Ok();
  stopped_ = true;
  abort_.Cancel();
  auto r = listener_->Close();
  if (!r) log.Warning("ipc close failed {}", r.error());
  wg_.Wait();
  return r;
}

void RunIpcThread(const Context& abort_ctx, const Router& router, std::shared_ptr<Authenticator> auth,
                  const std::string& address) {
  std::mutex lock;
  Server* current = nullptr;

  std::thread worker([&] {
    std::vector<std::unique_ptr<Server>> servers;
    while (!abort_ctx.Done()) {
      {
        std::lock_guard l(lock);
        if (abort_ctx.Done()) break;
        auto server = NewServer(address, &router, auth);
        if (!server) {
          log.Error("create ipc server failed: {}", server.error());
          break;
        }
        servers.push_back(std::move(*server));
        current = servers.back().get();
      }
      while (servers.back()->Handle()) {
      }
    }
    for (auto& s : servers) s->Close();
    std::lock_guard l(lock);
    current = nullptr;
  });

  abort_ctx.Wait();
  {
    std::lock_guard l(lock);
    if (current != nullptr) current->Close();
  }
  worker.join();
}

}  // namespace orvexa::ipc
