// The sign-in socket server: accepts clients, runs one thread per
// connection, and routes each request to its handler.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/ipc/channel.h"
#include "lib/ipc/pipe.h"
#include "lib/ipc/types.h"
#include "lib/utils/context.h"
#include "lib/utils/error.h"

namespace orvexa::ipc {

// An action handler; one instance serves every connection.
class IHandler {
 public:
  virtual ~IHandler() = default;
  // Does the work and returns the response to send.
  virtual Response Handle(std::string_view data) = 0;
  // Called once after the response of a request whose Handle ran was
  // written (or failed to be written).
  virtual void AfterHandle(const Response& response) {}
};

struct Config {
  bool NeedAuthenticated = false;
  std::shared_ptr<IHandler> Handler;
};

class Router {
 public:
  void AddRoute(const std::string& name, Config config) { routes_[name] = std::move(config); }
  // Exact match, letter case included.
  const Config* Route(const std::string& name) const {
    auto it = routes_.find(name);
    return it == routes_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Config> routes_;
};

inline Router NewRouter() { return Router(); }

// The handshake that "auth" runs, and the encryption layer it yields.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Runs every step of the handshake over `channel`, answering each step
  // itself; returns the session key.
  virtual Result<std::string> Handshake(std::string_view auth_data, IChannel& channel) = 0;
  // The layer that encrypts with the session key.
  virtual Result<std::unique_ptr<IPipe>> NewLayer(const std::string& key) = 0;
};

// Per-connection state.
struct ConnectionContext {
  bool authed = false;
};

// Processes one frame of a connection: parse, "auth", route, answer.
void HandleRequest(std::string_view frame, ConnectionContext& ctx, ChannelPipe& channel,
                   const Router& router, Authenticator* auth);

// Encodes {"success": false, "data": {"code", "reason"}} and writes it.
void ResponseError(IChannel& channel, int code, std::string reason);
// Encodes a response record and writes it.
void ResponseClient(const Json& response, IChannel& channel);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Waits for one client and starts its connection thread.
  Result<void> Handle();
  // Stops accepting and waits until every open connection has ended.
  Result<void> Close();

 private:
  friend Result<std::unique_ptr<Server>> NewServer(const std::string& address, const Router* route_map,
                                                   std::shared_ptr<Authenticator> auth);
  Server(std::unique_ptr<Listener> listener, const Router* route_map,
         std::shared_ptr<Authenticator> auth);
  void ServeConnection(std::unique_ptr<PipeConn> conn);

  std::unique_ptr<Listener> listener_;
  const Router* route_map_;
  std::shared_ptr<Authenticator> auth_;
  bool stopped_ = false;
  Context abort_ = Context::Background();
  WaitGroup wg_;
  std::mutex lock_;
};

// Creates the listener on `address`; `route_map` must outlive the server.
Result<std::unique_ptr<Server>> NewServer(const std::string& address, const Router* route_map,
                                          std::shared_ptr<Authenticator> auth);

// The IPC thread's work: runs a server worker on `address` until `abort_ctx`
// is cancelled, then closes the current server and waits for the worker.
void RunIpcThread(const Context& abort_ctx, const Router& router, std::shared_ptr<Authenticator> auth,
                  const std::string& address);

}  // namespace orvexa::ipc
