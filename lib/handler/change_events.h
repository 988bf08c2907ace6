// Handlers of the server's change events. None of them carries new data:
// each turns the event into a "user" request, a synchronization or a
// reconnection, and the data then arrives as a "user" answer.
#pragma once

#include <string>

#include "lib/handler/user.h"
#include "lib/websocket/conversation.h"

namespace orvexa::handler {

// Each handler sends through, and closes, the conversation of its deps.

// "userChangedEvent": asks the server about that one user.
class UserChange final : public websocket::MessageHandlerInterface {
 public:
  explicit UserChange(Deps deps = {}) : deps_(deps) {}
  void Handle(const std::string& data) override;

 private:
  Deps deps_;
};

// "groupChangedEvent": a remote synchronization.
class GroupChange final : public websocket::MessageHandlerInterface {
 public:
  explicit GroupChange(Deps deps = {}) : deps_(deps) {}
  void Handle(const std::string& data) override;

 private:
  Deps deps_;
};

// "notifyDevice": "fullsync" synchronizes remotely; "approve" and "remove"
// close the connection so that the device status is fetched anew.
class NotifyDevice final : public websocket::MessageHandlerInterface {
 public:
  explicit NotifyDevice(Deps deps = {}) : deps_(deps) {}
  void Handle(const std::string& data) override;

 private:
  Deps deps_;
};

}  // namespace orvexa::handler
