#include "lib/handler/user.h"
#include "lib/logger/logger.h"
#include "lib/service/service.h"
#include "lib/service/service_internal.h"
#include "lib/service/sync_loop.h"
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

// The process's log report, kept by the logger.
class LoggerReportState final : public LogReportState {
 public:
  std::optional<Duration> TimeToReport() override {
    std::optional<std::chrono::seconds> left = logger::TimeToReport();
    if (!left) return std::nullopt;
    return *left;
  }
  Listeners::Subscription OnArmed(std::function<void()> fn) override {
    return logger::OnReportArmed(std::move(fn));
  }
};

}  // namespace

void startSyncThread() {
  const Timing& timing = GetSettings().timing;
  log.Info("[syncThread] start");
  std::int64_t period =
      utils::GetConfigPeriod(utils::kConfig2WaySyncPeriod, 43200, 5, timing.sync_unit);
  log.Info("Sync period: {}", period);
  LoggerReportState reports;
  SyncLoop loop(utils::GlobalWatcher(), reports, timing.sync_unit * period,
                SyncActions{
                    .sync = [] { (void)handler::SyncUser(true); },
                    .approved = [] { return utils::GetDeviceStatus() == utils::kStatusApproved; },
                    .send_report = SendLogReport,
                });
  loop.Run(AbortCtx());
  log.Info("[syncThread] stopped");
}

}  // namespace orvexa::service
