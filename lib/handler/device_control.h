// Handlers of what the server says about the device itself: its status, its
// master key, upgrades, commands, fatal errors, and everything else.
#pragma once

#include <functional>
#include <string>

#include "lib/websocket/conversation.h"

namespace orvexa::handler {

// "deviceStatus": maps the server's word, stores it, raises DeviceStatusReady.
class DeviceStatus final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const std::string& data) override;
};

// "deviceMetaKey": unseals the master key, raises MasterKeyReady.
class DeviceMetaKey final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const std::string& data) override;
};

// "deviceUpgrade": hands the announcement to the self-update.
class DeviceUpgrade final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const std::string& data) override;
};

// "command": parsed and logged only; nothing is carried out.
class Command final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const std::string& data) override;
};

// "error": codes 3 and 4 end the device's connection and run the quit
// procedure.
class Error final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const std::string& data) override;
};

// Everything no other handler takes.
class Dummy final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const std::string& data) override;
};

}  // namespace orvexa::handler
