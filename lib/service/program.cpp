#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/activity/activity.h"
#include "lib/auto_update/worker.h"
#include "lib/crypto/account_ids.h"
#include "lib/crypto/keys.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/stores.h"
#include "lib/db/verifier_db.h"
#include "lib/ipc/handler/handlers.h"
#include "lib/ipc/wire/pipe.h"
#include "lib/logger/logger.h"
#include "lib/login_manager/login_manager.h"
#include "lib/nss/agent/nss_service.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/service/service.h"
#include "lib/service/service_internal.h"
#include "lib/updater/updater.h"
#include "lib/user/backend.h"
#include "lib/user/platform/account_table.h"
#include "lib/user/managed/managed_accounts.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/version.h"
#include "lib/websocket/connection.h"

namespace orvexa::service {

namespace {

// Guards g_abort_ctx and g_device_signature only; the settings are read without it.
std::mutex g_state_mu;
std::optional<Context> g_abort_ctx;
// Detached workers may still call Done after Stop has given up waiting, so this object is never
// destroyed.
WaitGroup* g_service_wait_group = new WaitGroup();  // lives as long as the process
device_uuid::DeviceSignature g_device_signature;

Settings& MutableSettings() {
  static Settings settings;
  return settings;
}

}  // namespace

Settings& GetSettings() { return MutableSettings(); }

// An inventory from the settings wins on every call. The default one is built on first need and
// only once, so a process that brings its own never creates it.
std::shared_ptr<system::Manager> InventoryPtr() {
  static std::once_flag once;
  static std::shared_ptr<system::Manager> fallback;
  Settings& s = GetSettings();
  if (s.inventory) return s.inventory;
  std::call_once(once, [] { fallback = std::make_shared<system::Manager>(); });
  return fallback;
}

system::Manager& Inventory() { return *InventoryPtr(); }

ServiceConfig DefaultServiceConfig() {
  return ServiceConfig{"vantorix-service", "Quorvane Orvexa Agent Service",
                       "Quorvane Orvexa Agent Service"};
}

// Creates the context on demand, so a worker that runs without program::run still gets one that
// can be cancelled. Copies share their cancellation; Stop relies on that too, as it cancels a
// copy.
Context AbortCtx() {
  std::lock_guard lock(g_state_mu);
  if (!g_abort_ctx) g_abort_ctx = Context::Background();
  return *g_abort_ctx;
}

device_uuid::DeviceSignature CurrentDeviceSignature() {
  std::lock_guard lock(g_state_mu);
  return g_device_signature;
}

void ResetForTest() {
  std::lock_guard lock(g_state_mu);
  g_abort_ctx.reset();
  g_device_signature = {};
  ResetLastSystemStatus();
}

// Ok means only that the thread was launched; a failure inside run shows up in the log alone. Join
// must come before a second Start, because assigning to a joinable std::thread terminates the
// process.
Result<void> program::Start() {
  run_thread_ = std::thread([this] { run(); });
  return Ok();
}

void program::Join() {
  if (run_thread_.joinable()) run_thread_.join();
}

program::~program() {
  // A parked or unfinished start-up ends with the process.
  if (run_thread_.joinable()) run_thread_.detach();
}

Result<void> program::Stop() {
  log.Info("Service stopping ...");
  std::optional<Context> ctx;
  {
    // The context is copied under the lock and cancelled outside it, so code woken by the
    // cancellation can call AbortCtx without blocking on this thread.
    std::lock_guard lock(g_state_mu);
    ctx = g_abort_ctx;
  }
  if (ctx) ctx->Cancel();
  if (!g_service_wait_group->WaitFor(GetSettings().timing.stop_timeout)) {
    log.Warning("stopping service timeout");
  }
  log.Info("====== Stop service: {} ======", kAgentVersion);
  // run sets this status after a new installation, and a stop moves it on to init. The result can
  // be ignored because run makes the same step when it finds the status at the next start.
  if (utils::GetDeviceStatus() == utils::kStatusRebootNeeded) {
    (void)utils::SetDeviceStatus(utils::kStatusInit);
  }
  return Ok();
}

// Returns true when the stored signature differs from the one just collected. The new one is saved
// in either case, so a change is reported by one start only.
Result<bool> checkDeviceSignature() {
  auto path = utils::GetDataFolder(device_uuid::kDeviceSignatureFile);
  if (!path) return Fail(path.error());
  device_uuid::DeviceSignature current;
  auto collected = device_uuid::CollectDeviceSignature(current);
  {
    // Published before the result is checked, so CurrentDeviceSignature shows whatever was
    // gathered even if the collection failed.
    std::lock_guard lock(g_state_mu);
    g_device_signature = current;
  }
  if (!collected) return Fail(collected.error());
  auto stored = device_uuid::LoadFromFile(*path);
  if (!stored) return Fail(stored.error());
  bool changed = device_uuid::CompareSignature(*stored, current);
  auto saved = device_uuid::SaveToFile(*path, current);
  if (!saved) return Fail(saved.error());
  return changed;
}

namespace {

// Whole-file replacements that a crash or a power cut cut short leave their
// temporary files: in the data folder, and beside the account table.
void removeLeftoverTempFiles(const std::string& data_folder) {
  std::size_t removed = utils::RemoveLeftoverTempFiles(data_folder);
  if (auto machine = utils::ProgramDataFolder(); machine) {
    removed += utils::RemoveLeftoverTempFiles(*machine, user::platform::kAccountTableFile);
  }
  if (removed > 0) log.Info("Removed {} temporary file(s) that an interrupted write left", removed);
}

// The local accounts kept for directory users, over the account backend:
// rebuilt from the stored users that are local accounts and published in the
// folder of the sign-in socket at once, so that a restarted agent's list is
// there before the first synchronization.
void openManagedAccounts(const user::AccountBackend& backend, const std::string& data_folder) {
  user::managed::ManagedAccountsOptions options;
  options.publish_folder = std::filesystem::path(SigninSocketAddress()).parent_path().string();
  options.data_folder = data_folder;
  options.account_uid = [ids = backend.ids](const std::string& name) -> Result<std::uint32_t> {
    if (!ids) return Fail("no source of local account ids");
    return ids->LookupAccountSid(name);
  };
  auto managed = std::make_shared<user::managed::ManagedAccounts>(backend.accounts, std::move(options));
  if (auto stored = db::RandomDb().Usernames(); !stored) {
    log.Error("Unable to list the stored users for the managed accounts ({})", stored.error());
  } else if (auto r = managed->Rebuild(*stored); !r) {
    log.Error("Unable to rebuild the managed accounts ({})", r.error());
  }
  user::managed::SetInstance(std::move(managed));
}

// The name service module's side in the agent: the cache file and the
// look-up socket, in the folder of the sign-in socket. A look-up asks the
// directory through the login manager, whose time-out leaves the server
// connection up. Without it the module answers from the cache file alone.
std::mutex g_name_service_mu;
std::shared_ptr<nss::agent::NssService> g_name_service;  // while it runs

std::shared_ptr<nss::agent::NssService> startNameService(const user::AccountBackend& backend) {
  nss::agent::NssServiceOptions options;
  options.pipe_folder = std::filesystem::path(SigninSocketAddress()).parent_path().string();
  options.table_backend = backend.name == user::kBackendTable;
  auto service = nss::agent::NssService::Start(std::move(options), [](const std::string& name, Duration timeout) {
    return login_manager::LoginManager().Lookup(name, timeout);
  });
  if (!service) {
    log.Error("Unable to start the name service look-ups ({})", service.error());
    return nullptr;
  }
  std::shared_ptr<nss::agent::NssService> running = std::move(*service);
  std::lock_guard lock(g_name_service_mu);
  g_name_service = running;
  return running;
}

void stopNameService(const std::shared_ptr<nss::agent::NssService>& service) {
  {
    std::lock_guard lock(g_name_service_mu);
    g_name_service.reset();
  }
  service->Stop();
}

}  // namespace

namespace {

// The self-update's worker while the service runs. Its thread lives as long
// as the worker: the stop cancels its download and ends it. Announce holds
// the lock only to hand the announcement over, which returns at once.
class ServiceUpgrades final : public auto_update::Announcements {
 public:
  void Announce(const protocol::DeviceUpgrade& message) override {
    std::lock_guard lock(mu_);
    if (!worker_) {
      log.Warning("deviceUpgrade to build '{}' dropped: the self-update does not run",
                  message.BuildNumber);
      return;
    }
    worker_->Announce(message);
  }
  // Starts a worker under `stop`; returns it to name it to Stop.
  const auto_update::Worker* Start(const Context& stop) {
    auto worker = std::make_unique<auto_update::Worker>(stop);
    const auto_update::Worker* started = worker.get();
    std::unique_ptr<auto_update::Worker> replaced;
    {
      std::lock_guard lock(mu_);
      replaced = std::exchange(worker_, std::move(worker));
    }
    return started;
  }
  // Ends `worker` when it is still the one running: its download is
  // cancelled (by the stop's context) and its thread joined.
  void Stop(const auto_update::Worker* worker) {
    std::unique_ptr<auto_update::Worker> ending;
    {
      std::lock_guard lock(mu_);
      if (worker_.get() == worker) ending = std::move(worker_);
    }
  }

