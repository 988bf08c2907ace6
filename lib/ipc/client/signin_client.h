// The client side of the sign-in socket, as the sign-in component speaks it:
// requests in the clear, the SRP-6a handshake for a user and its password,
// every later frame under AES-GCM with the session key, and the one-time
// code when the handshake's last answer asks for one.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ipc/wire/channel.h"
#include "lib/ipc/wire/pipe.h"
#include "lib/ipc/wire/records.h"
#include "lib/srp/srp.h"
#include "lib/base/error.h"

namespace orvexa::ipc {

// A failure the agent answered (its code and reason), or one met on this
// side (code kLocalFailure).
struct ClientFailure {
  static constexpr int kLocalFailure = -1;
  int code = kLocalFailure;
  std::string reason;
  // No answer came and the agent never took the request in: it could not be
  // sent, or the connection ended before its answer (a local failure). A
  // wait that timed out is not this: the agent may have the request.
  bool unanswered = false;
  std::string Text() const;
};

template <class T>
using ClientResult = std::expected<T, ClientFailure>;

// The second factor the handshake's last answer may ask for: a one-time code
// (VerifyCode).
inline constexpr std::string_view kSecondFactorTotp = "totp";

// What the agent tells about the user in the handshake's answers.
struct SignInInfo {
  std::string user_id;
  std::string hash_type;
  std::string hash_meta;
  // The second factor the sign-in still needs (kSecondFactorTotp), or empty:
  // the connection is encrypted either way, but signs the user in only once
  // the code was right.
  std::string second_factor;
  bool NeedsCode() const { return second_factor == kSecondFactorTotp; }
};

// The client's secrets for one handshake.
struct ClientSecrets {
  // x from the user's parameters and the salt bytes.
  std::function<Result<srp::BigNum>(const SignInInfo& info, std::string_view salt)> derive_x;
  // The secret exponent a; 32 fresh random bytes when not given. Only load
  // generators fix it.
  std::optional<srp::BigNum> a;
};

class SigninClient {
 public:
  // Connects to the agent's socket. With a time-out, the connect and every
  // later read are bounded by one deadline that long from now (a client that
  // must not wait for ever for its whole exchange).
  static Result<std::unique_ptr<SigninClient>> Connect(const std::string& address,
                                                       std::optional<Duration> timeout = std::nullopt);

  // Sends one request {"action", "data"} and reads its response; the
  // response's "data" when "success" is true, else its code and reason.
  ClientResult<Json> Call(std::string_view action, const Json& data);

  // Runs the handshake for `username` with its password (the derivation of
  // lib/srp/password.h; other hash types are refused). On success the
  // session's encryption layer is added: every later frame is encrypted.
  // When the answer asks for a code (NeedsCode), VerifyCode completes the
  // sign-in; a second factor this client does not know fails it.
  ClientResult<SignInInfo> Authenticate(const std::string& username, std::string_view password);
  // The same with the client's secrets given.
  ClientResult<SignInInfo> AuthenticateWith(const std::string& username, const ClientSecrets& secrets);

  // Sends the one-time code the handshake asked for ("verify_code"); on
  // success the connection is signed in. The copies of the code made here
  // are wiped; the caller wipes its own.
  ClientResult<void> VerifyCode(std::string_view code);

  // The random key (raw bytes). Needs a successful Authenticate; the caller
  // wipes the result.
  ClientResult<std::string> GetRandomKey(const std::string& username);

  // Frame access below the request level (tests).
  Result<void> WriteFrame(std::string_view data) { return channel_->Write(data); }
  Result<std::optional<std::string>> ReadFrame() { return channel_->Read(); }
  // Writes bytes as they are, below the framing.
  Result<void> WriteRaw(std::string_view bytes) { return conn_->Write(bytes); }
  // Reads one frame below every layer.
  Result<std::optional<std::string>> ReadRawFrame() { return frames_->Read(); }
  std::size_t Layers() const { return channel_->Layers(); }
  // `plaintext` passed through the layers as Write would send it, without
  // sending it (tests that tamper with frames).
  Result<std::string> Seal(std::string_view plaintext);
  PipeConn& Conn() { return *conn_; }

 private:
  explicit SigninClient(std::unique_ptr<PipeConn> conn);
  ClientResult<Json> Exchange(const Json& message);
  // Sends one encoded message and reads the answer to it.
  ClientResult<Json> ExchangeText(std::string_view message);

  std::unique_ptr<PipeConn> conn_;
  std::unique_ptr<StringIpc> frames_;
  std::unique_ptr<ChannelPipe> channel_;
  std::vector<IPipe*> layers_;  // owned by channel_, oldest first
};

}  // namespace orvexa::ipc
