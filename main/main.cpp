// The agent's process entry: registers the service and runs it until a stop
// signal arrives.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lib/logger/logger.h"
#include "lib/service/service.h"

namespace {
orvexa::logger::CLogger& g_log = orvexa::logger::New("");
}  // namespace

int main() {
  auto program = std::make_shared<orvexa::service::program>();
  auto service = orvexa::service::New(orvexa::service::DefaultServiceConfig(), program);
  if (!service) {
    g_log.Fatal("{}", service.error());
    return EXIT_FAILURE;
  }
  if (auto r = (*service)->Run(); !r) g_log.Error("{}", r.error());
  // Worker threads that outlived the stop's time-out end with the process;
  // skip the static destructors they might still be using.
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}
