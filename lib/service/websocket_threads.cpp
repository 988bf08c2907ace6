#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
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
    log().Error("GetConfig for tenant failed {}", tenant.error());
    return Fail(tenant.error());
  }
  auto domain = utils::GetConfig(utils::kConfigDomain);
  if (!domain) {
    log().Error("GetConfig for domain failed {}", domain.error());
    return Fail(domain.error());
  }
  auto key = crypto::GetPrivateKey();
  if (!key) {
    log().Error("GetPrivateKey failed {}", key.error());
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
  if (!r) log().Error("Failed to BufferResponse {}", r.error());
  return r;
}

Result<void> updateDeviceStatus() {
  auto r = websocket::Conversation().BufferResponse(protocol::kChannelDeviceStatus,
                                                    protocol::GetDeviceStatus{});
  if (!r) log().Error("Failed to BufferResponse {}", r.error());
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
  route.AddRoute(protocol::kChannelDeviceUpgrade, std::make_shared<handler::DeviceUpgrade>());
  if (status == utils::kStatusApproved) {
    route.AddRoute(protocol::kChannelUser, std::make_shared<handler::User>());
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
    log().Info("Verifier db ready");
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
    log().Error("reportSystemStatus failed {}", r.error());
    last = r;
  } else if (auto s = conv.SendResponse(Duration::zero()); !s) {
    log().Error("SendResponse for reportSystemStatus failed {}", s.error());
    last = s;
  }
  if (auto r = reportSystemInfo(); !r) {
    log().Error("reportSystemInfo failed {}", r.error());
    last = r;
  } else if (auto s = conv.SendResponse(Duration::zero()); !s) {
    log().Error("SendResponse for reportSystemInfo failed {}", s.error());
    last = s;
  }
  return last;
}

void startWebsocketThreads() {
  const Timing& timing = GetSettings().timing;
  Context abort_ctx = AbortCtx();
  log().Info("[websocketThreads] start");
  const std::int64_t period =
      utils::GetConfigPeriod(utils::kConfigReportStatusPeriod, 3600, 5, timing.report_unit);

  std::mutex lock;
  // The connection of the latest attempt, shared with the connect thread,
  // which may outlive this function when the service stops mid-connect.
  struct SharedConn {
    std::mutex m;
    std::shared_ptr<websocket::ConnectionInterface> conn;
  };
  auto conn = std::make_shared<SharedConn>();
  WaitGroup wg;
  wg.Add();
  std::thread loop([&, conn] {
    utils::FlagWatcher& flags = utils::GlobalWatcher();
    websocket::conversation& conv = websocket::Conversation();
    int fail_count = 0;
    while (true) {
      if (abort_ctx.Done()) break;
      if (flags.Get(utils::DisconnectedMock)) {
        log().Info("DisconnectedMock set, don't connect");
        if (abort_ctx.WaitFor(timing.idle_pause)) break;
        continue;
      }
      const std::string status = utils::GetDeviceStatus();
      if (IsEndState(status)) {
        log().Info("deviceStatus go into {}, break", status);
        break;
      }
      const std::int64_t steps = BackoffSteps(fail_count);
      log().Info("sleep {}", SecondsText(steps));
      if (abort_ctx.WaitFor(timing.backoff_unit * steps)) break;

      ConnectionInfo info;
      if (auto r = collectConnectionInfo(info); !r) {
        log().Error("collectConnectionInfo failed: {}", r.error());
        ++fail_count;
        continue;
      }
      log().Info("connect to server '{}'", info.domain);

      std::shared_ptr<websocket::ConnectionInterface> connection;
      {
        std::unique_lock l(lock);
        if (abort_ctx.Done()) break;
        // The connect thread may outlive this loop when the service stops;
        // it owns copies of everything it uses.
        struct Attempt {
          std::mutex m;
          std::condition_variable_any cv;
          bool done = false;
          Result<std::shared_ptr<websocket::ConnectionInterface>> result = Fail("not connected");
        };
        auto attempt = std::make_shared<Attempt>();
        ConnectFn connect = GetSettings().connect;
        std::string uuid = CurrentDeviceSignature().BiosUuid;
        std::thread([attempt, connect, uuid, tenant = info.tenant, domain = info.domain,
                     key = info.private_key, conn, abort_ctx]() mutable {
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
        std::unique_lock w(attempt->m);
        std::stop_token token = abort_ctx.Token();
        attempt->cv.wait(w, token, [&] { return attempt->done; });
        if (!attempt->done) break;  // stopping: the connect thread finishes alone
        if (!attempt->result) {
          log().Warning("create connection failed: {}", attempt->result.error());
          ++fail_count;
          continue;
        }
        connection = *attempt->result;
      }
      log().Info("connect to server '{}' success", info.domain);
      conv.Reset();
      conv.SetConn(connection);

      if (status == utils::kStatusRebootNeeded) {
        (void)rebootNeededDo();
        break;
      }

      WaitGroup sub_wait_group;
      Context ws_ctx = Context::Background();
      sub_wait_group.Add();
      std::thread reporter([&] { runStatusReporter(period, ws_ctx, sub_wait_group); });
      sub_wait_group.Add();
      std::thread conversation_thread([&] {
        log().Info("Conversation start");
        conv.Run();
        ws_ctx.Cancel();
        sub_wait_group.Done();
        log().Info("Conversation stop");
      });
      sub_wait_group.Add();
      std::thread uploader([&] { activity::RunUploader(sub_wait_group, ws_ctx); });

      auto join_all = [&] {
        reporter.join();
        conversation_thread.join();
        uploader.join();
      };

      if (auto r = getInitInfo(ws_ctx); !r) {
        log().Error("getInitInfo failed: {}", r.error());
        ++fail_count;
        (void)conv.Close();
        sub_wait_group.Wait();
        join_all();
        continue;
      }
      fail_count = 0;
      const std::string now_status = utils::GetDeviceStatus();
      std::optional<websocket::MessageRoute> final_route = FinalRouteMap(now_status);
      if (!final_route) {
        log().Info("deviceStatus go into {}, break", now_status);
        // The connection's threads run on until the connection fails or the
        // service stops; they are waited for before this thread ends.
        sub_wait_group.Wait();
        join_all();
        break;
      }
      conv.SetRouteMap(std::move(*final_route));
      if (now_status == utils::kStatusApproved) (void)handler::SyncUser(false);
      flags.Set(utils::WebsocketConnected);
      sub_wait_group.Wait();
      join_all();
      (void)conv.Close();
      flags.Unset(utils::WebsocketConnected);
    }
    wg.Done();
  });

  abort_ctx.Wait();
  {
    std::lock_guard l(lock);
    std::lock_guard c(conn->m);
    if (conn->conn) (void)conn->conn->Close();
  }
  wg.Wait();
  loop.join();
  log().Info("[websocketThreads] stopped");
}

}  // namespace orvexa::service
