#include "lib/ipc/client/signin_client.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/ipc/wire/encrypted_channel.h"
#include "lib/openssl/ptr.h"
#include "lib/ipc/wire/group.h"
#include "lib/ipc/wire/json_fields.h"
#include "lib/srp/password.h"
#include "lib/utils/base64.h"
#include "lib/utils/json_input.h"

namespace orvexa::ipc {

namespace {

using srp::Sha256;

ClientFailure Local(std::string reason) { return ClientFailure{ClientFailure::kLocalFailure, std::move(reason)}; }

ClientFailure Unanswered(std::string reason) {
  ClientFailure f = Local(std::move(reason));
  f.unanswered = true;
  return f;
}

// OPENSSL_cleanse is used because a plain memset on a buffer that is not read again may be
// optimised away. The string keeps its length and holds overwritten bytes.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// The failure a handshake answer carries: {"success": false, "error": {...}}.
ClientFailure AnsweredFailure(const Json& answer) {
  ClientFailure f;
  const Json* err = FindField(answer, "error");
  // These values stand when "error" is absent or not an object, so such an answer is reported as a
  // local failure.
  int code = ClientFailure::kLocalFailure;
  std::string reason = "malformed answer";
  if (err != nullptr && err->is_object()) {
    (void)ReadField(*err, "code", code);
    (void)ReadField(*err, "reason", reason);
  }
  return ClientFailure{code, reason};
}

bool Succeeded(const Json& answer) {
  bool ok = false;
  (void)ReadField(answer, "success", ok);
  return ok;
}

// A request's answer {"success", "data"}: its data, or the code and reason
// the data carries on failure.
ClientResult<Json> DataOf(ClientResult<Json> answer) {
  if (!answer) return std::unexpected(answer.error());
  const Json* payload = FindField(*answer, "data");
  Json out = payload != nullptr ? *payload : Json(nullptr);
  if (Succeeded(*answer)) return out;
  ClientFailure f{ClientFailure::kLocalFailure, "request failed"};
  if (out.is_object()) {
    (void)ReadField(out, "code", f.code);
    (void)ReadField(out, "reason", f.reason);
  }
  return std::unexpected(f);
}

// The second factor the handshake's last answer asks for: "" for none (null
// or absent), else its name.
std::string SecondFactorOf(const Json& answer) {
  const Json* factor = FindField(answer, "second_factor");
  if (factor == nullptr || factor->is_null()) return "";
  return factor->is_string() ? factor->get<std::string>() : factor->dump();
}

// {"action":"verify_code","data":{"code":"..."}} in one buffer reserved up
// front, so that no growth leaves a copy of the code behind. Every byte
// outside printable ASCII goes as \u00XX: whatever was typed makes valid
// JSON (and a wrong code).
std::string VerifyCodeMessage(std::string_view code) {
  constexpr std::string_view kHead = R"({"action":"verify_code","data":{"code":")";
  constexpr std::string_view kTail = R"("}})";
  std::string out;
  out.reserve(kHead.size() + 6 * code.size() + kTail.size());
  out.append(kHead);
  for (char c : code) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e || c == '"' || c == '\\') {
      constexpr const char* kHex = "0123456789abcdef";
      out.append("\\u00");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.append(kTail);
  return out;
}

// The client's share of the exchange.
struct ClientMath {
  const srp::Group& group = HandshakeGroup();
  // Must stay declared before ctx, because members are initialised in declaration order and ctx
  // borrows its pointer.
  openssl::BnCtxPtr owned_ctx{BN_CTX_new()};
  BN_CTX* ctx = owned_ctx.get();

  // Sets out to base^e mod N and returns false when a BN call fails. The shortcuts keep the same
  // meaning: exponent 0 gives 1, exponent 1 gives base reduced into 0..N-1.
  bool ModExp(srp::BigNum& out, const srp::BigNum& base, const srp::BigNum& e) {
    // Exponents 0 and 1 only come from load generators; real secrets are
    // 256-bit random numbers and take the constant-time path.
    if (e.IsZero()) return BN_one(out.get()) == 1;
    if (BN_is_one(e.get()) == 1) return BN_nnmod(out.get(), base.get(), group.n.get(), ctx) == 1;
    return BN_mod_exp_mont_consttime(out.get(), base.get(), e.get(), group.n.get(), ctx,
                                     group.mont.get()) == 1;
  }
};

}  // namespace

std::string ClientFailure::Text() const {
  if (code == kLocalFailure) return reason;
  return fmt::format("code {}: {}", code, reason);
}

// Each object is built on a reference to the one before it, so the header must keep declaring them
// in this order; destruction then runs from channel_ back to conn_.
SigninClient::SigninClient(std::unique_ptr<PipeConn> conn)
    : conn_(std::move(conn)),
      frames_(std::make_unique<StringIpc>(*conn_)),
      channel_(std::make_unique<ChannelPipe>(*frames_)) {}

