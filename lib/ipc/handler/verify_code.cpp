#include "lib/ipc/handler/verify_code.h"

#include "lib/crypto/wipe.h"
#include "lib/ipc/log.h"
#include "lib/ipc/wire/json_fields.h"
#include "lib/logger/logger.h"

namespace orvexa::ipc::handler {

namespace {

Response WrongCode() { return Response::Error(E_AUTH_FAIL, kWrongCodeReason); }

}  // namespace

VerifyCodeHandler::VerifyCodeHandler(CodeCheckDeps deps) : deps_(std::move(deps)) {
  if (!deps_.throttle) deps_.throttle = std::make_shared<SignInThrottle>();
  if (deps_.clock == nullptr) deps_.clock = &RealClock();
}

Response VerifyCodeHandler::Handle(std::string_view) {
  return Response::Error(E_INVALID_REQUEST, "no code pending");
}

Response VerifyCodeHandler::HandleOn(std::string_view data, const ConnectionContext& conn) {
  if (!conn.pending || !conn.pending->code_key) return Handle(data);
  const PendingSignIn& pending = *conn.pending;

  std::string code;
  crypto::WipeAtExit wipe(code);  // however the check ends
  auto record = ParseRecord(data);
  Result<void> parsed = record ? ReadField(*record, "code", code) : Fail(record.error());
  if (record) Response::WipeTexts(*record);
  if (!parsed) {
    log.Error("Fail to parse request ({})", parsed.error());
    return Response::Error(E_INVALID_REQUEST, "request error");
  }

  // Past a few failures in a row, a code of this name is checked only once a
  // period, as a password is; any other attempt fails as a wrong code would.
  SignInThrottle& throttle = *deps_.throttle;
  if (!throttle.TryCheck(pending.username)) {
    log.Warning("{}: too many failed sign-ins in a row; the one-time code was not checked", pending.username);
    return WrongCode();
  }
  auto right = Matches(pending, code);
  if (!right) {
    throttle.RecordUndecided(pending.username);
    log.Error("the one-time code of '{}' could not be checked ({})", pending.username, right.error());
    return Response::Error(E_INTERNAL, "code check failed");
  }
  throttle.Record(pending.username, *right);
  RecordSignIn(conn, *right);
  if (!*right) {
    log.Warning("'{}': wrong one-time code", pending.username);
    return WrongCode();
  }
  log.Info("'{}' signed in with the one-time code", pending.username);
  return Response{true, Json::object()};
}

Result<bool> VerifyCodeHandler::Matches(const PendingSignIn& pending, std::string_view code) {
  const CodeStepSource& steps = deps_.steps;
  if (!steps.verifier_db_ready || !steps.last || !steps.advance) return Fail("no store of accepted code steps");
  // Without the store a code could be accepted twice: none is.
  if (!steps.verifier_db_ready()) return Fail("the verifier store is not ready");
  const std::string& user_id = pending.user.UserID;
  auto last = steps.last(user_id);
  if (!last) return Fail(last.error());
  auto step = totp::MatchCode(*pending.code_key, code, deps_.clock->UnixSeconds(), *last, deps_.code_params);
  if (!step) return Fail(step.error());
  if (!*step) return false;
  // False: the same step was accepted meanwhile, on another connection.
  return steps.advance(user_id, **step);
}

void VerifyCodeHandler::RecordSignIn(const ConnectionContext& conn, bool right) const {
  if (conn.peer.Privileged() || !deps_.record_sign_in) return;
  deps_.record_sign_in(conn.pending->username, right);
}

}  // namespace orvexa::ipc::handler
