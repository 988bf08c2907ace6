// The login manager: asks the directory server for one user's current record
// and blocks the caller until the answer arrives or a time limit passes.
//
// The answer does not come back here directly: it arrives as an ordinary
// "user" message, whose handler updates the stores and then hands each user
// record to Done, which wakes every caller waiting for that user.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/login_manager/errors.h"
#include "lib/protocol/messages.h"
#include "lib/user/context/user_ctx.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/utils/flag_watcher.h"

namespace orvexa::websocket {
class conversation;
}

namespace orvexa::login_manager {

using user::context::UserCtx;

// How long the sign-in handshake waits for the server's answer.
inline constexpr Duration kLoginRequestTimeout = std::chrono::seconds(5);

// What the login manager needs of the server connection.
class ServerLink {
 public:
  virtual ~ServerLink() = default;
  // Whether the server connection is up.
  virtual bool Connected() = 0;
  // Queues the user request for the server; the conversation's ErrorTimeout
  // when the send queue did not take it in time.
  virtual Result<void> SendUserRequest(const protocol::GetUsers& request) = 0;
  // Closes the current server connection so that a new one is made.
  virtual void CloseConnection() = 0;
};

// The link over a conversation and the process flags (the process's own
// conversation and GlobalWatcher by default).
std::shared_ptr<ServerLink> NewConversationLink();
std::shared_ptr<ServerLink> NewConversationLink(websocket::conversation& conv,
                                                utils::FlagWatcher& flags);

class ILoginManager {
 public:
  virtual ~ILoginManager() = default;
  // Completes every pending request for ctx.Username (letter case ignored).
  virtual void Done(const UserCtx& ctx, bool forbidden) = 0;
  // Asks the server for `username` and waits up to `timeout` for the answer.
  // Errors: ErrorRequestTimeout, ErrorUserForbidden, ErrorInternal; the
  // record is empty with any of them.
  virtual Result<UserCtx> Request(const std::string& username, Duration timeout) = 0;
  // The same ask for a look-up (the name service module's): a time-out
  // leaves the server connection as it is, since a name that nobody signs
  // in with says nothing about the connection.
  virtual Result<UserCtx> Lookup(const std::string& username, Duration timeout) = 0;
  // Whether the requests pending for `username` (the same account name as
  // SameUsername tells) are all look-ups, and there is at least one: the
  // answer about that user then serves a look-up alone, and nobody signs
  // in with it.
  virtual bool OnlyLookedUp(const std::string& username) = 0;
};

class loginManager final : public ILoginManager {
 public:
  using SameNameFn = std::function<bool(const std::string&, const std::string&)>;

  // `link` null: the process's conversation. `same_username` null: names
  // compared as the directory compares them, without regard to letter case
  // (whatever the account backend: the directory answers "alice" to a request
  // for "ALICE", and the sign-in then refuses the inexact match itself rather
  // than wait out the time-out and close the server connection).
  explicit loginManager(std::shared_ptr<ServerLink> link = nullptr, SameNameFn same_username = nullptr);

  void Done(const UserCtx& ctx, bool forbidden) override;
  Result<UserCtx> Request(const std::string& username, Duration timeout) override;
  Result<UserCtx> Lookup(const std::string& username, Duration timeout) override;
  bool OnlyLookedUp(const std::string& username) override;

  // Number of pending requests (tests).
  std::size_t Pending();

 private:
  struct loginRequest {
    std::string Username;
    bool Lookup = false;  // a look-up's, not a sign-in's
    UserCtx Ctx;
    bool Forbidden = false;
    Channel<bool> Done{1};
  };
  using RequestPtr = std::shared_ptr<loginRequest>;

  RequestPtr newRequest(const std::string& username, bool lookup);
  void removeRequest(const RequestPtr& request);
  Result<UserCtx> waitRequest(const RequestPtr& request, Duration timeout);
  // Sends the request for `username` and waits for its answer; a sign-in's
  // (not a look-up's) answer that did not come in time closes the server
  // connection so that a new one is made.
  Result<UserCtx> ask(const std::string& username, Duration timeout, bool lookup);

  std::mutex lock_;
  std::map<RequestPtr, bool> requests_;
  std::shared_ptr<ServerLink> link_;
  SameNameFn same_username_;
};

// The process's one login manager, made on first use. Code that can be
// handed a manager (the handlers' deps, the handshake's user source) takes
// it as a parameter instead.
ILoginManager& LoginManager();

}  // namespace orvexa::login_manager
