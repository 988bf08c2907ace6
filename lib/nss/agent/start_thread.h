// Starts a thread of the package's own as a result: std::thread throws
// (std::system_error) when the process can make no more threads, and no
// exception leaves the package.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "lib/base/error.h"

namespace orvexa::nss::agent {

// The thread running `work`; an error naming `what` when none can start.
[[nodiscard]] Result<std::thread> StartThread(std::string_view what, std::function<void()> work);

}  // namespace orvexa::nss::agent
