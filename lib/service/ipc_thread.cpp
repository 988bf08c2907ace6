/*
 * Runs the agent's IPC server under the abort context: it builds the route table, takes the
 * configured pipe address or, if that is empty, the default one, and starts the server with an SRP
 * authenticator over the default user source.
 */
#include "lib/ipc/handler/handlers.h"
#include "lib/ipc/handler/user_source.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/wire/pipe.h"
#include "lib/ipc/server.h"
#include "lib/service/service.h"
#include "lib/service/service_internal.h"

namespace orvexa::service {

void startIpcThread() {
  Context abort_ctx = AbortCtx();
  log.Info("[ipcThread] start");
  ipc::Router router = ipc::handler::NewRouteTable(abort_ctx);
  log.Info("create ipc server");
  const std::string& configured = GetSettings().pipe_address;
  std::string address = configured.empty() ? ipc::PipeAddress() : configured;
  ipc::RunIpcThread(abort_ctx, router,
                    ipc::NewSrpAuthenticator({.users = ipc::handler::DefaultUserSource()}), address);
  log.Info("[ipcThread] stopped");
}

}  // namespace orvexa::service
