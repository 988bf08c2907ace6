// Where the sign-in handshake of this process gets a user's record: the
// login manager asks the directory server, and once the verifier store is
// ready the local stores answer when the server does not. And where the
// one-time code's check keeps the steps it accepted: the verifier store,
// once it is ready.
#pragma once

#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/ipc/handler/verify_code.h"
#include "lib/ipc/handshake.h"
#include "lib/login_manager/login_manager.h"
#include "lib/utils/flag_watcher.h"

namespace orvexa::ipc::handler {

// The given login manager, flags and stores; each must outlive the source.
UserSource MakeUserSource(login_manager::ILoginManager& logins, utils::FlagWatcher& flags,
                          db::randomDb& randoms, db::verifierDb& verifiers);

// The process's login manager, flags and stores.
UserSource DefaultUserSource();

// The accepted steps in `verifiers`, ready with the flag VerifierDbReady of
// `flags`; each must outlive the source.
CodeStepSource MakeCodeStepSource(utils::FlagWatcher& flags, db::verifierDb& verifiers);

}  // namespace orvexa::ipc::handler
