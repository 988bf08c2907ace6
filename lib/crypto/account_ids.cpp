/*
 * Keeps one process-wide account id source behind a mutex and sends name lookups through it.
 */
#include "lib/crypto/account_ids.h"

#include <mutex>
#include <utility>

namespace orvexa::crypto {

namespace {

// Guards g_account_ids; held only to copy or replace the pointer.
std::mutex g_account_ids_lock;
std::shared_ptr<IAccountIds> g_account_ids;

}  // namespace

void SetAccountIdSource(std::shared_ptr<IAccountIds> source) {
  std::lock_guard lock(g_account_ids_lock);
  g_account_ids = std::move(source);
}

std::shared_ptr<IAccountIds> GetAccountIdSource() {
  std::lock_guard lock(g_account_ids_lock);
  return g_account_ids;
}

Result<std::uint32_t> LookupAccountId(const std::string& username) {
  // Works on its own shared copy with the lock released, so a source replaced meanwhile stays
  // alive until the lookup returns.
  auto source = GetAccountIdSource();
  if (!source) return Fail("no source of local account ids");
  return source->LookupAccountSid(username);
}

}  // namespace orvexa::crypto
