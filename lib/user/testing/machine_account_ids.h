// Test support: the machine's account layer as the source of account ids
// for access lists, installed for the life of the object the way the
// service installs it at start-up.
#pragma once

#include <memory>

#include "lib/crypto/account_ids.h"
#include "lib/user/platform/user_platform.h"

namespace orvexa::user {

class MachineAccountIds {
 public:
  MachineAccountIds() { crypto::SetAccountIdSource(std::make_shared<platform::UserPlatform>()); }
  ~MachineAccountIds() { crypto::SetAccountIdSource(nullptr); }
  MachineAccountIds(const MachineAccountIds&) = delete;
  MachineAccountIds& operator=(const MachineAccountIds&) = delete;
};

}  // namespace orvexa::user
