// The user_managed package's component logger.
#pragma once

#include "lib/logger/logger.h"

namespace orvexa::user::managed {

// Every file of the package logs through this one logger. It is made while
// the process initializes, so that start-up finds it and points it at the
// log file with the others.
inline logger::CLogger& log = logger::New("lib_user_managed");

}  // namespace orvexa::user::managed
