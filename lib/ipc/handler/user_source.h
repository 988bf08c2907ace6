// Where the sign-in handshake of this process gets a user's record: the
// login manager asks the directory server, and once the verifier store is
// ready the local stores answer when the server does not.
#pragma once

#include "lib/ipc/handshake.h"

namespace orvexa::ipc::handler {

// The process's login manager, flags and stores.
UserSource DefaultUserSource();

}  // namespace orvexa::ipc::handler
