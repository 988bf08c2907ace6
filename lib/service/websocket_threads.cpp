#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/activity/activity.h"
#include "lib/activity/uploader.h"
#include "lib/crypto/keys.h"
#include "lib/handler/change_events.h"
#include "lib/handler/device_control.h"
#include "lib/handler/user.h"
#include "lib/logger/logger.h"
#include "lib/service/service.h"
#include "lib/service/service_internal.h"
#include "lib/service/websocket_threads.h"
#include "lib/utils/config.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/connection.h"

namespace orvexa::service {

namespace {

const char* const kChannels[] = {
    protocol::kChannelNotifyDevice,      protocol::kChannelDeviceStatus,
    protocol::kChannelDeviceMetaKey,     protocol::kChannelUser,
    protocol::kChannelUserChangedEvent,  protocol::kChannelGroupChangedEvent,
    protocol::kChannelCommand,           protocol::kChannelError,
    protocol::kChannelDeviceUpgrade,
};

bool IsEndState(const std::string& status) {
  return status == utils::kStatusRemoved || status == utils::kStatusDeviceSignatureChanged ||
         status == utils::kStatusDeviceUuidDuplicated;
}

// A duration of whole seconds as Go prints it ("0s", "10s").
std::string SecondsText(std::int64_t s) { return fmt::format("{}s", s); }

struct ConnectionInfo {
  std::string tenant;
  std::string domain;
  std::string private_key;
  ~ConnectionInfo() { OPENSSL_cleanse(private_key.data(), private_key.size()); }
};

Result<void> collectConnectionInfo(ConnectionInfo& info) {
  auto tenant = utils::GetConfig(utils::kConfigTenant);
  if (!tenant) {
    log.Error("GetConfig for tenant failed {}", tenant.error());
    return Fail(tenant.error());
  }
  auto domain = utils::GetConfig(utils::kConfigDomain);
  if (!domain) {
    log.Error("GetConfig for domain failed {}", domain.error());
    return Fail(domain.error());
  }
  auto key = crypto::GetPrivateKey();
  if (!key) {
    log.Error("GetPrivateKey failed {}", key.error());
    return Fail(key.error());
  }
  info.tenant = std::move(*tenant);
  info.domain = std::move(*domain);
  info.private_key = std::move(*key);
  return Ok();
}

Result<void> getMasterKey() {
  auto r = websocket::Conversation().BufferResponse(protocol::kChannelDeviceMetaKey,
                                                    protocol::GetDeviceMetaKey{});
  if (!r) log.Error("Failed to BufferResponse {}", r.error());
  return r;
}

Result<void> updateDeviceStatus() {
  auto r = websocket::Conversation().BufferResponse(protocol::kChannelDeviceStatus,
                                                    protocol::GetDeviceStatus{});
  if (!r) log.Error("Failed to BufferResponse {}", r.error());
  return r;
}

}  // namespace

websocket::MessageRoute getDummyRouteMap() {
  websocket::MessageRoute route = websocket::NewMessageRoute();
  auto dummy = std::make_shared<handler::Dummy>();
  for (const char* channel : kChannels) route.AddRoute(channel, dummy);
  return route;
}

std::optional<websocket::MessageRoute> FinalRouteMap(const std::string& status) {
  if (status != utils::kStatusStaged && status != utils::kStatusApproved) return std::nullopt;
  websocket::MessageRoute route = getDummyRouteMap();
  route.AddRoute(protocol::kChannelNotifyDevice, std::make_shared<handler::NotifyDevice>());
  route.AddRoute(protocol::kChannelError, std::make_shared<handler::Error>());
  route.AddRoute(protocol::kChannelDeviceUpgrade, std::make_shared<handler::DeviceUpgrade>(Upgrades()));
  if (status == utils::kStatusApproved) {
    handler::Deps deps;
    deps.stop = AbortCtx();  // a stop ends an answer between two users
    deps.chunk_size = static_cast<std::size_t>(
        utils::GetConfigNumber(utils::kConfigSyncBatchSize, handler::kAnswerChunkSize, 1));
    route.AddRoute(protocol::kChannelUser, std::make_shared<handler::User>(deps));
    route.AddRoute(protocol::kChannelUserChangedEvent, std::make_shared<handler::UserChange>());
    route.AddRoute(protocol::kChannelGroupChangedEvent, std::make_shared<handler::GroupChange>());
    route.AddRoute(protocol::kChannelCommand, std::make_shared<handler::Command>());
  }
  return route;
}

std::int64_t BackoffSteps(int fail_count) {
  if (fail_count >= 4) return 10;
  return std::min<std::int64_t>((std::int64_t{1} << fail_count) - 1, 10);
}

Result<void> getInitInfo(const Context& ctx) {
  utils::FlagWatcher& flags = utils::GlobalWatcher();
  const Duration wait = GetSettings().timing.exchange_wait;
  websocket::conversation& conv = websocket::Conversation();
  flags.Unset(utils::DeviceStatusReady);
  if (!crypto::HasMasterKey()) {
    websocket::MessageRoute route = getDummyRouteMap();
    route.AddRoute(protocol::kChannelDeviceMetaKey, std::make_shared<handler::DeviceMetaKey>());
    conv.SetRouteMap(std::move(route));
    if (auto r = getMasterKey(); !r) return r;
    if (!flags.Wait(utils::MasterKeyReady, true, &ctx, wait)) {
      return Fail("master key is not ready in time");
    }
    if (auto r = initializeVerifierDb(); !r) return r;
    flags.Set(utils::VerifierDbReady);
    log.Info("Verifier db ready");
  }
  websocket::MessageRoute route = getDummyRouteMap();
  route.AddRoute(protocol::kChannelDeviceStatus, std::make_shared<handler::DeviceStatus>());
  conv.SetRouteMap(std::move(route));
  if (auto r = updateDeviceStatus(); !r) return r;
  if (!flags.Wait(utils::DeviceStatusReady, true, &ctx, wait)) {
    return Fail("device status is not ready in time");
  }
  return Ok();
}

Result<void> rebootNeededDo() {
  websocket::conversation& conv = websocket::Conversation();
  conv.SetRouteMap(getDummyRouteMap());
  Result<void> last = Ok();
  if (auto r = reportSystemStatus(); !r) {
    log.Error("reportSystemStatus failed {}", r.error());
    last = r;
  } else if (auto s = conv.SendResponse(Duration::zero()); !s) {
    log.Error("SendResponse for reportSystemStatus failed {}", s.error());
    last = s;
  }
  if (auto r = reportSystemInfo(); !r) {
    log.Error("reportSystemInfo failed {}", r.error());
    last = r;
  } else if (auto s = conv.SendResponse(Duration::zero()); !s) {
    log.Error("SendResponse for reportSystemInfo failed {}", s.error());
    last = s;
  }
  return last;
}

ConnectionThreads::~ConnectionThreads() {
  ctx_.Cancel();
  Wait();
}

void ConnectionThreads::Start(Body body) {
  wg_.Add();
  threads_.emplace_back([this, body = std::move(body)] { body(ctx_, wg_); });
}

void ConnectionThreads::Wait() {
  wg_.Wait();
  JoinAll();
}

void ConnectionThreads::JoinAll() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

namespace {

// The connection loop: connects with back-off, runs the start-up exchange
// and serves each connection until it ends, until the stop or a device
// status that ends the device's life.
//
// Thread rules: Run is the loop thread's body and CloseOnStop is called by
// the outer thread once the stop has come. `lock_` is held by the loop for
// a whole connect attempt and by CloseOnStop, so an attempt either sees
// the stop before it begins or its connection is closed by CloseOnStop;
// the connect thread publishes its connection under `conn_->m`. Everything
// else is the loop thread's own.
class WebsocketLoop {
 public:
  WebsocketLoop(Context abort_ctx, const Timing& timing, std::int64_t report_period)
      : abort_ctx_(std::move(abort_ctx)), timing_(timing), report_period_(report_period) {}

