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
  d.code_check.steps.verifier_db_ready = [] { return utils::GlobalWatcher().Get(utils::VerifierDbReady); };
  d.code_check.steps.last = [](const std::string& user_id) { return db::VerifierDb().LastCodeStep(user_id); };
  d.code_check.steps.advance = [](const std::string& user_id, std::int64_t step) {
    return db::VerifierDb().AdvanceCodeStep(user_id, step);
  };
  return d;
}

}  // namespace orvexa::ipc::handler
