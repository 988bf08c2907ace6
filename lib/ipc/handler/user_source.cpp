#include "lib/ipc/handler/user_source.h"

#include <algorithm>

#include "lib/db/stores.h"

namespace orvexa::ipc::handler {

UserSource MakeUserSource(login_manager::ILoginManager& logins, utils::FlagWatcher& flags,
                          db::randomDb& randoms, db::verifierDb& verifiers) {
  UserSource s;
  s.request = [&logins](const std::string& username, Duration timeout) {
    return logins.Request(username, timeout);
  };
  s.verifier_db_ready = [&flags] { return flags.Get(utils::VerifierDbReady); };
  s.local_user_id = [&randoms](const std::string& username) -> Result<std::string> {
    auto u = randoms.GetUser("", username);
    if (!u) return Fail(u.error());
    return u->UserID;
  };
  s.verifier_by_id = [&verifiers](const std::string& user_id) {
    return verifiers.GetByUserID(user_id);
  };
  s.renamed = [&verifiers](const std::string& account_name) -> std::optional<RenamedUser> {
    if (!verifiers.IsOpen()) return std::nullopt;
    auto pending = verifiers.PendingRenameFrom(account_name);
    if (!pending || !*pending) return std::nullopt;
    return RenamedUser{(*pending)->UserID, (*pending)->NewName};
  };
  s.awaits_rename_to = [&verifiers](const std::string& name) {
    if (!verifiers.IsOpen()) return false;
    auto pending = verifiers.PendingRenames();
    if (!pending) return false;
    return std::any_of(pending->begin(), pending->end(),
                       [&](const db::PendingRename& p) { return p.NewName == name; });
  };
  return s;
}

UserSource DefaultUserSource() {
  return MakeUserSource(login_manager::LoginManager(), utils::GlobalWatcher(), db::RandomDb(),
                        db::VerifierDb());
}

}  // namespace orvexa::ipc::handler
