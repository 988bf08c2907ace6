// "verify_code": the user's one-time code, on a connection whose handshake
// had the right password and whose sign-in waits for the code
// (ConnectionContext::pending). Its data is {"code": "123456"}.
//
// The code is checked against the key the handshake moved into protected
// memory, and accepted once: its time step must be later than the user's
// last accepted one, which a success records in the verifier store. The
// failed sign-ins' throttle is the handshake's: a code is checked only when
// it allows, a wrong code is a failure and the right one ends the run. Peers
// other than root get their sign-in recorded here (a wrong code is a failed
// sign-in, the right one the success); root's components record their own.
// The right code completes the connection's sign-in (the route's
// CompletesSignIn).
//
// Answers: {} for the right code; E_AUTH_FAIL "wrong code" for a wrong,
// replayed, older or malformed code and for one the throttle did not let be
// checked; E_INVALID_REQUEST when no code is pending or the data is not
// {"code": text}; E_INTERNAL when the accepted steps cannot be read or
// written (the code is then neither right nor wrong).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/server.h"
#include "lib/ipc/sign_in_throttle.h"
#include "lib/ipc/types.h"
#include "lib/totp/totp.h"

namespace orvexa::ipc::handler {

// Where the last accepted step of each user is kept: the verifier store,
// which is open only once the master key arrived.
struct CodeStepSource {
  // Whether the verifier store is ready (the process flag VerifierDbReady).
  std::function<bool()> verifier_db_ready;
  // The user's last accepted step, 0 when none (LastCodeStep).
  std::function<Result<std::int64_t>(const std::string& user_id)> last;
  // Records a later step; false when one as late was stored first
  // (AdvanceCodeStep).
  std::function<Result<bool>(const std::string& user_id, std::int64_t step)> advance;
};

// What "verify_code" reaches; missing parts fall back as each says.
struct CodeCheckDeps {
  // Empty: the process's verifier store and flags (DefaultDeps).
  CodeStepSource steps;
  // The handshake's (HandshakeOptions::throttle). Null: one of the
  // handler's own, which the handshake's failures do not reach.
  std::shared_ptr<SignInThrottle> throttle;
  // The handshake's recorder of sign-ins by peers other than root. Empty:
  // not recorded.
  SignInRecorder record_sign_in;
  // "Now" for the code's time step. Null: the real clock.
  const Clock* clock = nullptr;
  totp::Params code_params;
};

class VerifyCodeHandler final : public IHandler {
 public:
  explicit VerifyCodeHandler(CodeCheckDeps deps);
  // Without its connection no code is pending.
  Response Handle(std::string_view data) override;
  Response HandleOn(std::string_view data, const ConnectionContext& conn) override;

 private:
  // Whether `code` is the pending user's next one; an error when that could
  // not be found out.
  Result<bool> Matches(const PendingSignIn& pending, std::string_view code);
  void RecordSignIn(const ConnectionContext& conn, bool right) const;

  CodeCheckDeps deps_;
};

}  // namespace orvexa::ipc::handler
