// The SRP-6a handshake of the sign-in socket as the agent reads it: the
// "auth" request with the user name, A, the client's proof and the client's
// verdict, on one connection as the server serves it (the frame reader, the
// request routing and the handshake with its encryption layer).
//
// Input: byte 0 says how many of the client's first frames an honest client
// sends before the fuzzed bytes take over (0 to 3: the "auth" request, A,
// the proof made from the agent's B) and, for those, which user signs in
// (bit 2: one the directory answers, or one only the local stores know while
// the directory is out of reach). The rest is what the client sends next, in
// one piece. The random source starts again at each input, so the agent's
// secret exponent, and with it every answer, is the same on every run.
//
// Checked: every answer of the handshake is a record with a boolean
// "success" and an "error" {"code", "reason"}; a connection is
// authenticated only after the honest client's own A and proof, and its
// layer then seals with the key that client derived.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/ipc/handshake.h"
#include "lib/ipc/server.h"
#include "lib/ipc/types.h"
#include "lib/ipc/wire/encrypted_channel.h"
#include "lib/ipc/wire/group.h"
#include "lib/ipc/wire/json_fields.h"
#include "lib/login_manager/errors.h"
#include "lib/logger/logger.h"
#include "lib/srp/password.h"
#include "lib/srp/srp.h"
#include "lib/utils/base64.h"
#include "tests/fuzz/testing/fixed_random.h"
#include "tests/fuzz/testing/signin_feed.h"
#include "tests/fuzz/testing/fuzz_support.h"

namespace {

using namespace orvexa;
using ipc::Json;
using ipc::UserCtx;

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kDelimiter = ipc::kDelimiter;

UserCtx MakeUser(const std::string& id, const std::string& name, const std::string& status,
                 char salt_byte) {
  const std::string salt(16, salt_byte);
  UserCtx u;
  u.UserID = id;
  u.Username = name;
  u.HashType = srp::kHashTypeSha256;
  u.HashMeta = "{\"rounds\":1}";
  u.SrpVerifier = srp::MakeVerifier(ipc::HandshakeGroup(), salt, id, kPassword).Hex();
  u.SrpSalt = srp::BigNum::FromBytes(salt).Hex();
  u.UserStatus = status;
  return u;
}

// The directory and the local stores, answered from memory.
struct Directory {
  std::map<std::string, UserCtx> server;        // what the directory answers
  std::map<std::string, UserCtx> local;         // what the stores hold
  std::map<std::string, Error> server_failures;  // names the directory fails for
};
Directory* g_dir = nullptr;
std::shared_ptr<ipc::Authenticator> g_auth;
ipc::Router* g_router = nullptr;

ipc::UserSource Users(Directory& d) {
  ipc::UserSource s;
  s.request = [&d](const std::string& name, Duration) -> Result<UserCtx> {
    if (auto it = d.server_failures.find(name); it != d.server_failures.end()) return Fail(it->second);
    auto it = d.server.find(name);
    if (it == d.server.end()) return Fail(login_manager::ErrorUserForbidden);
    return it->second;
  };
  s.verifier_db_ready = [] { return true; };
  s.local_user_id = [&d](const std::string& name) -> Result<std::string> {
    auto it = d.local.find(name);
    if (it == d.local.end()) return Fail("user not found");
    return it->second.UserID;
  };
  s.verifier_by_id = [&d](const std::string& id) -> Result<UserCtx> {
    for (const auto& [_, u] : d.local) {
      if (u.UserID == id) return u;
    }
    return Fail("user not found");
  };
  return s;
}

Directory* MakeDirectory() {
  auto* d = new Directory;
  d->server["alice"] = MakeUser("u-1001", "alice", "Active", '\x5a');
  d->server["bob"] = MakeUser("u-1002", "bob", "Disabled", '\x11');
  d->server["carol"] = MakeUser("u-1003", "carol", "Staged", '\x12');
  d->server["dave"] = MakeUser("u-1004", "dave", "PasswordPending", '\x13');
  d->server["erin"] = MakeUser("u-1005", "erin", "PasswordExpired", '\x14');
  d->server["frank"] = MakeUser("u-1006", "frank", "Retired", '\x15');
  UserCtx broken = MakeUser("u-1007", "grace", "Active", '\x16');
  broken.SrpVerifier = "not a number";
  d->server["grace"] = broken;
  d->server_failures.emplace("offline", login_manager::ErrorRequestTimeout);
  d->server_failures.emplace("lost", login_manager::ErrorRequestTimeout);
  d->server_failures.emplace("broken", MakeError("connection reset"));
  d->local["offline"] = MakeUser("u-2001", "offline", "Active", '\x7e');
  return d;
}

bool Succeeded(const Result<Json>& answer) {
  if (!answer || !answer->is_object()) return false;
  auto it = answer->find("success");
  return it != answer->end() && *it == true;
}

// The honest client: sends its frames in order, each made from the agent's
// answers so far, the way the sign-in client makes them.
class HonestClient {
 public:
  HonestClient(std::string user, int frames) : user_(std::move(user)), frames_(frames) {}

  // The next frame, or nullopt after its last one.
  std::optional<std::string> Next(const fuzz::FedConnection& conn) {
    if (sent_ >= frames_) return std::nullopt;
    const auto& answers = conn.FramesWritten();
    std::string frame;
    switch (sent_++) {
      case 0:
        frame = ipc::EncodeJson(Json{{"action", "auth"}, {"data", Json{{"username", user_}}}});
        break;
      case 1:
        frame = ipc::EncodeJson(Json{{"A_base64", MakeA(answers.empty() ? "" : answers.back())}});
        break;
      default:
        frame = ipc::EncodeJson(Json{{"M_base64", MakeProof(answers.empty() ? "" : answers.back())}});
        break;
    }
    return frame + std::string(kDelimiter);
  }

