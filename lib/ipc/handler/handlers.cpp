#include "lib/ipc/handler/handlers.h"

#include "lib/ipc/wire/json_fields.h"
#include "lib/ipc/log.h"
#include "lib/logger/logger.h"

namespace orvexa::ipc::handler {

namespace {

std::mutex g_recorder_mu;
ActivityRecorder g_recorder;

// The recorder is copied under the lock and called after it is released, so a slow recorder blocks
// no other thread and one that calls SetActivityRecorder does not deadlock. A call already begun
// can still run on the old recorder after SetActivityRecorder has returned.
void RecordWithProcessRecorder(const db::ActivityCtx& record) {
  ActivityRecorder recorder;
  {
    std::lock_guard l(g_recorder_mu);
    recorder = g_recorder;
  }
  // Calling an empty std::function would throw, so the event is logged instead.
  if (!recorder) {
    log.Error("activity not recorded: no activity recorder ({})", record.Event);
    return;
  }
  recorder(record);
}

Response Ok(Json data) { return Response{true, std::move(data)}; }

}  // namespace

void SetActivityRecorder(ActivityRecorder recorder) {
  std::lock_guard l(g_recorder_mu);
  g_recorder = std::move(recorder);
}

// --- get_random_key ---

GetRandomKeyHandler::GetRandomKeyHandler(const Deps& deps)
    : random_key_by_master_(deps.random_key_by_master), master_decrypt_(deps.master_decrypt) {}

// Returns the opened key, not the encrypted one: the sealed row is fetched first and then
// decrypted. Handle calls this with mux held.
Result<std::shared_ptr<crypto::Protector>> GetRandomKeyHandler::getMasterEncryptedKey() {
  auto sealed = random_key_by_master_();
  if (!sealed) return Fail(sealed.error());
  auto key = master_decrypt_(*sealed);
  if (!key) return Fail(key.error());
  return key;
}

Response GetRandomKeyHandler::Handle(std::string_view data) {
  // Held across the load as well, so a request that overlaps the first one waits here and then
  // finds randomKey set.
  std::lock_guard l(mux);
  // Counted first, for every call: each AfterHandle gives back one count.
  ++refCnt;

  std::string username;  // read but not used: the key is the same for every user
  auto record = ParseRecord(data);
  Result<void> parsed = record ? ReadField(*record, "username", username) : Fail(record.error());
  if (!parsed) {
    log.Error("Fail to parse request ({})", parsed.error());
    return Response::Error(E_INVALID_REQUEST, "request error");
  }

  // Example: request A takes refCnt from 0 to 1 and loads; B, overlapping, makes it 2 and skips
  // the load; their AfterHandle calls bring it to 1 and then 0, where the key is destroyed. A
  // failed load leaves randomKey empty, so the next request tries again.
  if (!randomKey) {
    auto key = getMasterEncryptedKey();
    if (!key) {
      log.Error("getMasterEncryptedKey ({})", key.error());
      return Response::Error(E_INTERNAL, "db access error");
    }
    randomKey = std::move(*key);
  }

  auto text = randomKey->NewBase64String();
  if (!text) {
    log.Error("getMasterEncryptedKey ({})", text.error());
    return Response::Error(E_INTERNAL, "internal error");
  }
  // The text goes straight into the answer, which wipes it when released.
  return Response::SecretText("key", *text);
}

void GetRandomKeyHandler::AfterHandle(const Response&) {
  std::lock_guard l(mux);
  // refCnt is unsigned: lowering it from 0 would wrap to 4294967295 and keep a later key from
  // being released.
  if (refCnt == 0) return;
  // The count drops first, whatever the answer was; randomKey is empty here if no request of the
  // group got as far as loading it.
  if (--refCnt != 0 || !randomKey) return;
  // The last answer quoting the key is out: wipe its forms and the key.
  if (auto r = randomKey->Destroy(); !r) log.Error("{}", r.error());
  // Dropped even when Destroy fails, so the next request loads a fresh key.
  randomKey.reset();
}

std::uint32_t GetRandomKeyHandler::RefCount() {
  std::lock_guard l(mux);
  return refCnt;
}

bool GetRandomKeyHandler::HoldsKey() {
  std::lock_guard l(mux);
  return randomKey != nullptr;
}

// --- check_login ---

Response CheckLoginHandler::Handle(std::string_view data) {
  std::uint64_t process_id = 0;
  auto record = ParseRecord(data);
  Result<void> parsed = record ? ReadField(*record, "process_id", process_id) : Fail(record.error());
  if (!parsed) {
    log.Error("Fail to parse request ({})", parsed.error());
    return Response::Error(E_INVALID_REQUEST, "request error");
  }
  log.Info("ProcessId={}", process_id);
  notify_();
  return Ok(Json::object());
}

// --- check_master_key, check_websocket_connected ---

Response CheckMasterKeyHandler::Handle(std::string_view) {
  return Ok(Json{{"ready", has_master_key_()}});
}

Response CheckWebsocketConnectedHandler::Handle(std::string_view) {
  return Ok(Json{{"ready", flags_.Get(utils::WebsocketConnected)}});
}

// --- set_connected ---

Response SetConnectedHandler::Handle(std::string_view data) {
  bool connected = false;
  auto record = ParseRecord(data);
  Result<void> parsed = record ? ReadField(*record, "connected", connected) : Fail(record.error());
  if (!parsed) {
    log.Error("Fail to parse request ({})", parsed.error());
    return Response::Error(E_INVALID_REQUEST, "request error");
  }
  log.Info("===== setconnected!!!! {}", connected);

  // Each call gets the full limit, so a disconnect, which waits twice, can take up to 120 s with
  // the default of 60 s.
  auto wait = [this](bool expect) { return flags_.Wait(utils::WebsocketConnected, expect, &abort_, timeout_); };
  // A failed wait does not say why it ended, so the context is asked afterwards to tell a stop
  // from a timeout.
  auto gave_up = [this, connected] {
    if (abort_.Done()) {
      log.Warning("===== setconnected!!!! {} stopped", connected);
      return Response::Error(kSetConnectedStoppedCode, kSetConnectedStoppedReason);
    }
    log.Warning("===== setconnected!!!! {} timeout", connected);
    return Response::Error(kSetConnectedTimeoutCode, kSetConnectedTimeoutReason);
  };

  if (connected) {
    flags_.Unset(utils::DisconnectedMock);
    if (!wait(true)) return gave_up();
  } else {
    // Starting from a connection that is up makes the later wait for false see a real drop, not an
    // outage that was already there.
    if (!wait(true)) return gave_up();
    // Set before the close, so that a reconnect loop heeding the flag cannot restore the
    // connection in between. If the last wait gives up, the flag stays set until a call with
    // connected true clears it.
    flags_.Set(utils::DisconnectedMock);
    close_();
    if (!wait(false)) return gave_up();
  }
  log.Info("===== setconnected!!!! {} done", connected);
  return Ok(Json::object());
}

// --- add_activity ---

Response AddActivityHandler::Handle(std::string_view data) {
  db::ActivityCtx activity;  // ID 0: the cache assigns it
  std::int64_t log_time = 0;
  auto record = ParseRecord(data);
  Result<void> parsed = record ? ReadField(*record, "level", activity.Level) : Fail(record.error());
  // Each read runs only if the ones before it succeeded, so the first error is the one logged and
  // no partly read activity is recorded.
  if (parsed) parsed = ReadField(*record, "log_time", log_time);
  if (parsed) parsed = ReadField(*record, "actor", activity.Actor);
  if (parsed) parsed = ReadField(*record, "event", activity.Event);
  if (parsed) parsed = ReadField(*record, "display_args", activity.DisplayArgs);
  if (!parsed) {
    log.Error("Fail to parse request ({})", parsed.error());
    return Response{false, Json::object()};
  }
  activity.LogTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(log_time));
  if (add_) {
    add_(activity);
  } else {
    // Looked up at each call, so a recorder installed after the route table was built is still
    // used.
    RecordWithProcessRecorder(activity);
  }
  return Ok(Json::object());
}

