// The handler package's component logger.
#pragma once

#include "lib/logger/logger.h"

namespace orvexa::handler {

// Every file of the package logs through this one logger. It is made while
// the process initializes, so that start-up finds it and points it at the
// log file with the others.
inline logger::CLogger& log = logger::New("lib_handler");

}  // namespace orvexa::handler
