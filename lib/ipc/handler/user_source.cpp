#include "lib/ipc/handler/user_source.h"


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
  s.renames = [&verifiers](const std::string& name) {
    RenameState state;
    if (!verifiers.IsOpen()) return state;
    auto pending = verifiers.PendingRenames();
    if (!pending) return state;
    for (const db::PendingRename& p : *pending) {
      if (p.OldName == name) state.old_name_of = RenamedUser{p.UserID, p.NewName};
      if (p.NewName == name) state.new_name_of_another = true;
    }
    return state;
  };
  return s;
}

CodeStepSource MakeCodeStepSource(utils::FlagWatcher& flags, db::verifierDb& verifiers) {
  CodeStepSource s;
  s.verifier_db_ready = [&flags] { return flags.Get(utils::VerifierDbReady); };
  s.last = [&verifiers](const std::string& user_id) { return verifiers.LastCodeStep(user_id); };
  s.advance = [&verifiers](const std::string& user_id, std::int64_t step) {
    return verifiers.AdvanceCodeStep(user_id, step);
  };
  return s;
}

UserSource DefaultUserSource() {
  return MakeUserSource(login_manager::LoginManager(), utils::GlobalWatcher(), db::RandomDb(),
                        db::VerifierDb());
}

}  // namespace orvexa::ipc::handler
