// Shared inside the service core only.
#pragma once

#include "lib/service/log.h"
#include "lib/system/system.h"

namespace orvexa::service {

// The inventory the reports read.
system::Manager& Inventory();

}  // namespace orvexa::service
