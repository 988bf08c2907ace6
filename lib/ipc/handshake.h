// The SRP-6a handshake that "auth" runs, and the authenticator the server
// uses to run it and to make the encryption layer from its session key.
//
// Four client frames, one answer each: the user name (answered with the
// salt, the user id and the hash parameters), A (answered with B), the
// client's proof (answered with the server's proof M), the client's verdict
// (answered with "second_factor": "totp" when the sign-in needs the user's
// one-time code next, else null). Binary values travel as standard base64 of
// their minimal big-endian bytes; an absent value is null.
//
// Whether a sign-in needs a code is the data folder's signin_second_factor
// and the record's key: "off" never; "totp" when the record has a key;
// "totp_required", and any unknown value, always, and a record without a key
// is refused in the last answer (E_SECOND_FACTOR_MISSING). The refusal and
// the code's question come only after the right password.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/ipc/wire/channel.h"
#include "lib/ipc/server.h"
#include "lib/ipc/sign_in_throttle.h"
#include "lib/ipc/wire/group.h"
#include "lib/login_manager/login_manager.h"
#include "lib/srp/srp.h"
#include "lib/user/context/user_ctx.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/utils/config.h"

namespace orvexa::ipc {

using user::context::UserCtx;

// Where the handshake gets the user's record.
// A directory user known by another name in the directory than the local
// account's, until the account is renamed.
struct RenamedUser {
  std::string user_id;
  std::string directory_name;
};

// What the renames that wait say of one account name.
struct RenameState {
  // The directory user whose local account still has this name.
  std::optional<RenamedUser> old_name_of;
  // This is the new name of a directory user whose rename waits: a local
  // account of this name is not that user's (yet).
  bool new_name_of_another = false;
};

struct UserSource {
  // Asks the directory server (the login manager's Request).
  std::function<Result<UserCtx>(const std::string& username, Duration timeout)> request;
  // Whether the verifier store is ready (the process flag VerifierDbReady).
  std::function<bool()> verifier_db_ready;
  // The random key store's user id for a user name (GetUser with no id).
  std::function<Result<std::string>(const std::string& username)> local_user_id;
  // The verifier store's record of a user id (GetByUserID).
  std::function<Result<UserCtx>(const std::string& user_id)> verifier_by_id;
  // What the renames that wait say of the account `name` (empty: no such
  // source, nothing waits).
  std::function<RenameState(const std::string& name)> renames;
};

// Records a sign-in that a peer other than root ran (root's sign-in
// components record their own through "add_activity").
using SignInRecorder = std::function<void(const std::string& username, bool succeeded)>;

struct HandshakeOptions {
  // The process's sources are wired by the sign-in handlers
  // (ipc::handler::DefaultUserSource); tests give their own.
  UserSource users;
  // How long the login manager waits for the server's answer.
  Duration request_timeout = login_manager::kLoginRequestTimeout;
  // The uid of the local account of exactly that name: a peer other than
  // root may sign in only the account that is its own. Empty: the process's
  // account-id source (crypto::LookupAccountId).
  std::function<Result<std::uint32_t>(const std::string& username)> account_uid;
  // Failed sign-ins per user name, shared by every connection and by the
  // one-time code's check. Null: one of the authenticator's own with the
  // default options.
  std::shared_ptr<SignInThrottle> throttle;
  // Empty: such sign-ins are not recorded. A sign-in that waits for its
  // code is recorded by the code's check ("verify_code").
  SignInRecorder record_sign_in;
  // The second factor's setting, asked for each handshake. Empty: the data
  // folder's item (ConfiguredSecondFactor), which the configuration cache
  // keeps from its first read: a change takes effect at the agent's restart.
  std::function<utils::SecondFactorSetting()> second_factor;
};

// The data folder's item signin_second_factor: kOff when it is missing; an
// item that cannot be read or holds an unknown value is logged and is
// kInvalid.
utils::SecondFactorSetting ConfiguredSecondFactor();

// Runs every step over `c` for a client `peer`, each step answering the
// client itself; returns the 32-byte session key, the account name the
// client asked for, the public fields of the directory's record and, when
// the sign-in needs a code, the record's key (SignedIn::code_key).
Result<SignedIn> srpHandshake(std::string_view authData, IChannel& c, const HandshakeOptions& options,
                              const PeerCredentials& peer);

// The handshake and AES-GCM layer behind "auth".
class SrpAuthenticator final : public Authenticator {
 public:
  explicit SrpAuthenticator(HandshakeOptions options);
  Result<SignedIn> Handshake(std::string_view auth_data, IChannel& channel,
                             const PeerCredentials& peer) override;
  Result<std::unique_ptr<IPipe>> NewLayer(const std::string& key) override;

 private:
  HandshakeOptions options_;
};

std::shared_ptr<Authenticator> NewSrpAuthenticator(HandshakeOptions options);

}  // namespace orvexa::ipc
