// The agent's process entry: registers the service and runs it until a stop
// signal arrives. `--version` and `--help` (`-h`) answer on the standard
// output and leave; any other argument is a usage error (status 2, the
// usage on the standard error). The service itself takes no arguments.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/logger/logger.h"
#include "lib/nss/wire/cache_format.h"
#include "lib/service/service.h"
#include "lib/utils/version.h"

namespace {
orvexa::logger::CLogger& g_log = orvexa::logger::New("");

constexpr const char* kUsage =
    "Usage: vantorix-service [--version | --help]\n"
    "The Orvexa identity agent. systemd starts it (vantorix-service.service);\n"
    "it runs in the foreground until SIGTERM or SIGINT. See vantorix-service(8).\n"
    "  --version   print the agent's version and exit\n"
    "  -h, --help  print this and exit\n";

// The answer to the command line, or nothing when the service is to run.
std::optional<int> AnswerArguments(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  std::string_view arg = argv[1];
  if (argc == 2 && arg == "--version") {
    std::printf("vantorix-service %s\n", orvexa::kAgentVersion);
    return EXIT_SUCCESS;
  }
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(kUsage, stdout);
    return EXIT_SUCCESS;
  }
  std::fprintf(stderr, "vantorix-service: unknown argument '%.*s'\n%s", static_cast<int>(arg.size()),
               arg.data(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> answered = AnswerArguments(argc, argv)) return *answered;
  // The agent never asks itself through the name service module (the tools
  // it runs get the same variable from RunProgram). Set while the process
  // still has one thread.
  ::setenv(orvexa::nss::wire::kCacheOnlyEnv, "1", 1);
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