Result<std::unique_ptr<SigninClient>> SigninClient::Connect(const std::string& address,
                                                            std::optional<Duration> timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A fixed point in time, not a limit per step: with a time-out of 5 s, a dial that takes 2 s
  // leaves 3 s for all reads together.
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  auto conn = Dial(address, deadline);
  if (!conn) return Fail(conn.error());
  if (deadline) (*conn)->SetReadDeadline(*deadline);
  return std::unique_ptr<SigninClient>(new SigninClient(std::move(*conn)));
}

ClientResult<Json> SigninClient::Exchange(const Json& message) { return ExchangeText(EncodeJson(message)); }

ClientResult<Json> SigninClient::ExchangeText(std::string_view message) {
  if (auto w = channel_->Write(message); !w) {
    return std::unexpected(Unanswered(fmt::format("send failed: {}", w.error())));
  }
  auto frame = channel_->Read();
  if (!frame) {
    // An agent that took too long may still have taken the request in: a
    // code sent again would be a replay.
    std::string reason = fmt::format("receive failed: {}", frame.error());
    if (Is(frame.error(), ErrTimedOut)) return std::unexpected(Local(std::move(reason)));
    return std::unexpected(Unanswered(std::move(reason)));
  }
  if (!frame->has_value()) return std::unexpected(Unanswered("connection closed by the agent"));
  Result<Json> answer = utils::ParseJson<Json>(**frame);
  if (!answer) return std::unexpected(Local(fmt::format("malformed answer: {}", answer.error())));
  return std::move(*answer);
}

ClientResult<Json> SigninClient::Call(std::string_view action, const Json& data) {
  return DataOf(Exchange(Json{{"action", action}, {"data", data}}));
}

ClientResult<SignInInfo> SigninClient::Authenticate(const std::string& username, std::string_view password) {
  // The derivation reads the caller's password where it lies: no copy of it
  // is made here (a copy held by the function object would outlive the wipe).
  ClientSecrets secrets;
  // The lambda holds only a view of the password. That is enough because AuthenticateWith calls
  // derive_x before it returns.
  secrets.derive_x = [password](const SignInInfo& info, std::string_view salt) -> Result<srp::BigNum> {
    if (info.hash_type != srp::kHashTypeSha256) {
      return Failf("unsupported hash type '{}'", info.hash_type);
    }
    return srp::DeriveX(salt, info.user_id, password);
  };
  return AuthenticateWith(username, secrets);
}