  void Run() {
    while (RunOnce() == Next::kAgain) {
    }
  }

  // Closes the connection of the latest attempt, ending its conversation.
  void CloseOnStop() {
    std::lock_guard l(lock_);
    std::lock_guard c(conn_->m);
    if (conn_->conn) (void)conn_->conn->Close();
  }

 private:
  enum class Next { kAgain, kStop };
  enum class Attempted { kOpen, kFailed, kStopping };
  using Connection = std::shared_ptr<websocket::ConnectionInterface>;

  // The connection of the latest attempt, shared with the connect thread,
  // which may outlive the loop when the service stops mid-connect.
  struct SharedConn {
    std::mutex m;
    Connection conn;
  };

  // One connect attempt, handed over from its connect thread.
  struct Attempt {
    std::mutex m;
    std::condition_variable_any cv;
    bool done = false;
    Result<Connection> result = Fail("not connected");
  };

  // One round: the checks, the pause, a connection and its service.
  Next RunOnce() {
    if (abort_ctx_.Done()) return Next::kStop;
    if (utils::GlobalWatcher().Get(utils::DisconnectedMock)) {
      log.Info("DisconnectedMock set, don't connect");
      // Held until the flag is cleared (or the stop), woken by either.
      utils::GlobalWatcher().Wait(utils::DisconnectedMock, false, &abort_ctx_, Duration(-1));
      return abort_ctx_.Done() ? Next::kStop : Next::kAgain;
    }
    const std::string status = utils::GetDeviceStatus();
    if (IsEndState(status)) {
      log.Info("deviceStatus go into {}, break", status);
      return Next::kStop;
    }
    if (!PauseBeforeAttempt()) return Next::kStop;

    ConnectionInfo info;
    if (auto r = collectConnectionInfo(info); !r) {
      log.Error("collectConnectionInfo failed: {}", r.error());
      ++fail_count_;
      return Next::kAgain;
    }
    log.Info("connect to server '{}'", info.domain);
    Connection connection;
    switch (Connect(info, connection)) {
      case Attempted::kStopping: return Next::kStop;
      case Attempted::kFailed: return Next::kAgain;
      case Attempted::kOpen: break;
    }
    log.Info("connect to server '{}' success", info.domain);
    websocket::conversation& conv = websocket::Conversation();
    conv.Reset();
    conv.SetConn(connection);

    if (status == utils::kStatusRebootNeeded) {
      (void)rebootNeededDo();
      return Next::kStop;
    }
    return Serve();
  }

