#include "lib/ipc/handler/user_source.h"

#include "lib/db/stores.h"
#include "lib/login_manager/login_manager.h"
#include "lib/utils/flag_watcher.h"

namespace orvexa::ipc::handler {

UserSource DefaultUserSource() {
  UserSource s;
  s.request = [](const std::string& username, Duration timeout) {
    return login_manager::LoginManager().Request(username, timeout);
  };
  s.verifier_db_ready = [] { return utils::GlobalWatcher().Get(utils::VerifierDbReady); };
  s.local_user_id = [](const std::string& username) -> Result<std::string> {
    auto u = db::RandomDb().GetUser("", username);
    if (!u) return Fail(u.error());
    return u->UserID;
  };
  s.verifier_by_id = [](const std::string& user_id) { return db::VerifierDb().GetByUserID(user_id); };
  return s;
}

}  // namespace orvexa::ipc::handler
