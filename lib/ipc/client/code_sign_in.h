// A whole sign-in over the sign-in socket: the handshake with the password
// and, when the agent asks for one, the one-time code.
//
// The agent waits a while for the code (two minutes) and cuts a connection
// that waits longer; an agent of an earlier build waited a few seconds. A
// code that finds its connection cut is not lost: the handshake runs once
// more on a new connection, and the code goes right after it (the code is
// asked for once).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/ipc/client/signin_client.h"

namespace orvexa::ipc {

// A new connection to the agent, ready for the handshake.
using DialAgent = std::function<Result<std::unique_ptr<SigninClient>>()>;

// Asks for the one-time code into `code`, which is empty and wiped when the
// sign-in is done with it (fill it with one append, after reserving: a
// growth would leave a copy behind). A failure ends the sign-in with it.
using AskCode = std::function<ClientResult<void>(std::string& code)>;

// Where a sign-in ended.
enum class SignInStep {
  kHandshake,  // the connection or the handshake (the password, the account)
  kAskCode,    // the code was not given (AskCode failed)
  kCode,       // the agent's answer to the code
};

struct CodeSignIn {
  // The connection of the last step, signed in on success; null when no
  // connection could be made. A caller records the sign-in on it.
  std::unique_ptr<SigninClient> client;
  ClientResult<SignInInfo> result = std::unexpected(ClientFailure{});
  // The step that failed, or the last one that ran on success.
  SignInStep step = SignInStep::kHandshake;
};

struct CodeSignInOptions {
  // Bounds the code's exchange, a second handshake included, from the
  // moment the code was given (the time a person takes to type it is not the
  // agent's); none: the connections' own bounds.
  std::optional<Duration> code_timeout;
};

// Signs `username` in with `password` (read where it lies), asking for the
// code only when the handshake's answer asks for one.
[[nodiscard]] CodeSignIn SignInWithCode(const DialAgent& dial, const std::string& username,
                                        std::string_view password, const AskCode& ask_code,
                                        const CodeSignInOptions& options = {});

}  // namespace orvexa::ipc
