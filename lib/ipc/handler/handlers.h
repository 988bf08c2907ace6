// The eight actions of the sign-in socket and the route table that binds them.
//
// "get_random_key" and "create_account" (create_account.h) need an
// authenticated connection; "verify_code" (verify_code.h) completes a
// sign-in that waits for the user's one-time code. Every handler
// answers its failures as {"success": false, "data": {"code", "reason"}}
// ("add_activity": {"success": false, "data": {}}); none is raised.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/protector.h"
#include "lib/db/activity_db.h"
#include "lib/ipc/handler/create_account.h"
#include "lib/ipc/handler/verify_code.h"
#include "lib/ipc/server.h"
#include "lib/ipc/types.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/utils/flag_watcher.h"

namespace orvexa::ipc::handler {

// How long "set_connected" waits for the server connection to come up or go
// down before it answers with kSetConnectedTimeoutCode.
inline constexpr Duration kSetConnectedTimeout = std::chrono::seconds(60);
// The answers of "set_connected" when a wait ends without the change.
inline constexpr int kSetConnectedTimeoutCode = E_CONNECTION_ERROR;
inline constexpr const char* kSetConnectedTimeoutReason = "set connected timeout";
inline constexpr int kSetConnectedStoppedCode = E_INTERNAL;
inline constexpr const char* kSetConnectedStoppedReason = "service stopping";

// Records one activity of "add_activity" (the activity log's AddToCache).
using ActivityRecorder = std::function<void(const db::ActivityCtx&)>;

// The process-wide recorder of "add_activity", installed at start-up with
// SetActivityRecorder(activity::AddToCache); until then the records are
// logged as lost.
void SetActivityRecorder(ActivityRecorder recorder);

// What the handlers reach outside the socket; every part is replaceable.
struct Deps {
  // The value of the random key store's master-encrypted row.
  std::function<Result<std::string>()> random_key_by_master;
  // Opens a value sealed under the master key into a new protector.
  std::function<Result<std::shared_ptr<crypto::Protector>>(std::string_view sealed)> master_decrypt;
  // Whether the master key has been received.
  std::function<bool()> has_master_key;
  // The process flags (WebsocketConnected, DisconnectedMock).
  utils::FlagWatcher* flags = nullptr;
  // Closes the server connection's current websocket connection.
  std::function<void()> close_server_connection;
  // Marks that an error fired, for the log report.
  std::function<void()> notify_error_fired;
  // Records one activity; empty: the process-wide recorder.
  ActivityRecorder add_activity;
  // Limit of each of the two waits of "set_connected".
  Duration set_connected_timeout = kSetConnectedTimeout;
  // What "create_account" reaches; without it every create fails.
  AccountCreationDeps account_creation;
  // What "verify_code" reaches; its steps default to the process's store.
  // The service gives it the handshake's throttle and recorder.
  CodeCheckDeps code_check;
};

// The process's stores, master key, flags, conversation and logger.
Deps DefaultDeps();

// "get_random_key": the random key, loaded and decrypted once for requests
// that overlap and wiped after the last of them has written its answer.
class GetRandomKeyHandler final : public IHandler {
 public:
  explicit GetRandomKeyHandler(const Deps& deps);
  Response Handle(std::string_view data) override;
  void AfterHandle(const Response& response) override;

  // Requests between Handle and AfterHandle, and whether a key is held
  // (tests).
  std::uint32_t RefCount();
  bool HoldsKey();

 private:
  Result<std::shared_ptr<crypto::Protector>> getMasterEncryptedKey();

  std::shared_ptr<crypto::Protector> randomKey;
  std::mutex mux;
  std::uint32_t refCnt = 0;
  std::function<Result<std::string>()> random_key_by_master_;
  std::function<Result<std::shared_ptr<crypto::Protector>>(std::string_view)> master_decrypt_;
};

class CheckLoginHandler final : public IHandler {
 public:
  explicit CheckLoginHandler(const Deps& deps) : notify_(deps.notify_error_fired) {}
  Response Handle(std::string_view data) override;

 private:
  std::function<void()> notify_;
};

class CheckMasterKeyHandler final : public IHandler {
 public:
  explicit CheckMasterKeyHandler(const Deps& deps) : has_master_key_(deps.has_master_key) {}
  Response Handle(std::string_view data) override;

 private:
  std::function<bool()> has_master_key_;
};

class CheckWebsocketConnectedHandler final : public IHandler {
 public:
  explicit CheckWebsocketConnectedHandler(const Deps& deps) : flags_(*deps.flags) {}
  Response Handle(std::string_view data) override;

 private:
  utils::FlagWatcher& flags_;
};

// "set_connected": simulates losing and regaining the server connection.
// Each wait ends after the deps' limit or when `abort_ctx` is cancelled.
class SetConnectedHandler final : public IHandler {
 public:
  SetConnectedHandler(const Deps& deps, Context abort_ctx)
      : flags_(*deps.flags),
        close_(deps.close_server_connection),
        timeout_(deps.set_connected_timeout),
        abort_(std::move(abort_ctx)) {}
  Response Handle(std::string_view data) override;

 private:
  utils::FlagWatcher& flags_;
  std::function<void()> close_;
  Duration timeout_;
  Context abort_;
};

class AddActivityHandler final : public IHandler {
 public:
  explicit AddActivityHandler(const Deps& deps) : add_(deps.add_activity) {}
  Response Handle(std::string_view data) override;

 private:
  ActivityRecorder add_;
};

// The route table of the eight actions. `abort_ctx` is the service's stop: it
// ends the waits of "set_connected". Missing deps fall back to the defaults.
Router NewRouteTable(const Context& abort_ctx, Deps deps = {});

}  // namespace orvexa::ipc::handler
