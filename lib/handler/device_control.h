// Handlers of what the server says about the device itself: its status, its
// master key, upgrades, commands, fatal errors, and everything else.
#pragma once

#include <functional>
#include <string>

#include "lib/activity/activity.h"
#include "lib/auto_update/worker.h"
#include "lib/websocket/conversation.h"

namespace orvexa::handler {

// "deviceStatus": maps the server's word, stores it, raises DeviceStatusReady.
// The approval's record goes to `activities`.
class DeviceStatus final : public websocket::MessageHandlerInterface {
 public:
  explicit DeviceStatus(activity::Recorder& activities = activity::ProcessRecorder())
      : activities_(activities) {}
  void Handle(const std::string& data) override;

 private:
  activity::Recorder& activities_;
};

// "deviceMetaKey": unseals the master key, raises MasterKeyReady.
class DeviceMetaKey final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const std::string& data) override;
};

// "deviceUpgrade": hands the announcement to the self-update's worker
// (`upgrades`) and returns at once. The upgrade runs on the worker's thread,
// whatever becomes of the connection and its conversation.
class DeviceUpgrade final : public websocket::MessageHandlerInterface {
 public:
  explicit DeviceUpgrade(auto_update::Announcements& upgrades) : upgrades_(upgrades) {}
  void Handle(const std::string& data) override;

 private:
  auto_update::Announcements& upgrades_;
};

// "command": parsed and logged only; nothing is carried out.
class Command final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const std::string& data) override;
};

// "error": codes 3 and 4 end the device's connection (`conv`) and run the
// quit procedure.
class Error final : public websocket::MessageHandlerInterface {
 public:
  explicit Error(websocket::conversation& conv = websocket::Conversation()) : conv_(conv) {}
  void Handle(const std::string& data) override;

 private:
  websocket::conversation& conv_;
};

// Everything no other handler takes.
class Dummy final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const std::string& data) override;
};

}  // namespace orvexa::handler
