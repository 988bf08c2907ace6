/*
 * Fills a Deps with the process's real key store, master key functions, flag watcher, server
 * conversation and logger. It sets neither add_activity nor set_connected_timeout, which keep
 * whatever Deps gives them.
 */
#include "lib/crypto/keys.h"
#include "lib/db/stores.h"
#include "lib/ipc/handler/handlers.h"
#include "lib/logger/logger.h"
#include "lib/websocket/conversation.h"

namespace orvexa::ipc::handler {

Deps DefaultDeps() {
  Deps d;
  d.random_key_by_master = [] { return db::RandomDb().RandomKeyByMaster(); };
  d.master_decrypt = [](std::string_view sealed) { return crypto::MasterDecrypt(sealed); };
  d.has_master_key = [] { return crypto::HasMasterKey(); };
  d.flags = &utils::GlobalWatcher();
  d.close_server_connection = [] { (void)websocket::Conversation().Close(); };
  d.notify_error_fired = [] { logger::NotifyErrorFired(); };
  return d;
}

}  // namespace orvexa::ipc::handler