  // The back-off pause before an attempt; false when the stop came.
  bool PauseBeforeAttempt() {
    const std::int64_t steps = BackoffSteps(fail_count_);
    log.Info("sleep {}", SecondsText(steps));
    return !abort_ctx_.WaitFor(timing_.backoff_unit * steps);
  }

  // One connect attempt on a thread of its own, waited for until it ends or
  // the stop comes; an open connection goes to `connection`.
  Attempted Connect(const ConnectionInfo& info, Connection& connection) {
    std::unique_lock l(lock_);
    if (abort_ctx_.Done()) return Attempted::kStopping;
    std::shared_ptr<Attempt> attempt = StartConnectThread(info);
    std::unique_lock w(attempt->m);
    std::stop_token token = abort_ctx_.Token();
    attempt->cv.wait(w, token, [&] { return attempt->done; });
    if (!attempt->done) return Attempted::kStopping;  // the connect thread finishes alone
    if (!attempt->result) {
      log.Warning("create connection failed: {}", attempt->result.error());
      ++fail_count_;
      return Attempted::kFailed;
    }
    connection = *attempt->result;
    return Attempted::kOpen;
  }

  // The connect thread may outlive this loop when the service stops; it
  // owns copies of everything it uses.
  std::shared_ptr<Attempt> StartConnectThread(const ConnectionInfo& info) {
    auto attempt = std::make_shared<Attempt>();
    ConnectFn connect = GetSettings().connect;
    std::string uuid = CurrentDeviceSignature().BiosUuid;
    std::thread([attempt, connect, uuid, tenant = info.tenant, domain = info.domain,
                 key = info.private_key, conn = conn_, abort_ctx = abort_ctx_]() mutable {
      auto result = connect ? connect(uuid, tenant, domain, key)
                            : websocket::GetConnection(uuid, tenant, domain, key);
      OPENSSL_cleanse(key.data(), key.size());
      if (result) {
        std::lock_guard c(conn->m);
        conn->conn = *result;
        // Opened after the stop: nobody will use it.
        if (abort_ctx.Done()) (void)(*result)->Close();
      }
      std::lock_guard g(attempt->m);
      attempt->result = std::move(result);
      attempt->done = true;
      attempt->cv.notify_all();
    }).detach();
    return attempt;
  }

