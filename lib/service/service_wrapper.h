// The service-manager wrapper of this build: the process runs in the
// foreground; SIGTERM (stop, shutdown) and SIGINT (Ctrl-C) stop it. Started
// by systemd (NOTIFY_SOCKET set), it reports READY=1 once Start returned and
// STOPPING=1 when a stop begins.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/base/error.h"

namespace orvexa::service {

struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
};

// What the wrapper drives.
class Program {
 public:
  virtual ~Program() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
};

class Service {
 public:
  Service(ServiceConfig config, std::shared_ptr<Program> program)
      : config_(std::move(config)), program_(std::move(program)) {}
  // Starts the program, waits for a stop signal, stops the program.
  Result<void> Run();
  const ServiceConfig& Config() const { return config_; }

 private:
  ServiceConfig config_;
  std::shared_ptr<Program> program_;
};

// Makes the service object for `program`.
Result<std::unique_ptr<Service>> New(const ServiceConfig& config, std::shared_ptr<Program> program);

}  // namespace orvexa::service
