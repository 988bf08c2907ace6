#include "lib/service/service_wrapper.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstring>

namespace orvexa::service {

Result<std::unique_ptr<Service>> New(const ServiceConfig& config, std::shared_ptr<Program> program) {
  if (config.Name.empty()) return Fail("service name is empty");
  if (!program) return Fail("no program to run");
  return std::make_unique<Service>(config, std::move(program));
}

Result<void> Service::Run() {
  // Take the stop signals synchronously: block them in every thread (threads
  // started later inherit the mask) and wait for one here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (int rc = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); rc != 0) {
    return Fail(Wrap(ErrnoError(rc), "pthread_sigmask"));
  }
  if (auto r = program_->Start(); !r) return r;
  sd_notify(0, "READY=1");

  int sig = 0;
  while (true) {
    int rc = sigwait(&stop_signals, &sig);
    if (rc == 0) break;
    if (rc != EINTR) return Fail(Wrap(ErrnoError(rc), "sigwait"));
  }
  sd_notify(0, "STOPPING=1");
  return program_->Stop();
}

}  // namespace orvexa::service
