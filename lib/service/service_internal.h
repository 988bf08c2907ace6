// Shared inside the service core only.
#pragma once

#include "lib/logger/logger.h"
#include "lib/system/system.h"

namespace orvexa::service {

// The service core's component logger ("lib_service").
logger::CLogger& log();
// The inventory the reports read.
system::Manager& Inventory();

}  // namespace orvexa::service
