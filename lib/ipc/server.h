// The sign-in socket server: accepts clients, runs one thread per
// connection, and routes each request to its handler.
//
// Any local process may connect, so the server holds under a flood: open
// connections are capped in all and per user, every frame it waits for and
// every handshake has its time, and a spare descriptor lets it turn a client
// away even when the process has no descriptor left.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/crypto/protector.h"
#include "lib/ipc/connection_slots.h"
#include "lib/ipc/refusal_log.h"
#include "lib/ipc/wire/channel.h"
#include "lib/ipc/wire/pipe.h"
#include "lib/ipc/types.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/user/context/user_ctx.h"

namespace orvexa::ipc {

struct ConnectionContext;

// An action handler; one instance serves every connection.
class IHandler {
 public:
  virtual ~IHandler() = default;
  // Does the work and returns the response to send.
  virtual Response Handle(std::string_view data) = 0;
  // The same for a handler that needs to know the connection (who signed in
  // on it); the others keep Handle.
  virtual Response HandleOn(std::string_view data, const ConnectionContext& conn) { return Handle(data); }
  // Called once after the response of a request whose Handle ran was
  // written (or failed to be written).
  virtual void AfterHandle(const Response& response) {}
};

struct Config {
  bool NeedAuthenticated = false;
  std::shared_ptr<IHandler> Handler;
  // A successful answer completes the connection's pending sign-in (the
  // one-time code's "verify_code"): from then on it is authenticated as
  // after a handshake that needs no code.
  bool CompletesSignIn = false;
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

// Who a successful handshake signed in, besides its session key.
struct SignedIn {
  std::string key{};       // the session key; wiped as soon as the layer is made
  std::string username{};  // the account name the handshake signed in
  // The directory's record of the user, from the handshake's first step,
  // with only its fields that are no secret: user id, name, display name,
  // privilege, uid, gid and status.
  user::context::UserCtx record{};
  // Set when the sign-in waits for the user's one-time code: the key of the
  // record, in protected memory, that the code is checked against. Until the
  // code is right the connection is encrypted but not authenticated.
  std::shared_ptr<crypto::Protector> code_key{};
};

// The record's fields that a connection may keep (see SignedIn::record).
user::context::UserCtx PublicFieldsOf(const user::context::UserCtx& record);

// The handshake that "auth" runs, and the encryption layer it yields.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Runs every step of the handshake over `channel` for a client `peer`,
  // answering each step itself; returns the session key and who signed in.
  virtual Result<SignedIn> Handshake(std::string_view auth_data, IChannel& channel,
                                     const PeerCredentials& peer) = 0;
  // The layer that encrypts with the session key.
  virtual Result<std::unique_ptr<IPipe>> NewLayer(const std::string& key) = 0;
};

// How long the server waits for each frame of a client (the first, each
// later request and each step of a handshake).
inline constexpr Duration kDefaultFrameTimeout = std::chrono::seconds(5);
// How long a handshake may take from its "auth" request on.
inline constexpr Duration kDefaultExchangeTimeout = std::chrono::seconds(30);
// How long the server waits for the request that follows a handshake that
// asked for a one-time code: a person reads the code off a phone and types it.
inline constexpr Duration kDefaultCodeTimeout = std::chrono::minutes(2);

// A handshake whose password was right, waiting for the user's one-time
// code: who it will sign in (SignedIn) and the key the code is checked
// against.
struct PendingSignIn {
  std::string username{};
  user::context::UserCtx user{};  // PublicFieldsOf the record
  std::shared_ptr<crypto::Protector> code_key{};
};

// Per-connection state.
struct ConnectionContext {
  bool authed = false;
  PeerCredentials peer;
  // After a successful "auth": the account it signed in and the directory's
  // record of it (SignedIn::record); a later successful "auth" replaces them.
  std::string username{};
  user::context::UserCtx user{};
  // After an "auth" whose sign-in needs a code, until the code is right (the
  // connection is not authenticated meanwhile); a new "auth" drops it.
  std::optional<PendingSignIn> pending{};
  // The connection's frame reader, whose reads "auth" bounds by
  // `exchange_timeout` for the time of the handshake; none: the handshake's
  // reads have only the reader's own bounds.
  StringIpc* frames = nullptr;
  Duration exchange_timeout = kDefaultExchangeTimeout;
};

// Processes one frame of a connection: parse, "auth", route, answer.
void HandleRequest(std::string_view frame, ConnectionContext& ctx, ChannelPipe& channel,
                   const Router& router, Authenticator* auth);

// Encodes {"success": false, "data": {"code", "reason"}} and writes it.
void ResponseError(IChannel& channel, int code, std::string reason);
// Encodes a response record and writes it.
void ResponseClient(const Json& response, IChannel& channel);

// How long the worker waits, when descriptors or memory ran out, before it
// makes a new server.
inline constexpr Duration kDefaultCreateRetry = std::chrono::seconds(1);

// Runs `work` on a thread of its own; throws (std::system_error, as
// std::thread does) when no thread can be made.
using ThreadStarter = std::function<void(std::function<void()> work)>;

struct ServerOptions {
  ListenOptions listen;
  Duration create_retry = kDefaultCreateRetry;
  // Starts each connection's thread; empty: a detached std::thread.
  ThreadStarter start_thread;
  // Open connections in all; one more is closed as soon as it is accepted.
  std::size_t max_connections = kDefaultMaxConnections;
  // Open connections of one real uid (root's are bounded only by the total).
  std::size_t max_per_user = kDefaultMaxPerUser;
  // Slots of the total kept for root's connections.
  std::size_t root_reserve = kDefaultRootReserve;
  // The slots counted against the caps above; null: the server's own. The
  // servers that one IPC thread makes in turn share one, so that the
  // connections of a server whose listener was replaced still count.
  std::shared_ptr<ConnectionSlots> slots;
  // Each frame the server waits for is complete within this time of the wait's
  // start, or the connection is closed.
  Duration frame_timeout = kDefaultFrameTimeout;
  // A handshake's reads end within this time of its "auth" request.
  Duration exchange_timeout = kDefaultExchangeTimeout;
  // While a one-time code is pending, the next frame may take this long.
  Duration code_timeout = kDefaultCodeTimeout;
  // At most one log line per interval tells of connections turned away.
  Duration refusal_log_interval = kDefaultRefusalLogInterval;
};

// Thread rules: one thread calls Handle (and Retire); Close may be called from
// any thread and makes a pending Handle fail. Each connection runs on a
// thread of its own, counted in `wg_` until it ends.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Waits for one client and starts its connection thread. A connection over
  // a cap, one whose thread cannot be started and one taken only to be turned
  // away for want of descriptors are closed, and Handle still succeeds.
  Result<void> Handle();
  // Stops accepting and waits until every open connection has ended.
  Result<void> Close();
  // Stops accepting and gives the listener's descriptor and socket file back
  // at once; open connections go on. Only while no Handle runs.
  void Retire();