 private:
  std::mutex mu_;
  std::unique_ptr<auto_update::Worker> worker_;
};

ServiceUpgrades& TheUpgrades() {
  static ServiceUpgrades* upgrades = new ServiceUpgrades();  // lives as long as the process
  return *upgrades;
}

}  // namespace

auto_update::Announcements& Upgrades() { return TheUpgrades(); }

void RefreshNameService() {
  std::shared_ptr<nss::agent::NssService> service;
  {
    std::lock_guard lock(g_name_service_mu);
    service = g_name_service;
  }
  if (service) service->PublishNow();
}

std::optional<user::linux_accounts::NewAccountIds> ServedIds(const std::string& name) {
  std::shared_ptr<nss::agent::NssService> service;
  {
    std::lock_guard lock(g_name_service_mu);
    service = g_name_service;
  }
  if (!service) return std::nullopt;
  return service->ServedIds(name);
}

// Needs the master key, since the random key is decrypted with it. A failure up to that point
// returns before the store file is touched.
Result<void> initializeVerifierDb() {
  auto enc = db::RandomDb().RandomKeyByMaster();
  if (!enc) {
    log.Error("Unable to get encRKey ({})", enc.error());
    return Fail(enc.error());
  }
  auto r_protector = crypto::MasterDecrypt(*enc);
  if (!r_protector) {
    log.Error("Unable to create r key protector ({})", r_protector.error());
    return Fail(r_protector.error());
  }

  updater::VerifierdbUpdater verifier_updater;
  std::optional<Error> failure;
  // Each step runs only if the one before succeeded, and the first error is kept. The version is
  // written last, so a store that did not open is not recorded as upgraded.
  if (auto r = updater::Update(verifier_updater); !r) {
    log.Error("Update verifier db failed {}", r.error());
    failure = r.error();
  } else if (auto r2 = db::VerifierDb().Init(**r_protector); !r2) {
    log.Error("Unable to init verifier db ({})", r2.error());
    failure = r2.error();
  } else if (auto r3 = verifier_updater.SetVersion(updater::VerifierdbVersion); !r3) {
    log.Error("SetVersion for Verifierdb failed ({})", r3.error());
    failure = r3.error();
  }
  if (!failure) return Ok();

  log.Error("initializeVerifierDb failed, remove db file directly and wait to rebuild");
  auto path = db::GetVerifierDbPath();
  if (!path) {
    log.Error("db.GetVerifierDbPath failed, {}", path.error());
    return Fail(*failure);
  }
  if (::unlink(path->c_str()) != 0) {
    Error e = PathError("remove", *path, errno);
    log.Error("os.Remove failed, {}", e);
    return Fail(*failure);
  }
  if (auto r = db::VerifierDb().Init(**r_protector); !r) {
    log.Error("Unable to init verifier db ({})", r.error());
    return Fail(r.error());
  }
  if (auto r = verifier_updater.SetVersion(updater::VerifierdbVersion); !r) {
    log.Error("SetVersion for Verifierdb failed ({})", r.error());
    return Fail(r.error());
  }
  log.Info("recover verifier db success");
  return Ok();
}

void program::run() {
  Context abort_ctx = Context::Background();
  {
    std::lock_guard lock(g_state_mu);
    g_abort_ctx = abort_ctx;
  }
  // The device key is derived from the system volume when no key file exists.
  crypto::SetSystemVolumeUuidSource(InventoryPtr());
  auto folder = utils::GetDataFolder("");
  if (!folder) {
    log.Error("GetDataFolder failed ({})", folder.error());
    return;
  }
  std::string log_folder = utils::JoinPath(*folder, "log");
  if (auto r = utils::SetFilePermForCredProvider(log_folder, 0755); !r) {
    log.Error("Failed to change log folder to proper permission: {}", r.error());
  }
  if (auto r = logger::InitStdErrFile(utils::JoinPath(log_folder, "stderr.txt")); !r) {
    log.Error("InitStdErrFile failed");
    return;
  }
  logger::ResetLogPathAndLogLevel(utils::JoinPath(log_folder, "service.log"),
                                  utils::JoinPath(*folder, "component.debug"));
  log.Info("====== Start service: {} ======", kAgentVersion);
  removeLeftoverTempFiles(*folder);
  // The account backend of this installation; access lists name their
  // accounts through it too.
  auto accounts = user::OpenConfiguredBackend();
  if (!accounts) {
    log.Error("Unable to open the account backend ({})", accounts.error());
    return;
  }
  log.Info("Account backend: {}", accounts->name);
  user::SetInstance(accounts->accounts);
  crypto::SetAccountIdSource(accounts->ids);
  activity::InitHostname();
  ipc::handler::SetActivityRecorder(activity::AddToCache);

  {
    std::error_code ec;
    std::filesystem::remove_all(utils::JoinPath(*folder, "installers"), ec);
  }

  updater::ConfigUpdater config_updater;
  if (auto r = updater::Update(config_updater); !r) {
    log.Error("updater.ConfigUpdater failed");
    return;
  }

  auto changed = checkDeviceSignature();
  if (!changed) {
    log.Error("checkDeviceSignature failed ({})", changed.error());
    return;
  }
  if (*changed) {
    if (auto r = utils::SetDeviceStatus(utils::kStatusDeviceSignatureChanged); !r) {
      log.Error("SetDeviceStatus failed ({})", r.error());
    }
    quit_manager::DoQuit();
    return;
  }

  if (auto r = utils::ReloadDeviceStatus(); !r) {
    log.Error("ReloadDeviceStatus failed ({})", r.error());
    return;
  }
  std::string status = utils::GetDeviceStatus();
  log.Info("Service start with status '{}'", status);
  if (status == utils::kStatusNewlyInstalled) {
    if (auto r = utils::SetDeviceStatus(utils::kStatusRebootNeeded); !r) {
      log.Error("SetDeviceStatus failed ({})", r.error());
      return;
    }
  } else if (status == utils::kStatusRebootNeeded) {
    if (auto r = utils::SetDeviceStatus(utils::kStatusInit); !r) {
      log.Error("SetDeviceStatus failed ({})", r.error());
      return;
    }
  }
  if (status == utils::kStatusRemoved || status == utils::kStatusDeviceSignatureChanged ||
      status == utils::kStatusDeviceUuidDuplicated) {
    // Parked: the service stays up and sleeps until it is stopped.
    abort_ctx.Wait();
    return;
  }

  if (auto r = db::RandomDb().Init(); !r) {
    log.Error("Unable to init random db ({})", r.error());
    return;
  }
  openManagedAccounts(*accounts, *folder);
  if (auto r = db::ActivityDb().Init(); !r) {
    log.Error("Unable to init activity db ({})", r.error());
    return;
  }
  activity::UpdateIfAgentUpgraded();
  activity::OfferCachedRecords();

  // After the last way out above: from here on the workers stop it.
  std::shared_ptr<nss::agent::NssService> name_service = startNameService(*accounts);
  WaitGroup& wg = *g_service_wait_group;
  if (name_service) {
    // Stopped with the other workers, so that its socket file goes.
    wg.Add();
    std::thread([&wg, abort_ctx, service = std::move(name_service)] {
      abort_ctx.Wait();
      stopNameService(service);
      wg.Done();
    }).detach();
  }
  // The self-update runs under the stop's context alone: no connection's
  // end cancels a download, and the stop does.
  wg.Add();
  std::thread([&wg, abort_ctx, worker = TheUpgrades().Start(abort_ctx)] {
    abort_ctx.Wait();
    TheUpgrades().Stop(worker);
    wg.Done();
  }).detach();
  wg.Add();
  std::thread([&wg] {
    startIpcThread();
    wg.Done();
  }).detach();
  wg.Add();
  std::thread([&wg] {
    startWebsocketThreads();
    wg.Done();
  }).detach();
  wg.Add();
  std::thread([&wg] {
    startSyncThread();
    wg.Done();
  }).detach();
  wg.Wait();
}

}  // namespace orvexa::service