ClientResult<SignInInfo> SigninClient::AuthenticateWith(const std::string& username,
                                                        const ClientSecrets& secrets) {
  // Step 1: the user name; the agent answers with the user's parameters.
  auto first = Exchange(Json{{"action", "auth"}, {"data", Json{{"username", username}}}});
  if (!first) return std::unexpected(first.error());
  if (!Succeeded(*first)) return std::unexpected(AnsweredFailure(*first));
  SignInInfo info;
  std::string salt;
  if (!ReadField(*first, "user_id", info.user_id) || !ReadField(*first, "hash_type", info.hash_type) ||
      !ReadField(*first, "hash_meta", info.hash_meta) || !ReadBase64Field(*first, "s_base64", salt)) {
    return std::unexpected(Local("malformed answer to auth"));
  }

  // Ends the agent's side of a handshake that cannot go on: a request it
  // refuses closes the exchange with one answer.
  auto abandon = [this](const Json& refused, std::string reason) -> ClientResult<SignInInfo> {
    (void)Exchange(refused);
    return std::unexpected(Local(std::move(reason)));
  };

  ClientMath math;
  auto x = secrets.derive_x(info, salt);
  if (!x) return abandon(Json{{"A_base64", nullptr}}, x.error().Text());

  srp::BigNum a;
  if (secrets.a) {
    a = *secrets.a;
  } else {
    std::string bytes(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), 32) != 1) {
      return abandon(Json{{"A_base64", nullptr}}, "the random source failed");
    }
    a = srp::BigNum::FromBytes(bytes);
    Wipe(bytes);
  }
  srp::BigNum A;
  if (!math.ModExp(A, math.group.g, a)) return abandon(Json{{"A_base64", nullptr}}, "computing A failed");
  const std::string a_bytes = A.Bytes();

  // Step 2: A out, B in.
  auto second = Exchange(Json{{"A_base64", utils::Base64Encode(a_bytes)}});
  if (!second) return std::unexpected(second.error());
  if (!Succeeded(*second)) return std::unexpected(AnsweredFailure(*second));
  std::string b_raw;
  if (!ReadBase64Field(*second, "B_base64", b_raw)) {
    return abandon(Json{{"M_base64", nullptr}}, "malformed answer to A");
  }
  srp::BigNum B = srp::BigNum::FromBytes(b_raw);
  srp::BigNum b_mod_n;
  BN_nnmod(b_mod_n.get(), B.get(), math.group.n.get(), math.ctx);
  if (b_mod_n.IsZero()) return abandon(Json{{"M_base64", nullptr}}, "the agent sent an invalid B");
  const std::string b_bytes = B.Bytes();

  srp::BigNum u = srp::BigNum::FromBytes(Sha256({a_bytes, b_bytes}));
  if (u.IsZero()) return abandon(Json{{"M_base64", nullptr}}, "u is zero");

  // S = (B - k * g^x)^(a + u * x) mod N
  srp::BigNum gx, kgx, base, ux, exponent, S;
  bool ok = math.ModExp(gx, math.group.g, *x) &&
            BN_mod_mul(kgx.get(), HandshakeK().get(), gx.get(), math.group.n.get(), math.ctx) == 1 &&
            BN_mod_sub(base.get(), B.get(), kgx.get(), math.group.n.get(), math.ctx) == 1 &&
            BN_mul(ux.get(), u.get(), x->get(), math.ctx) == 1 &&
            BN_add(exponent.get(), a.get(), ux.get()) == 1 && math.ModExp(S, base, exponent);
  if (!ok) return abandon(Json{{"M_base64", nullptr}}, "computing the session key failed");

  std::string s_bytes = S.Bytes();
  std::string key = Sha256({s_bytes});
  Wipe(s_bytes);
  std::string n_hash = Sha256({math.group.n.Bytes()});
  std::string g_hash = Sha256({math.group.g.Bytes()});
  for (std::size_t i = 0; i < n_hash.size(); ++i) n_hash[i] ^= g_hash[i];
  std::string m = Sha256({Sha256({n_hash}), Sha256({info.user_id}), salt, a_bytes, b_bytes, key});
  std::string proof = Sha256({a_bytes, m, key});

  // Step 3: our proof out, the agent's proof in.
  auto third = Exchange(Json{{"M_base64", utils::Base64Encode(proof)}});
  if (!third || !Succeeded(*third)) {
    Wipe(key);
    Wipe(m);
    if (!third) return std::unexpected(third.error());
    return std::unexpected(AnsweredFailure(*third));
  }
  std::string server_m;
  (void)ReadBase64Field(*third, "server_M_base64", server_m);
  bool good = server_m.size() == m.size() && CRYPTO_memcmp(server_m.data(), m.data(), m.size()) == 0;
  Wipe(m);

  // Step 4: our verdict on the agent's proof.
  auto fourth = Exchange(Json{{"check", good}});
  if (!good) {
    Wipe(key);
    return std::unexpected(Local("the agent's proof did not match"));
  }
  if (!fourth || !Succeeded(*fourth)) {
    Wipe(key);
    if (!fourth) return std::unexpected(fourth.error());
    return std::unexpected(AnsweredFailure(*fourth));
  }
  auto layer = NewEncryptedChannel(key);
  Wipe(key);
  if (!layer) return std::unexpected(Local(layer.error().Text()));
  layers_.push_back(layer->get());
  channel_->AddPipe(std::move(*layer));
  info.second_factor = SecondFactorOf(*fourth);
  if (!info.second_factor.empty() && !info.NeedsCode()) {
    return std::unexpected(Local(fmt::format("the agent asks for a second factor this client does not know ({})",
                                             info.second_factor)));
  }
  return info;
}

ClientResult<void> SigninClient::VerifyCode(std::string_view code) {
  std::string message = VerifyCodeMessage(code);
  auto answer = ExchangeText(message);
  Wipe(message);
  auto data = DataOf(std::move(answer));
  if (!data) return std::unexpected(data.error());
  return {};
}

Result<std::string> SigninClient::Seal(std::string_view plaintext) {
  std::string out(plaintext);
  // Newest layer first: after two handshakes the text passes the second layer, then the first.
  // Without layers it comes back unchanged.
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    auto next = (*it)->Write(out);
    if (!next) return Fail(next.error());
    out = std::move(*next);
  }
  return out;
}

ClientResult<std::string> SigninClient::GetRandomKey(const std::string& username) {
  auto data = Call("get_random_key", Json{{"username", username}});
  if (!data) return std::unexpected(data.error());
  std::string text;
  bool read = ReadField(*data, "key", text).has_value();
  // Wipe the answer's copy of the key text too.
  if (Json* field = const_cast<Json*>(FindField(*data, "key")); field != nullptr && field->is_string()) {
    Wipe(field->get_ref<std::string&>());
  }
  if (!read) return std::unexpected(Local("malformed answer to get_random_key"));
  auto key = utils::Base64Decode(text);
  Wipe(text);
  if (!key) return std::unexpected(Local("malformed key in the answer"));
  return std::move(*key);
}

}  // namespace orvexa::ipc