 private:
  friend Result<std::unique_ptr<Server>> NewServer(const std::string& address, const Router* route_map,
                                                   std::shared_ptr<Authenticator> auth,
                                                   const ServerOptions& options);
  Server(std::unique_ptr<Listener> listener, const Router* route_map,
         std::shared_ptr<Authenticator> auth, const ServerOptions& options);
  [[nodiscard]] Result<void> StartConnection(std::shared_ptr<PipeConn> conn);
  void ServeConnection(PipeConn& conn);

  std::unique_ptr<Listener> listener_;
  const Router* route_map_;
  std::shared_ptr<Authenticator> auth_;
  ThreadStarter start_thread_;
  const Duration frame_timeout_;
  const Duration code_timeout_;
  const Duration exchange_timeout_;
  std::shared_ptr<ConnectionSlots> slots_;
  RefusalLog refusals_;  // of the accepting thread
  bool stopped_ = false;
  Context abort_ = Context::Background();
  WaitGroup wg_;
  std::mutex lock_;
};

// Creates the listener on `address`; `route_map` must outlive the server.
[[nodiscard]] Result<std::unique_ptr<Server>> NewServer(const std::string& address,
                                                        const Router* route_map,
                                                        std::shared_ptr<Authenticator> auth,
                                                        const ServerOptions& options = {});

// The IPC thread's work: runs a server worker on `address` until `abort_ctx`
// is cancelled, then closes the current server and waits for the worker.
// After an accept failure the worker makes a new server (after
// `options.create_retry` when descriptors or memory ran out); a creation that
// fails for want of descriptors or memory is tried again after
// `options.create_retry`, any other creation failure ends the worker.
void RunIpcThread(const Context& abort_ctx, const Router& router, std::shared_ptr<Authenticator> auth,
                  const std::string& address, const ServerOptions& options = {});

}  // namespace orvexa::ipc
