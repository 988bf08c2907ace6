#include "lib/ipc/handshake.h"

#include <cctype>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "lib/base/text.h"
#include "lib/crypto/account_ids.h"
#include "lib/crypto/wipe.h"
#include "lib/ipc/wire/encrypted_channel.h"
#include "lib/ipc/wire/json_fields.h"
#include "lib/ipc/log.h"
#include "lib/ipc/types.h"
#include "lib/logger/logger.h"
#include "lib/totp/totp.h"
#include "lib/user/user.h"
#include "lib/utils/base64.h"

namespace orvexa::ipc {

namespace {

// A refusal of the password or the account's state: a failed sign-in of a
// directory user.
const Error ErrWrongProof = Error::Named("the client's proof did not match");
const Error ErrUserNotActive = Error::Named("the user may not sign in in that state");
// An attempt the guessing throttle answered without checking the password:
// not recorded, so that a flood of them writes no activity.
const Error ErrThrottled = Error::Named("the password was not checked");
// A peer other than root asked for another account than its own.
const Error ErrNotOwnAccount = Error::Named("not the peer's own account");
// The right password of a user who needs a one-time code and has no key (or
// one that cannot be read): a failed sign-in.
const Error ErrSecondFactorMissing = Error::Named("the sign-in needs a second factor the user has not set up");

// What a sign-in needs after the right password.
enum class CodeNeed { kNone, kCode, kMissing };

CodeNeed CodeNeedOf(utils::SecondFactorSetting setting, const UserCtx& record) {
  const bool has_key = !record.TOTPKey.empty();
  switch (setting) {
    case utils::SecondFactorSetting::kOff:
      return CodeNeed::kNone;
    case utils::SecondFactorSetting::kTotp:
      return has_key ? CodeNeed::kCode : CodeNeed::kNone;
    case utils::SecondFactorSetting::kTotpRequired:
    case utils::SecondFactorSetting::kInvalid:
      break;
  }
  return has_key ? CodeNeed::kCode : CodeNeed::kMissing;
}


// Plain hexadecimal text (no prefix, no blanks) as a number; anything else,
// the empty text included, is zero.
srp::BigNum PlainHex(std::string_view text) {
  if (text.empty()) return srp::BigNum();
  for (char c : text) {
    // One bad character makes the whole text zero: "0x1F" stops at the 'x', while "1F" goes on to
    // the conversion. The cast is needed because isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return srp::BigNum();
  }
  return srp::NumberFromString(text);
}

// The answer of one step: {"success", "error"} and the step's own keys.
void Answer(IChannel& c, const ResponseWithError& base, std::initializer_list<std::pair<const char*, Json>> extra) {
  Json out = base.ToJson();
  // Written after the base fields, so a step's key would replace a base key of the same name; a
  // nullptr value becomes JSON null.
  for (const auto& [key, value] : extra) out[key] = value;
  ResponseClient(out, c);
}

ResponseWithError Succeeded() {
  ResponseWithError r;
  r.success = true;
  r.error = ErrorResult{E_NONE, ""};
  return r;
}

// The next frame's content; the end of the stream reads as an empty frame,
// which no step accepts.
Result<std::string> ReadFrame(IChannel& c) {
  auto frame = c.Read();
  if (!frame) return Fail(frame.error());
  return frame->value_or(std::string());
}

// Called for a status other than active. The last branch takes in whatever is not listed, an empty
// status included, so an unfamiliar status is refused with its text in the message.
void setUserStatusError(ResponseWithError& r, const std::string& status) {
  if (status == user::context::kStatusDisabled) {
    r.SetErrorCode(E_USER_DISABLED, "user disabled");
  } else if (status == user::context::kStatusStaged) {
    r.SetErrorCode(E_USER_STAGED, "user staged");
  } else if (status == user::context::kStatusPasswordPending) {
    r.SetErrorCode(E_USER_PWD_PENDING, "user password pending");
  } else if (status == user::context::kStatusPasswordExpired) {
    r.SetErrorCode(E_USER_PWD_EXPIRED, "user password expired");
  } else {
    r.SetErrorCode(E_USER_STATUS_UNKNOWN, fmt::format("unknown user status ({})", status));
  }
}

// Two lookups in a row: the random key store turns the name into a user id, and the verifier store
// turns that id into the record. Both must succeed.
Result<UserCtx> getUserInfo(const std::string& username, const UserSource& users) {
  log.Info("getUserInfo: {}", username);
  auto id = users.local_user_id(username);
  if (!id) {
    log.Info("GetUser: {}", id.error());
    return Fail(id.error());
  }
  auto ctx = users.verifier_by_id(*id);
  if (!ctx) {
    log.Info("GetByUserID ({})", ctx.error());
    return Fail(ctx.error());
  }
  return ctx;
}

// Sends the same keys as a successful first answer, with a null salt and empty texts, so the
// client reads one shape in both cases.
void AnswerSyncFailure(IChannel& c, const ResponseWithError& r) {
  Answer(c, r, {{"s_base64", nullptr}, {"user_id", ""}, {"hash_type", ""}, {"hash_meta", ""}});
}

// Whether a peer other than root asks for the account that is its own; root
// may sign in any account.
bool MaySignIn(const PeerCredentials& peer, const std::string& username, const HandshakeOptions& options) {
  if (peer.Privileged()) return true;
  auto uid = options.account_uid ? options.account_uid(username) : crypto::LookupAccountId(username);
  if (uid && *uid == peer.uid) return true;
  log.Warning("a process of uid {} asked to sign in '{}', which is not its own account: refused", peer.uid,
              username);
  return false;
}

// Step 1: the user's record, from the server or, while it is out of reach,
// from the local stores. `username` is what the client asked for.
Result<UserCtx> syncData(std::string_view authData, IChannel& c, const HandshakeOptions& options,
                         const PeerCredentials& peer, std::string& username) {
  log.Info("srp: sync data");
  auto record = ParseRecord(authData);
  Result<void> parsed = record ? ReadField(*record, "username", username) : Fail(record.error());
  if (!parsed) {
    log.Error("Fail to parse auth request ({}, {} bytes)", parsed.error(), authData.size());
    ResponseWithError r;
    r.SetErrorCode(E_INVALID_REQUEST, "parse request failed");
    AnswerSyncFailure(c, r);
    return Fail(parsed.error());
  }

  if (!MaySignIn(peer, username, options)) {
    ResponseWithError r;
    r.SetErrorCode(E_NO_PERMISSION, "no permission");
    AnswerSyncFailure(c, r);
    return Fail(ErrNotOwnAccount);
  }

  const RenameState renames =
      options.users.renames && !user::IsReservedName(username) ? options.users.renames(username) : RenameState{};
  // The directory user of a rename that waits is not the local account that
  // still holds its new name (the rename will move that one out of the way).
  if (renames.new_name_of_another) {
    Error err = login_manager::ErrorUserForbidden;
    log.Warning("'{}' is the new name of a directory user whose rename waits: refused", username);
    ResponseWithError r;
    r.SetError(&err, "request server failed");
    AnswerSyncFailure(c, r);
    return Fail(err);
  }
  // An account whose rename waits signs in as the directory user it stands for.
  const std::optional<RenamedUser>& renamed = renames.old_name_of;
  const std::string& directory_name = renamed ? renamed->directory_name : username;

  Result<UserCtx> ctx = Fail(login_manager::ErrorUserForbidden);
  if (!user::IsReservedName(username)) {
    ctx = options.users.request(directory_name, options.request_timeout);
  }

  if (!ctx) {
    Error err = ctx.error();
    if (Is(err, login_manager::ErrorRequestTimeout) && options.users.verifier_db_ready()) {
      log.Info("fallback to get db user data");
      ctx = renamed ? options.users.verifier_by_id(renamed->user_id) : getUserInfo(username, options.users);
      if (!ctx) {
        log.Warning("login request failed with db ({})", ctx.error());
        ResponseWithError r;
        r.SetError(&err, "request server failed");
        AnswerSyncFailure(c, r);
        return Fail(err);
      }
    } else {
      log.Warning("login request failed ({})", err);
      ResponseWithError r;
      r.SetError(&err, "request server failed");
      AnswerSyncFailure(c, r);
      return Fail(err);
    }
  }

  // The directory and the stores find names without regard to letter case;
  // the account PAM asked for is only the one of exactly that name (alice is
  // not ALICE, which may be another local account with its own password).
  if (ctx->Username != directory_name || (renamed && ctx->UserID != renamed->user_id)) {
    Error err = login_manager::ErrorUserForbidden;
    log.Warning("the directory's user '{}' is not '{}' (the letter case differs): refused", ctx->Username,
                directory_name);
    ResponseWithError r;
    r.SetError(&err, "request server failed");
    AnswerSyncFailure(c, r);
    return Fail(err);
  }
  if (renamed) log.Info("'{}' signs in as the directory's '{}' until its rename", username, directory_name);

  if (ctx->UserStatus != user::context::kStatusActive) {
    Error err = Errorf("user disabled ({})", username).WithCause(ErrUserNotActive);
    log.Info("{}", err);
    ResponseWithError r;
    setUserStatusError(r, ctx->UserStatus);
    AnswerSyncFailure(c, r);
    return Fail(err);
  }

  Answer(c, Succeeded(),
         {{"s_base64", utils::Base64Encode(srp::NumberFromString(ctx->SrpSalt).Bytes())},
          {"user_id", ctx->UserID},
          {"hash_type", ctx->HashType},
          {"hash_meta", ctx->HashMeta}});
  return ctx;
}

// Step 3: A in, B out.
Result<void> exchangePartialKey(srp::SRP& s, IChannel& c) {
  log.Info("srp: exchange partial key");
  auto frame = ReadFrame(c);
  if (!frame) {
    log.Error("Failed to read key request ({})", frame.error());
    ResponseWithError r;
    r.SetError(&frame.error(), "read request failed");
    Answer(c, r, {{"B_base64", nullptr}});
    return Fail(frame.error());
  }
  std::string a_bytes;
  auto record = ParseRecord(*frame);
  Result<void> parsed = record ? ReadBase64Field(*record, "A_base64", a_bytes) : Fail(record.error());
  if (!parsed) {
    log.Error("Failed to parse key request ({}, {} bytes)", parsed.error(), frame->size());
    ResponseWithError r;
    r.SetErrorCode(E_INVALID_REQUEST, "parse request failed");
    Answer(c, r, {{"B_base64", nullptr}});
    return Fail(parsed.error());
  }
  // If the SRP object refuses A, the handshake ends here with a null B, and the server's public
  // value is not sent.
  if (auto set = s.SetOthersPublic(srp::BigNum::FromBytes(a_bytes)); !set) {
    log.Error("Failed to set other key ({})", set.error());
    ResponseWithError r;
    r.SetError(&set.error(), "set partial key failed");
    Answer(c, r, {{"B_base64", nullptr}});
    return Fail(set.error());
  }
  Answer(c, Succeeded(), {{"B_base64", utils::Base64Encode(s.EphemeralPublic().Bytes())}});
  return Ok();
}

// Step 4: the client's proof in, the server's proof out. The right password
// ends the run of failures only when the sign-in needs no code.
Result<void> challengeKey(srp::SRP& s, const std::string& username, const std::string& userID,
                          const std::string& saltHex, CodeNeed need, SignInThrottle& throttle, IChannel& c) {
  log.Info("srp: challenge key");
  auto fail = [&c](const ResponseWithError& r, Error err) -> Result<void> {
    Answer(c, r, {{"server_M_base64", nullptr}});
    return Fail(std::move(err));
  };
  auto frame = ReadFrame(c);
  if (!frame) {
    log.Error("Fail to read challenge request failed ({})", frame.error());
    ResponseWithError r;
    r.SetError(&frame.error(), "read request failed");
    return fail(r, frame.error());
  }
  std::string proof;
  auto record = ParseRecord(*frame);
  Result<void> parsed = record ? ReadBase64Field(*record, "M_base64", proof) : Fail(record.error());
  if (!parsed) {
    log.Error("Fail to parse challenge request ({})", parsed.error());
    ResponseWithError r;
    r.SetErrorCode(E_INVALID_REQUEST, "parse request failed");
    return fail(r, parsed.error());
  }
  auto key = s.Key();
  if (!key) {
    Error err = WrapF(key.error(), "Fail to get server session key ({})", key.error());
    log.Error("{}", err);
    ResponseWithError r;
    r.SetError(&err, "get session key failed");
    return fail(r, err);
  }
  OPENSSL_cleanse(key->data(), key->size());
  auto m = s.M(srp::NumberFromString(saltHex).Bytes(), userID);
  if (!m) {
    log.Error("Fail to generate challenge request ({})", m.error());
    ResponseWithError r;
    r.SetError(&m.error(), "generate challenge failed");
    return fail(r, m.error());
  }
  // Past a few failures in a row, a password of this name is checked only
  // once a period; any other attempt fails as a wrong password would.
  if (!throttle.TryCheck(username)) {
    Error err = Error("too many failed sign-ins in a row; the password was not checked").WithCause(ErrThrottled);
    log.Warning("{}: {}", username, err);
    ResponseWithError r;
    r.SetErrorCode(E_AUTH_FAIL, "challenge failed");
    return fail(r, err);
  }
  const bool good = s.GoodClientProof(proof);
  if (good && need != CodeNeed::kNone) {
    throttle.RecordUndecided(username);
  } else {
    throttle.Record(username, good);
  }
  if (!good) {
    Error err = Error("srp_server GoodClientProof failed").WithCause(ErrWrongProof);
    log.Warning("{}", err);
    ResponseWithError r;
    r.SetErrorCode(E_AUTH_FAIL, "challenge failed");
    return fail(r, err);
  }
  Answer(c, Succeeded(), {{"server_M_base64", utils::Base64Encode(*m)}});
  return Ok();
}

// The key a code will be checked against, moved from the record's text into
// protected memory (the text wiped at once); none when no code is needed.
Result<std::shared_ptr<crypto::Protector>> codeKey(CodeNeed need, std::string& key_text,
                                                   const std::string& username) {
  if (need == CodeNeed::kNone) return std::shared_ptr<crypto::Protector>();
  if (need == CodeNeed::kMissing) {
    return Fail(Errorf("'{}' needs a one-time code and has no key", username)
                    .WithCause(ErrSecondFactorMissing));
  }
  auto key = crypto::NewProtector();
  Result<void> decoded = totp::DecodeKey(key_text, *key);
  crypto::Wipe(key_text);
  if (!decoded && Is(decoded.error(), totp::ErrBadKey)) {
    // The key's text is named nowhere, not even by position.
    return Fail(Errorf("the one-time code key of '{}' is not valid base32", username)
                    .WithCause(ErrSecondFactorMissing));
  }
  if (!decoded) {
    return Fail(WrapF(decoded.error(), "the one-time code key of '{}' cannot be kept ({})", username,
                      decoded.error()));
  }
  return key;
}

// Step 5: the client's verdict on the server's proof, answered with whether
// a code comes next; returns the code's key, if one is needed.
Result<std::shared_ptr<crypto::Protector>> doubleCheck(IChannel& c, CodeNeed need, std::string& key_text,
                                                       const std::string& username) {
  log.Info("srp: double check");
  auto frame = ReadFrame(c);
  if (!frame) {
    log.Error("Fail to read challenge request failed ({})", frame.error());
    ResponseWithError r;
    r.SetError(&frame.error(), "read request failed");
    Answer(c, r, {});
    return Fail(frame.error());
  }
  bool check = false;
  auto record = ParseRecord(*frame);
  Result<void> parsed = record ? ReadField(*record, "check", check) : Fail(record.error());
  if (!parsed) {
    log.Error("Fail to parse challenge request ({})", parsed.error());
    ResponseWithError r;
    r.SetErrorCode(E_INVALID_REQUEST, "parse request failed");
    Answer(c, r, {});
    return Fail(parsed.error());
  }
  if (!check) {
    Error err("Client check srp failed");
    ResponseWithError r;
    r.SetError(&err, "srp validation failed");
    Answer(c, r, {});
    return Fail(err);
  }
  auto key = codeKey(need, key_text, username);
  if (!key) {
    log.Warning("{}", key.error());
    ResponseWithError r;
    if (Is(key.error(), ErrSecondFactorMissing)) {
      r.SetErrorCode(E_SECOND_FACTOR_MISSING, kSecondFactorMissingReason);
    } else {
      r.SetErrorCode(E_INTERNAL, "second factor failed");
    }
    Answer(c, r, {});
    return Fail(key.error());
  }
  Answer(c, Succeeded(), {{"second_factor", *key ? Json("totp") : Json(nullptr)}});
  return key;
}

// Answers the client's A when the handshake cannot go on before it: the
// step's failure reply, so the client never waits for a B.
void refusePartialKey(IChannel& c, const Error& err) {
  log.Info("srp: exchange partial key");
  // A is read but not examined, which keeps the pattern of one answer per client frame. A failed
  // read is only logged, and the answer is still attempted.
  if (auto frame = ReadFrame(c); !frame) {
    log.Error("Failed to read key request ({})", frame.error());
  }
  ResponseWithError r;
  r.SetError(&err, "set partial key failed");
  Answer(c, r, {{"B_base64", nullptr}});
}

// Every step, in order; the session key and who signed in.
Result<SignedIn> runSteps(std::string_view authData, IChannel& c, const HandshakeOptions& options,
                             const PeerCredentials& peer, SignInThrottle& throttle, std::string& username) {
  auto ctx = syncData(authData, c, options, peer, username);
  if (!ctx) return Fail(ctx.error());
  // The record's key text goes however the handshake ends.
  crypto::WipeAtExit wipe_key(ctx->TOTPKey);
  const utils::SecondFactorSetting setting =
      options.second_factor ? options.second_factor() : ConfiguredSecondFactor();
  const CodeNeed need = CodeNeedOf(setting, *ctx);

  // Without k there is no handshake: never one with another multiplier.
  const srp::BigNum& k = HandshakeK();
  if (k.IsZero()) {
    Error err("failed to compute the SRP multiplier k");
    log.Error("{}", err);
    refusePartialKey(c, err);
    return Fail(err);
  }
  // An error of the record's creation shows later: with a zero verifier B
  // stays zero and the session key cannot be made.
  srp::NewSRPResult made = srp::NewSRPServer(&HandshakeGroup(), PlainHex(ctx->SrpVerifier), &k);
  srp::SRP& s = *made.srp;

  if (auto r = exchangePartialKey(s, c); !r) return Fail(r.error());
  if (auto r = challengeKey(s, username, ctx->UserID, ctx->SrpSalt, need, throttle, c); !r) {
    return Fail(r.error());
  }
  auto code_key = doubleCheck(c, need, ctx->TOTPKey, username);
  if (!code_key) return Fail(code_key.error());
  auto key = s.Key();
  if (!key) return Fail(key.error());
  if (*code_key) log.Info("'{}' signs in once the one-time code is right", username);
  return SignedIn{.key = std::move(*key),
                  .username = username,
                  .record = PublicFieldsOf(*ctx),
                  .code_key = std::move(*code_key)};
}

// A sign-in that no component of root's records itself: a success, or a
// directory user refused for the password, the account's state or a second
// factor that is missing. One that waits for its code is the code check's
// to record.
void recordSignIn(const HandshakeOptions& options, const PeerCredentials& peer, const std::string& username,
                  const Result<SignedIn>& key) {
  if (peer.Privileged() || !options.record_sign_in || username.empty()) return;
  if (key) {
    if (!key->code_key) options.record_sign_in(username, true);
  } else if (Is(key.error(), ErrWrongProof) || Is(key.error(), ErrUserNotActive) ||
             Is(key.error(), ErrSecondFactorMissing)) {
    options.record_sign_in(username, false);
  }
}

}  // namespace

utils::SecondFactorSetting ConfiguredSecondFactor() {
  const std::string name = utils::kConfigSigninSecondFactor;
  auto value = utils::GetConfig(name);
  if (!value) {
    if (Is(value.error(), ErrNotExist)) return utils::SecondFactorSetting::kOff;
    log.Error("{}: unable to read the item ({}); sign-ins need a one-time code", name, value.error());
    return utils::SecondFactorSetting::kInvalid;
  }
  const utils::SecondFactorSetting setting = utils::ParseSecondFactor(*value);
  if (setting == utils::SecondFactorSetting::kInvalid) {
    log.Error("{}: unknown value '{}'; sign-ins need a one-time code as with totp_required", name,
              TrimSpace(*value));
  }
  return setting;
}

Result<SignedIn> srpHandshake(std::string_view authData, IChannel& c, const HandshakeOptions& options,
                              const PeerCredentials& peer) {
  SignInThrottle unshared;
  SignInThrottle& throttle = options.throttle ? *options.throttle : unshared;
  std::string username;
  Result<SignedIn> signed_in = runSteps(authData, c, options, peer, throttle, username);
  recordSignIn(options, peer, username, signed_in);
  return signed_in;
}

SrpAuthenticator::SrpAuthenticator(HandshakeOptions options) : options_(std::move(options)) {
  if (!options_.throttle) options_.throttle = std::make_shared<SignInThrottle>();
}

Result<SignedIn> SrpAuthenticator::Handshake(std::string_view auth_data, IChannel& channel,
                                                const PeerCredentials& peer) {
  return srpHandshake(auth_data, channel, options_, peer);
}

// Expects the key that Handshake returned. A key the channel refuses comes back as an error;
// otherwise ownership of the new layer moves to the caller as a plain IPipe.
Result<std::unique_ptr<IPipe>> SrpAuthenticator::NewLayer(const std::string& key) {
  auto layer = NewEncryptedChannel(key);
  if (!layer) return Fail(layer.error());
  return std::unique_ptr<IPipe>(std::move(*layer));
}

std::shared_ptr<Authenticator> NewSrpAuthenticator(HandshakeOptions options) {
  return std::make_shared<SrpAuthenticator>(std::move(options));
}

}  // namespace orvexa::ipc
