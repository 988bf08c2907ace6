// The service core: the start-up sequence, the three worker threads (the
// sign-in socket, the server connection, the periodic sync), status
// reporting and the stop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/device_uuid/device_uuid.h"
#include "lib/protocol/messages.h"
#include "lib/service/service_wrapper.h"
#include "lib/system/system.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/websocket/conversation.h"

namespace orvexa::service {

// The registration values.
ServiceConfig DefaultServiceConfig();

// Every fixed duration of the service core, so tests can run it short.
struct Timing {
  Duration stop_timeout = std::chrono::seconds(5);
  // One step of the reconnection back-off: the delay after n failures is
  // min(2^n - 1, 10) steps.
  Duration backoff_unit = std::chrono::seconds(1);
  // How long the start-up exchange waits for the master key and the status.
  Duration exchange_wait = std::chrono::seconds(30);
  // The status reporter's period unit (the period itself is configured in
  // seconds).
  Duration report_unit = std::chrono::seconds(1);
  // The sync period unit (the period itself is configured in seconds).
  Duration sync_unit = std::chrono::seconds(1);
};

// How a connection is opened; tests replace it.
using ConnectFn = std::function<Result<std::shared_ptr<websocket::ConnectionInterface>>(
    const std::string& uuid, const std::string& tenant, const std::string& domain,
    const std::string& private_key)>;

// Process-wide settings of the service core. Set before Start.
struct Settings {
  Timing timing;
  ConnectFn connect;                            // default: websocket::GetConnection
  std::shared_ptr<system::Manager> inventory;   // default: this machine
  std::string pipe_address;                     // default: ipc::PipeAddress()
};
Settings& GetSettings();

class program final : public Program {
 public:
  // Starts `run` on a thread of its own and returns at once.
  Result<void> Start() override;
  // Cancels the abort context and waits at most the stop time-out for the
  // worker threads.
  Result<void> Stop() override;
  // The start-up sequence.
  void run();
  // Waits for the thread that runs `run` (tests).
  void Join();
  ~program() override;

 private:
  std::thread run_thread_;
};

// The process's abort context (cancelled by Stop).
Context AbortCtx();
// The hardware signature collected at start.
device_uuid::DeviceSignature CurrentDeviceSignature();

// Collects, compares and saves the hardware signature.
Result<bool> checkDeviceSignature();
// Opens the random key, upgrades and opens the verifier store, and rebuilds
// it from nothing when that fails.
Result<void> initializeVerifierDb();

// The worker thread bodies.
void startIpcThread();
void startWebsocketThreads();
void startSyncThread();

// --- Status reporting ---
Result<void> reportSystemInfo();
Result<void> reportSystemStatus();
bool needUpdateDeviceStatus(const protocol::SystemStatus& last, const protocol::SystemStatus& curr);
// The status reporter of one connection.
void runStatusReporter(std::int64_t period_seconds, const Context& ctx, WaitGroup& wg);
// Test hook: forget the last status sent.
void ResetLastSystemStatus();

// --- The connection loop's pieces ---
websocket::MessageRoute getDummyRouteMap();
// The final table for "staged" or "approved"; nullopt for any other status.
std::optional<websocket::MessageRoute> FinalRouteMap(const std::string& status);
Result<void> getInitInfo(const Context& ctx);
Result<void> rebootNeededDo();
// The back-off delay after `fail_count` failures, in steps.
std::int64_t BackoffSteps(int fail_count);

// Test hook: resets the process-wide state of the service core. Kept: the
// service core is one per process and its tests run it several times.
void ResetForTest();

}  // namespace orvexa::service
