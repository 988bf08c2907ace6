// The directory's answers for users who have no account yet, each kept for
// a time so that the look-ups of one sign-in (and of the programs it
// starts) cost one ask. Kept in memory only: never published in the cache
// file.
//
// Thread rules: every member may be called from any thread.
#pragma once

#include "lib/nss/agent/expiring_map.h"
#include "lib/nss/wire/cache_writer.h"

namespace orvexa::nss::agent {

using AnswerCacheOptions = ExpiringMapOptions;
using AnswerCache = LockedExpiringMap<wire::CachedUser>;

}  // namespace orvexa::nss::agent
