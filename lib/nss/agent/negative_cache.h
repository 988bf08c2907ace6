// The names the directory does not know, each for a time: a repeated miss
// is answered "unknown" without a round trip to the directory. Kept in the
// agent's memory only: the cache file never holds a name that was asked for
// (a password typed in place of a user name would be there for every local
// user to read).
//
// Thread rules: every member may be called from any thread.
#pragma once

#include "lib/nss/agent/expiring_map.h"

namespace orvexa::nss::agent {

// The value of a name held as unknown: nothing but the name.
struct UnknownName {};

using NegativeCacheOptions = ExpiringMapOptions;
using NegativeCache = LockedExpiringMap<UnknownName>;

}  // namespace orvexa::nss::agent
