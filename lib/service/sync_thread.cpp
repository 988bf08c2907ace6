/*
 * Runs a loop that wakes every sync tick until the service stops and does two independent jobs: a
 * periodic user sync and the sending of log tails after an error. Flags and the device status, set
 * elsewhere, decide whether either job may run on a given tick.
 */
#include "lib/handler/user.h"
#include "lib/logger/logger.h"
#include "lib/service/service.h"
#include "lib/service/service_internal.h"
#include "lib/utils/config.h"
#include "lib/utils/flag_watcher.h"

namespace orvexa::service {

namespace {

// Sends the tails of the log files when an error asks for it.
void SendLogReport() {
  log.Info("!!!!!!!! really send log report once");
  std::map<std::string, std::vector<std::string>> logs;
  if (auto folder = utils::GetDataFolder("log")) {
    if (auto collected = logger::CollectLogs(*folder)) logs = std::move(*collected);
  }
  for (auto& [name, lines] : logs) {
    protocol::DeviceLogMessage msg{name, std::move(lines)};
    (void)websocket::Conversation().BufferResponse(protocol::kChannelDeviceLog, msg);
  }
  logger::SetLastErrorSent(RealClock().UnixSeconds());
}

}  // namespace

void startSyncThread() {
  const Timing& timing = GetSettings().timing;
  Context abort_ctx = AbortCtx();
  log.Info("[syncThread] start");
  // Counting from the start puts the first periodic sync a full period away; the connection loop
  // does its own sync when an approved device connects.
  auto last_sync = std::chrono::steady_clock::now();
  std::int64_t period =
      utils::GetConfigPeriod(utils::kConfig2WaySyncPeriod, 43200, 5, timing.sync_unit);
  log.Info("Sync period: {}", period);
  utils::FlagWatcher& flags = utils::GlobalWatcher();
  while (true) {
    if (abort_ctx.WaitFor(timing.sync_tick)) break;
    auto now = std::chrono::steady_clock::now();
    // An overdue sync is not dropped while the device is not ready or approved: last_sync stays
    // put, so it runs on the first tick that meets all conditions.
    if (now - last_sync >= timing.sync_unit * period && flags.Get(utils::DeviceStatusReady) &&
        utils::GetDeviceStatus() == utils::kStatusApproved) {
      (void)handler::SyncUser(true);
      last_sync = now;
    }
    if (flags.Get(utils::WebsocketConnected) && logger::NeedReport()) SendLogReport();
  }
  log.Info("[syncThread] stopped");
}

}  // namespace orvexa::service
