#include "lib/handler/device_control.h"

#include <openssl/crypto.h>

#include "lib/activity/activity.h"
#include "lib/crypto/keys.h"
#include "lib/handler/log.h"
#include "lib/logger/logger.h"
#include "lib/protocol/messages.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/utils/config.h"
#include "lib/utils/flag_watcher.h"

namespace orvexa::handler {

void DeviceStatus::Handle(const std::string& data) {
  auto msg = protocol::Unmarshal<protocol::DeviceStatusMessage>(data);
  if (!msg) {
    log.Error("Fail to parse device status: {}", msg.error());
    return;
  }
  std::string current = utils::GetDeviceStatus();
  // A word that neither branch below maps is stored as it came, for example staged.
  std::string word = msg->Status;
  if (word == protocol::kDeviceStatusUpdated || word == protocol::kDeviceStatusNonUpdated) {
    // The activity marks a change to approved: staged with non-updated records one, approved with
    // updated records none. Track runs on either word, and its failure does not hold back the
    // approval.
    if (current != utils::kStatusApproved) activities_.AgentApproved();
    if (auto r = quit_manager::Track(); !r) log.Error("quit_manager.Track failed {}", r.error());
    word = utils::kStatusApproved;
  } else if (word == protocol::kDeviceStatusConsoleRemoved) {
    quit_manager::DoQuit();
    word = utils::kStatusRemoved;
  }
  // Every connection asks for the standing; the same word again is not
  // written again, so a data folder that takes no writes (a full disk) does
  // not hold the connection up.
  if (word != current) {
    // A failed write returns before the flag is set, so DeviceStatusReady is not raised for a
    // status that was not stored.
    if (auto r = utils::SetDeviceStatus(word); !r) {
      log.Error("Fail to SetDeviceStatus: {}", r.error());
      return;
    }
  }
  utils::GlobalWatcher().Set(utils::DeviceStatusReady);
}

void DeviceMetaKey::Handle(const std::string& data) {
  auto msg = protocol::Unmarshal<protocol::DeviceMetaKeyMessage>(data);
  if (!msg) {
    log.Error("Fail to parse device meta key: {}", msg.error());
    return;
  }
  auto r = crypto::DecryptMasterKey(msg->Key);
  // Wiped before the result is checked, so that the success and failure paths both clear the
  // message's copy of the sealed key.
  OPENSSL_cleanse(msg->Key.data(), msg->Key.size());
  if (!r) {
    log.Error("DecryptMasterKey failed: {}", r.error());
    return;
  }
  utils::GlobalWatcher().Set(utils::MasterKeyReady);
  log.Info("master key ready");
}

void DeviceUpgrade::Handle(const std::string& data) {
  auto msg = protocol::Unmarshal<protocol::DeviceUpgrade>(data);
  if (!msg) {
    log.Error("Fail to parse device upgrade: {}", msg.error());
    return;
  }
  upgrades_.Announce(*msg);
}

void Command::Handle(const std::string& data) {
  auto msg = protocol::Unmarshal<protocol::CommandMessage>(data);
  if (!msg) log.Error("Fail to parse command: {}", msg.error());
}

void Error::Handle(const std::string& data) {
  auto msg = protocol::Unmarshal<protocol::ErrorMessage>(data);
  if (!msg) {
    log.Error("Fail to parse error: {}", msg.error());
    return;
  }
  // Never null when it is used: codes other than 3 and 4 return before the status is written.
  const char* status = nullptr;
  if (msg->Code == protocol::kErrorCodeDeviceRemoved) {
    status = utils::kStatusRemoved;
  } else if (msg->Code == protocol::kErrorCodeDeviceUuidDuplicated) {
    status = utils::kStatusDeviceUuidDuplicated;
  } else {
    return;
  }
  // Unlike in DeviceStatus, a failed write does not stop the handler; the connection is still
  // closed and the quit procedure still runs.
  if (auto r = utils::SetDeviceStatus(status); !r) log.Error("set device status failed: {}", r.error());
  (void)conv_.Close();
  quit_manager::DoQuit();
}

void Dummy::Handle(const std::string& data) { log.Debug("Handle Dummy"); }

}  // namespace orvexa::handler
