// The source of local accounts' user ids. Access-list entries and the grant
// of the file-encryption certificate name their accounts; the account layer
// above this package knows which user id stands for a name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/error.h"

namespace orvexa::crypto {

class IAccountIds {
 public:
  virtual ~IAccountIds() = default;
  // The user id of the local account `username`, which stands for its
  // security identifier.
  virtual Result<std::uint32_t> LookupAccountSid(const std::string& username) = 0;
};

// Installs the process-wide source (nullptr removes it). The program that
// runs the agent or a tool sets it before the first access list is applied;
// tests replace it. Safe to call from any thread.
void SetAccountIdSource(std::shared_ptr<IAccountIds> source);
// The installed source, or nullptr.
std::shared_ptr<IAccountIds> GetAccountIdSource();

// The user id of `username` through the installed source; fails with "no
// source of local account ids" when none is installed.
Result<std::uint32_t> LookupAccountId(const std::string& username);

}  // namespace orvexa::crypto
