/*
 * Creates each process-wide store on first use and hands out a reference to it. Stores start
 * unopened, so Init must follow; a reset destroys them and leaves earlier references dangling.
 */
#include "lib/db/stores.h"

#include <memory>
#include <mutex>

namespace orvexa::db {

namespace {

std::mutex g_mu;
std::unique_ptr<verifierDb> g_verifier;
std::unique_ptr<randomDb> g_random;
std::unique_ptr<activityDb> g_activity;

template <typename T>
T& Get(std::unique_ptr<T>& slot) {
  // Without the lock, two first callers could each create a store.
  std::lock_guard lock(g_mu);
  if (!slot) slot = std::make_unique<T>();
  return *slot;
}

}  // namespace

verifierDb& VerifierDb() { return Get(g_verifier); }
randomDb& RandomDb() { return Get(g_random); }
activityDb& ActivityDb() { return Get(g_activity); }

void ResetStoresForTest() {
  std::lock_guard lock(g_mu);
  g_verifier.reset();
  g_random.reset();
  g_activity.reset();
}

}  // namespace orvexa::db
