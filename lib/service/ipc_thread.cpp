#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "lib/activity/activity.h"
#include "lib/ipc/handler/handlers.h"
#include "lib/ipc/handler/user_source.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/wire/pipe.h"
#include "lib/ipc/server.h"
#include "lib/service/service.h"
#include "lib/service/service_internal.h"
#include "lib/user/managed/managed_accounts.h"
#include "lib/user/new_account_facts.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"

namespace orvexa::service {

namespace {

// Lifts the soft descriptor limit to the hard one, so that the sign-in
// socket's connections (capped well below it) never starve the agent's other
// work of descriptors.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log.Warning("read the descriptor limit failed ({})", ErrnoError(errno));
    return;
  }
  if (lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t soft = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log.Warning("raise the descriptor limit from {} to {} failed ({})", soft, lim.rlim_max, ErrnoError(errno));
  }
}

// "create_account" over the process's account backend, its managed
// accounts and its activity log (each installed at start-up, before this
// thread starts).
ipc::handler::AccountCreationDeps ProcessAccountCreation() {
  ipc::handler::AccountCreationDeps d;
  d.accounts = user::Instance();
  d.take_managed = [managed = user::managed::Instance()](const std::string& name) {
    user::managed::PublishAtEnd publish(*managed);
    managed->Take(name);
  };
  d.record_created = [](const std::string& name, const std::string& privilege) {
    activity::AddUserCreated(name, privilege);
  };
  d.regular_range = [] { return user::RegularUidRange(); };
  d.id_range = [] {
    std::string problem;
    user::linux_accounts::IdRange range = user::ConfiguredIdRange(&problem);
    if (!problem.empty()) log.Error("{}", problem);
    return range;
  };
  d.served_ids = ServedIds;
  d.taken_ids = [accounts = d.accounts] { return user::TakenAccountIds(*accounts); };
  d.name_clashes = [](const std::string& name) { return user::NameClashes(name); };
  d.accounts_changed = RefreshNameService;
  return d;
}

}  // namespace

std::string SigninSocketAddress() {
  const std::string& configured = GetSettings().pipe_address;
  return configured.empty() ? ipc::PipeAddress() : configured;
}

void startIpcThread() {
  Context abort_ctx = AbortCtx();
  log.Info("[ipcThread] start");
  RaiseDescriptorLimit();
  // The handshake and the one-time code's check count one run of failed
  // sign-ins per name, and record the sign-ins of peers other than root
  // alike.
  ipc::ThrottleOptions throttle_options;
  throttle_options.first_period = std::chrono::milliseconds(utils::GetConfigNumber(
      utils::kConfigSigninThrottleMs,
      std::chrono::duration_cast<std::chrono::milliseconds>(throttle_options.first_period).count(), 1));
  throttle_options.max_period = std::max(throttle_options.max_period, throttle_options.first_period);
  auto throttle = std::make_shared<ipc::SignInThrottle>(throttle_options);
  ipc::SignInRecorder record_sign_in = [](const std::string& username, bool succeeded) {
    activity::AddUserSignIn(username, succeeded);
  };
  ipc::handler::Deps deps;
  deps.account_creation = ProcessAccountCreation();
  deps.code_check.throttle = throttle;
  deps.code_check.record_sign_in = record_sign_in;
  ipc::Router router = ipc::handler::NewRouteTable(abort_ctx, std::move(deps));
  log.Info("create ipc server");
  const std::string address = SigninSocketAddress();
  ipc::HandshakeOptions handshake;
  handshake.users = ipc::handler::DefaultUserSource();
  handshake.throttle = throttle;
  handshake.record_sign_in = std::move(record_sign_in);
  // The socket's caps and times keep their defaults: the service has no
  // settings of its own for them.
  ipc::RunIpcThread(abort_ctx, router, ipc::NewSrpAuthenticator(std::move(handshake)), address,
                    ipc::ServerOptions{});
  log.Info("[ipcThread] stopped");
}

}  // namespace orvexa::service