// --- the route table ---

Router NewRouteTable(const Context& abort_ctx, Deps deps) {
  Deps defaults = DefaultDeps();
  if (!deps.random_key_by_master) deps.random_key_by_master = defaults.random_key_by_master;
  if (!deps.master_decrypt) deps.master_decrypt = defaults.master_decrypt;
  if (!deps.has_master_key) deps.has_master_key = defaults.has_master_key;
  if (deps.flags == nullptr) deps.flags = defaults.flags;
  if (!deps.close_server_connection) deps.close_server_connection = defaults.close_server_connection;
  if (!deps.notify_error_fired) deps.notify_error_fired = defaults.notify_error_fired;
  if (!deps.code_check.steps.last) deps.code_check.steps = defaults.code_check.steps;

  Router router = NewRouter();
  router.AddRoute("get_random_key", Config{true, std::make_shared<GetRandomKeyHandler>(deps)});
  router.AddRoute("check_websocket_connected",
                  Config{false, std::make_shared<CheckWebsocketConnectedHandler>(deps)});
  router.AddRoute("check_master_key", Config{false, std::make_shared<CheckMasterKeyHandler>(deps)});
  router.AddRoute("set_connected", Config{false, std::make_shared<SetConnectedHandler>(deps, abort_ctx)});
  router.AddRoute("check_login", Config{false, std::make_shared<CheckLoginHandler>(deps)});
  router.AddRoute("add_activity", Config{false, std::make_shared<AddActivityHandler>(deps)});
  router.AddRoute("create_account",
                  Config{true, std::make_shared<CreateAccountHandler>(std::move(deps.account_creation))});
  router.AddRoute("verify_code", Config{.NeedAuthenticated = false,
                                        .Handler = std::make_shared<VerifyCodeHandler>(std::move(deps.code_check)),
                                        .CompletesSignIn = true});
  return router;
}

}  // namespace orvexa::ipc::handler
