// Shared inside the service core only.
#pragma once

#include <string>

#include "lib/service/log.h"
#include "lib/system/system.h"

namespace orvexa::service {

// The inventory the reports read.
system::Manager& Inventory();

// The sign-in socket's path: the settings' pipe_address, else the
// platform's (ipc::PipeAddress).
std::string SigninSocketAddress();

// Publishes the name service cache at once (an account was just made), when
// the name service runs.
void RefreshNameService();

}  // namespace orvexa::service
