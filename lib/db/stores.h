// The process-wide stores, made empty on first use and opened by start-up.
#pragma once

#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"

namespace orvexa::db {

verifierDb& VerifierDb();
randomDb& RandomDb();
activityDb& ActivityDb();

// Test hook: closes and forgets the three stores; the next use makes them
// anew. No other thread may hold one of them. Kept: the service opens the
// process's stores at start-up and its tests start it several times; the
// handlers are given stores of their own instead.
void ResetStoresForTest();

}  // namespace orvexa::db
