// The login manager's error identities, compared by the sign-in service.
#pragma once

#include "lib/base/error.h"

namespace orvexa::login_manager {

// No answer in time, or the server connection is down.
inline const Error ErrorRequestTimeout = Error::Named("login request timeout");
// The server answered that the user is missing or forbidden.
inline const Error ErrorUserForbidden = Error::Named("user forbidden");
// The request could not be handed to the server connection.
inline const Error ErrorInternal = Error::Named("Internal error");

}  // namespace orvexa::login_manager