  // Whether it sent A and its proof, and the key it then holds.
  bool Proved() const { return !proof_.empty(); }
  const std::string& A() const { return a_bytes_; }
  const std::string& ProofSent() const { return proof_; }
  const std::string& Key() const { return key_; }

 private:
  // A in base64 from the answer to "auth"; null when that answer refused.
  Json MakeA(const std::string& first) {
    auto answer = ipc::ParseRecord(first);
    if (!Succeeded(answer)) return nullptr;
    if (!ipc::ReadBase64Field(*answer, "s_base64", salt_) || !ipc::ReadField(*answer, "user_id", id_)) {
      return nullptr;
    }
    srp::BigNum x = srp::DeriveX(salt_, id_, kPassword);
    const std::string a(32, '\x42');
    srp_ = srp::NewSRP(false, &ipc::HandshakeGroup(), x, &ipc::HandshakeK(),
                       [a](unsigned char* buf, std::size_t len) -> Result<void> {
                         for (std::size_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(a[i % a.size()]);
                         return Ok();
                       }).srp;
    a_bytes_ = srp_->EphemeralPublic().Bytes();
    return utils::Base64Encode(a_bytes_);
  }

  // The proof H(A | M | K) in base64 from the answer with B.
  Json MakeProof(const std::string& second) {
    auto answer = ipc::ParseRecord(second);
    std::string b;
    if (!srp_ || !Succeeded(answer) ||
        !ipc::ReadBase64Field(*answer, "B_base64", b) ||
        !srp_->SetOthersPublic(srp::BigNum::FromBytes(b))) {
      return nullptr;
    }
    auto key = srp_->Key();
    auto m = srp_->M(salt_, id_);
    if (!key || !m) return nullptr;
    key_ = *key;
    proof_ = srp::Sha256({a_bytes_, *m, *key});
    return utils::Base64Encode(proof_);
  }

  std::string user_;
  int frames_;
  int sent_ = 0;
  std::string salt_;
  std::string id_;
  std::unique_ptr<srp::SRP> srp_;
  std::string a_bytes_;
  std::string proof_;
  std::string key_;
};

// Every answer of a handshake step: {"success", "error": {"code", "reason"}}.
void CheckStepAnswer(const std::string& frame) {
  auto answer = ipc::ParseRecord(frame);
  if (!answer || !answer->contains("success") || !(*answer)["success"].is_boolean()) std::abort();
  const Json error = answer->value("error", Json());
  if (!error.is_object() || !error.value("code", Json()).is_number_integer() ||
      !error.value("reason", Json()).is_string()) {
    std::abort();
  }
}

// The field `key` of the record `frame`, decoded from base64; empty when
// absent or not base64.
std::string Base64FieldOf(const std::string& frame, const char* key) {
  std::string out;
  auto record = ipc::ParseRecord(frame);
  if (!record || !ipc::ReadBase64Field(*record, key, out)) return {};
  return out;
}

// An authenticated connection: the honest client's A and proof were the
// ones read, and the agent's layer seals with the client's key.
void CheckAuthenticated(const HonestClient& client, const fuzz::FedConnection& conn,
                        std::size_t first_frame, ipc::ChannelPipe& channel) {
  const auto& read = conn.FramesRead();
  if (!client.Proved() || read.size() < first_frame + 3) std::abort();
  if (Base64FieldOf(read[first_frame + 1], "A_base64") != client.A() ||
      Base64FieldOf(read[first_frame + 2], "M_base64") != client.ProofSent()) {
    std::abort();
  }
  constexpr std::string_view kProbe = "probe";
  if (!channel.Write(kProbe)) std::abort();
  auto open = ipc::NewEncryptedChannel(client.Key());
  if (!open) std::abort();
  auto plain = (*open)->Read(conn.FramesWritten().back());
  if (!plain || *plain != kProbe) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvexa::fuzz::SilenceLogs();
  fuzz::InstallFixedRandom();
  g_dir = MakeDirectory();
  ipc::HandshakeOptions options;
  options.users = Users(*g_dir);
  g_auth = ipc::NewSrpAuthenticator(std::move(options));
  g_router = new ipc::Router(ipc::NewRouter());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fuzz::RestartFixedRandom();
  orvexa::fuzz::SilenceLogs();  // loggers made since start-up too
  HonestClient client((data[0] & 4) != 0 ? "offline" : "alice", data[0] & 3);
  std::optional<std::string> rest(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  fuzz::FedConnection* fed = nullptr;
  fuzz::FedConnection conn([&]() -> std::optional<std::string> {
    if (auto frame = client.Next(*fed)) return frame;
    return std::exchange(rest, std::nullopt);
  });
  fed = &conn;
  ipc::ChannelPipe channel(conn);
  ipc::ConnectionContext ctx;
  while (true) {
    auto frame = channel.Read();
    if (!frame || !frame->has_value()) break;
    const std::size_t first_frame = conn.FramesRead().size() - 1;
    const std::size_t answers = conn.FramesWritten().size();
    ipc::HandleRequest(**frame, ctx, channel, *g_router, g_auth.get());
    auto req = ipc::ParseRequest(**frame);
    if (!req || req->action != "auth") continue;
    const std::size_t steps = conn.FramesWritten().size() - answers;
    if (steps < 1 || steps > 4) std::abort();
    for (std::size_t i = answers; i < conn.FramesWritten().size(); ++i) {
      CheckStepAnswer(conn.FramesWritten()[i]);
    }
    if (ctx.authed) CheckAuthenticated(client, conn, first_frame, channel);
  }
  return 0;
}
