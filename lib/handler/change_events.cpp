#include "lib/handler/change_events.h"

#include "lib/base/text.h"
#include "lib/handler/log.h"
#include "lib/handler/user.h"
#include "lib/protocol/messages.h"

namespace orvexa::handler {

void UserChange::Handle(const std::string& data) {
  Result<protocol::UserChangeMessage> msg = protocol::Unmarshal<protocol::UserChangeMessage>(data);
  if (!msg) {
    log.Error("Fail to parse user change: {}", msg.error());
    return;
  }

  protocol::GetUsers request;
  Result<UserCtx> stored = deps_.verifiers.GetByUserID(msg->UserID);
  if (stored) {
    request.IDType = protocol::kIDTypeID;
    request.Users.push_back(protocol::GetSingleUser{stored->UserID, stored->Version});
  } else if (!Is(stored.error(), db::ErrorUserNotFound)) {
    log.Error("GetByUserID failed {}", stored.error());
    return;
  } else {
    if (EqualFold(msg->Username, user::context::kGuestAccountName)) return;  // in any letter case
    Result<bool> found = deps_.accounts.IsExists(msg->Username);
    if (!found) {
      log.Error("user IsExists failed {}", found.error());
      return;
    }
    if (!*found) return;
    request.IDType = protocol::kIDTypeUsername;
    request.Users.push_back(protocol::GetSingleUser{msg->Username, 0});
  }

  if (Result<void> r = deps_.conv.BufferResponse(protocol::kChannelUser, request); !r) {
    log.Error("Failed to buffer response '{}'", r.error());
  }
}

void GroupChange::Handle(const std::string& data) {
  Result<protocol::GroupChangeMessage> msg =
      protocol::Unmarshal<protocol::GroupChangeMessage>(data);
  if (!msg) {
    log.Error("Fail to parse group change: {}", msg.error());
    return;
  }
  if (Result<void> r = SyncUser(false, deps_); !r) log.Error("Fail to do Sync, {}", r.error());
}

void NotifyDevice::Handle(const std::string& data) {
  Result<protocol::NotifyDeviceMessage> msg =
      protocol::Unmarshal<protocol::NotifyDeviceMessage>(data);
  if (!msg) {
    log.Error("Fail to parse notify device: {}", msg.error());
    return;
  }
  if (msg->Action == protocol::kNotifyActionFullSync) {
    if (Result<void> r = SyncUser(false, deps_); !r) log.Error("Fail to do Sync3, {}", r.error());
    return;
  }
  if (msg->Action == protocol::kNotifyActionApprove || msg->Action == protocol::kNotifyActionRemove) {
    if (Result<void> r = deps_.conv.Close(); !r) {
      log.Warning("Failed to close the connection ({})", r.error());
    }
  }
}

}  // namespace orvexa::handler
