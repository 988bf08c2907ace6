#include "lib/login_manager/login_manager.h"

#include "lib/base/text.h"
#include "lib/logger/logger.h"
#include "lib/login_manager/log.h"
#include "lib/websocket/conversation.h"

namespace orvexa::login_manager {

namespace {

class ConversationLink final : public ServerLink {
 public:
  ConversationLink(websocket::conversation& conv, utils::FlagWatcher& flags)
      : conv_(conv), flags_(flags) {}
  bool Connected() override { return flags_.Get(utils::WebsocketConnected); }
  Result<void> SendUserRequest(const protocol::GetUsers& request) override {
    return conv_.BufferResponse(protocol::kChannelUser, request);
  }
  // A failed close is only logged, so the caller's own result stands.
  void CloseConnection() override {
    if (auto r = conv_.Close(); !r) log.Warning("close websocket connection failed ({})", r.error());
  }

 private:
  websocket::conversation& conv_;
  utils::FlagWatcher& flags_;
};


}  // namespace

std::shared_ptr<ServerLink> NewConversationLink() {
  return NewConversationLink(websocket::Conversation(), utils::GlobalWatcher());
}

std::shared_ptr<ServerLink> NewConversationLink(websocket::conversation& conv,
                                                utils::FlagWatcher& flags) {
  return std::make_shared<ConversationLink>(conv, flags);
}

loginManager::loginManager(std::shared_ptr<ServerLink> link, SameNameFn same_username)
    : link_(link ? std::move(link) : NewConversationLink()),
      same_username_(same_username ? std::move(same_username) : SameNameFn([](const std::string& a, const std::string& b) {
        return EqualFold(a, b);
      })) {}

loginManager::RequestPtr loginManager::newRequest(const std::string& username, bool lookup) {
  auto request = std::make_shared<loginRequest>();
  request->Username = username;
  request->Lookup = lookup;
  std::lock_guard l(lock_);
  requests_.emplace(request, false);
  log.Debug("loginManager newRequest {}", username);
  return request;
}

void loginManager::removeRequest(const RequestPtr& request) {
  std::lock_guard l(lock_);
  // Erasing an absent request does nothing, which matters because Done may have removed it
  // already.
  requests_.erase(request);
}

Result<UserCtx> loginManager::waitRequest(const RequestPtr& request, Duration timeout) {
  // Empty when the limit passes first; a signal that lands after that no longer changes the
  // result.
  std::optional<bool> signalled = request->Done.Receive(nullptr, timeout);
  removeRequest(request);
  if (!signalled) {
    log.Debug("loginManager wait {} timeout", request->Username);
    return Fail(ErrorRequestTimeout);
  }
  log.Debug("loginManager wait {} done", request->Username);
  // The signal publishes Ctx and Forbidden: Done wrote them before sending.
  if (request->Forbidden) return Fail(ErrorUserForbidden);
  return request->Ctx;
}

Result<UserCtx> loginManager::ask(const std::string& username, Duration timeout, bool lookup) {
  if (!link_->Connected()) return Fail(ErrorRequestTimeout);

  RequestPtr request = newRequest(username, lookup);

  protocol::GetUsers message;
  message.Users.push_back(protocol::GetSingleUser{username, 0});
  message.IDType = protocol::kIDTypeUsername;
  if (auto sent = link_->SendUserRequest(message); !sent) {
    removeRequest(request);
    if (Is(sent.error(), websocket::ErrorTimeout)) return Fail(ErrorRequestTimeout);
    log.Error("failed to buffer response {}", sent.error());
    return Fail(ErrorInternal);
  }

  Result<UserCtx> result = waitRequest(request, timeout);
  if (!lookup && Is(result, ErrorRequestTimeout)) link_->CloseConnection();
  return result;
}

Result<UserCtx> loginManager::Request(const std::string& username, Duration timeout) {
  return ask(username, timeout, false);
}

Result<UserCtx> loginManager::Lookup(const std::string& username, Duration timeout) {
  return ask(username, timeout, true);
}

bool loginManager::OnlyLookedUp(const std::string& username) {
  std::lock_guard l(lock_);
  bool any = false;
  for (const auto& entry : requests_) {
    const RequestPtr& request = entry.first;
    if (!same_username_(request->Username, username)) continue;
    if (!request->Lookup) return false;
    any = true;
  }
  return any;
}

void loginManager::Done(const UserCtx& ctx, bool forbidden) {
  std::lock_guard l(lock_);
  for (auto it = requests_.begin(); it != requests_.end();) {
    const RequestPtr& request = it->first;
    // Runs under lock_, which is not recursive, so the comparison must not call back into this
    // manager.
    if (same_username_(request->Username, ctx.Username)) {
      request->Ctx = ctx;
      request->Forbidden = forbidden;
      // Never blocks: each request is signalled once and leaves the set now.
      request->Done.TrySend(true);
      // Comes last because `request` refers to the map's key; the waiter's own pointer keeps the
      // object alive.
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t loginManager::Pending() {
  std::lock_guard l(lock_);
  return requests_.size();
}

// Never deleted, so it stays usable while other statics are destroyed at exit.
ILoginManager& LoginManager() {
  // Made once, also when two threads ask at the same time.
  static loginManager* instance = new loginManager();
  return *instance;
}

}  // namespace orvexa::login_manager
