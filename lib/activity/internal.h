// Shared between the files of the activity log.
#pragma once

#include "lib/db/activity_db.h"
#include "lib/db/stores.h"

namespace orvexa::activity::detail {

// The activity cache in use: the process's, or the one a test installed.
db::activityDb& Cache();

}  // namespace orvexa::activity::detail