  // Serves an open connection: its threads, the start-up exchange, the
  // route table of the device status, and the wait for its end.
  Next Serve() {
    websocket::conversation& conv = websocket::Conversation();
    utils::FlagWatcher& flags = utils::GlobalWatcher();
    ConnectionThreads threads;
    StartConnectionThreads(threads);
    if (auto r = getInitInfo(threads.Ctx()); !r) {
      log.Error("getInitInfo failed: {}", r.error());
      ++fail_count_;
      (void)conv.Close();
      return Next::kAgain;
    }
    fail_count_ = 0;
    const std::string now_status = utils::GetDeviceStatus();
    std::optional<websocket::MessageRoute> final_route = FinalRouteMap(now_status);
    if (!final_route) {
      log.Info("deviceStatus go into {}, break", now_status);
      // The connection's threads run on until the connection fails or the
      // service stops; they are waited for before this thread ends.
      threads.Wait();
      return Next::kStop;
    }
    conv.SetRouteMap(std::move(*final_route));
    if (now_status == utils::kStatusApproved) (void)handler::SyncUser(false);
    flags.Set(utils::WebsocketConnected);
    threads.Wait();
    (void)conv.Close();
    flags.Unset(utils::WebsocketConnected);
    return Next::kAgain;
  }

  // The status reporter, the conversation (whose end cancels the others)
  // and the activity uploader.
  void StartConnectionThreads(ConnectionThreads& threads) {
    const std::int64_t period = report_period_;
    threads.Start([period](const Context& ctx, WaitGroup& wg) {
      runStatusReporter(period, ctx, wg);
    });
    threads.Start([](const Context& ctx, WaitGroup& wg) {
      log.Info("Conversation start");
      websocket::Conversation().Run();
      ctx.Cancel();
      wg.Done();
      log.Info("Conversation stop");
    });
    threads.Start([](const Context& ctx, WaitGroup& wg) { activity::RunUploader(wg, ctx); });
  }

  const Context abort_ctx_;
  const Timing& timing_;
  const std::int64_t report_period_;
  std::mutex lock_;
  const std::shared_ptr<SharedConn> conn_ = std::make_shared<SharedConn>();
  int fail_count_ = 0;  // the loop thread's own
};

}  // namespace

namespace {

// The service's timing with the back-off step of the data folder, where it
// is configured.
Timing ConnectionTiming() {
  Timing timing = GetSettings().timing;
  constexpr std::int64_t kUnset = -1;
  const std::int64_t step_ms = utils::GetConfigPeriod(utils::kConfigReconnectBackoffMs, kUnset, 1,
                                                      std::chrono::milliseconds(1));
  if (step_ms != kUnset) timing.backoff_unit = std::chrono::milliseconds(step_ms);
  return timing;
}

}  // namespace

void startWebsocketThreads() {
  const Timing timing = ConnectionTiming();
  Context abort_ctx = AbortCtx();
  log.Info("[websocketThreads] start");
  const std::int64_t period =
      utils::GetConfigPeriod(utils::kConfigReportStatusPeriod, 3600, 5, timing.report_unit);
  WebsocketLoop loop(abort_ctx, timing, period);
  WaitGroup wg;
  wg.Add();
  std::thread loop_thread([&] {
    loop.Run();
    wg.Done();
  });
  abort_ctx.Wait();
  loop.CloseOnStop();
  wg.Wait();
  loop_thread.join();
  log.Info("[websocketThreads] stopped");
}

}  // namespace orvexa::service
