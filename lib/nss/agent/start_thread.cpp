#include "lib/nss/agent/start_thread.h"

#include <system_error>
#include <utility>

namespace orvexa::nss::agent {

Result<std::thread> StartThread(std::string_view what, std::function<void()> work) {
  try {
    return std::thread(std::move(work));
  } catch (const std::system_error& e) {
    return Failf("unable to start the thread of {} ({})", what, e.what());
  }
}

}  // namespace orvexa::nss::agent
