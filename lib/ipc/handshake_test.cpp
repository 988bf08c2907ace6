#include "lib/ipc/handshake.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/ipc/wire/encrypted_channel.h"
#include "lib/ipc/client/signin_client.h"
#include "lib/logger/testing/log_capture.h"
#include "lib/srp/password.h"
#include "lib/srp/testing/no_digests.h"
#include "lib/utils/base64.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::ipc {
namespace {

using ::testing::HasSubstr;

constexpr const char* kPassword = "correct horse battery staple";

// Hashes the pieces as one run of bytes with nothing between them, so Sha256(n, padded) is the
// digest of n followed by padded. A literal passed here ends at its first zero byte; input with
// zeros has to come as a std::string.
std::string Sha256(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string out(32, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestUpdate(ctx, c.data(), c.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

// A directory user whose verifier was made from kPassword.
UserCtx MakeUser(const std::string& id, const std::string& name, const std::string& status = "Active") {
  std::string salt = *srp::NewSalt();
  UserCtx u;
  u.UserID = id;
  u.Username = name;
  u.HashType = srp::kHashTypeSha256;
  u.HashMeta = "{\"rounds\":1}";
  // The verifier is bound to the user ID, not the username, so a client has to derive its secret
  // from the ID that the first answer gives it.
  u.SrpVerifier = srp::MakeVerifier(HandshakeGroup(), salt, id, kPassword).Hex();
  // The salt is stored as the hex form of a number. Tests that need the bytes again go through
  // NumberFromString(...).Bytes().
  u.SrpSalt = srp::BigNum::FromBytes(salt).Hex();
  u.UserStatus = status;
  return u;
}

// The user lookups the handshake makes, answered from memory.
struct FakeDirectory {
  std::map<std::string, UserCtx> server;  // what the login manager answers
  std::map<std::string, UserCtx> local;   // what the stores hold
  std::optional<Error> request_error;     // the login manager's failure
  bool db_ready = false;
  std::map<std::string, RenamedUser> renamed;  // by the account's old name
  // Atomic because the server side counts while the test thread reads. The plain fields are set by
  // the tests before they send the request that looks at them.
  std::atomic<int> requests{0};
  Duration last_timeout{};

  UserSource Source() {
    UserSource s;
    s.request = [this](const std::string& name, Duration timeout) -> Result<UserCtx> {
      ++requests;
      last_timeout = timeout;
      if (request_error) return Fail(*request_error);
      auto it = server.find(name);
      if (it == server.end()) return Fail(login_manager::ErrorUserForbidden);
      return it->second;
    };
    s.verifier_db_ready = [this] { return db_ready; };
    s.local_user_id = [this](const std::string& name) -> Result<std::string> {
      auto it = local.find(name);
      if (it == local.end()) return Fail("user not found");
      return it->second.UserID;
    };
    s.verifier_by_id = [this](const std::string& id) -> Result<UserCtx> {
      for (auto& [_, u] : local) {
        if (u.UserID == id) return u;
      }
      return Fail("user not found");
    };
    s.renames = [this](const std::string& name) {
      RenameState state;
      if (auto it = renamed.find(name); it != renamed.end()) state.old_name_of = it->second;
      for (const auto& [_, r] : renamed) state.new_name_of_another = state.new_name_of_another || r.directory_name == name;
      return state;
    };
    return s;
  }
};

class SecretHandler : public IHandler {
 public:
  Response Handle(std::string_view) override { return Response{true, Json{{"secret", "s3"}}}; }
};
class EchoHandler : public IHandler {
 public:
  Response Handle(std::string_view data) override {
    // Empty data becomes null first, since Json::parse throws on empty text.
    return Response{true, Json{{"echo", data.empty() ? Json(nullptr) : Json::parse(data)}}};
  }
};

// Answers what the connection knows of who signed in on it.
class WhoHandler : public IHandler {
 public:
  Response Handle(std::string_view) override { return Response{false, nullptr}; }
  Response HandleOn(std::string_view, const ConnectionContext& conn) override {
    const UserCtx& u = conn.user;
    return Response{true, Json{{"account", conn.username},
                               {"record", {u.UserID, u.Username, u.DisplayName, u.Privilege, u.UID, u.GID,
                                           u.UserStatus}},
                               {"secrets", u.SrpVerifier + u.SrpSalt + u.HashType + u.HashMeta + u.TOTPKey}}};
  }
};

// A stand-in for the one-time code's check: the code "right" completes the
// connection's pending sign-in.
class CodeHandler : public IHandler {
 public:
  Response Handle(std::string_view) override { return Response{false, nullptr}; }
  Response HandleOn(std::string_view data, const ConnectionContext& conn) override {
    if (!conn.pending || !conn.pending->code_key) return Response::Error(E_INVALID_REQUEST, "no code pending");
    if (Json::parse(data) != "right") return Response::Error(E_AUTH_FAIL, kWrongCodeReason);
    return Response{true, Json::object()};
  }
};

// Runs the handshake as if the client were the peer a test sets (the tests'
// own process is root).
class AsPeer final : public Authenticator {
 public:
  explicit AsPeer(std::shared_ptr<Authenticator> inner) : inner_(std::move(inner)) {}
  Result<SignedIn> Handshake(std::string_view auth_data, IChannel& channel, const PeerCredentials&) override {
    return inner_->Handshake(auth_data, channel, Peer());
  }
  Result<std::unique_ptr<IPipe>> NewLayer(const std::string& key) override { return inner_->NewLayer(key); }
  void SetPeer(const PeerCredentials& peer) {
    std::lock_guard l(mu_);
    peer_ = peer;
  }

 private:
  PeerCredentials Peer() {
    std::lock_guard l(mu_);
    return peer_;
  }
  std::shared_ptr<Authenticator> inner_;
  std::mutex mu_;
  PeerCredentials peer_;  // root
};

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.AddRoute("echo", Config{false, std::make_shared<EchoHandler>()});
    router_.AddRoute("secret", Config{true, std::make_shared<SecretHandler>()});
    router_.AddRoute("who", Config{true, std::make_shared<WhoHandler>()});
    router_.AddRoute("code", Config{.Handler = std::make_shared<CodeHandler>(), .CompletesSignIn = true});
    HandshakeOptions options;
    options.users = dir_.Source();
    options.account_uid = [this](const std::string& name) -> Result<std::uint32_t> {
      auto it = uids_.find(name);
      if (it == uids_.end()) return Fail("no such account");
      return it->second;
    };
    options.throttle = throttle_;
    options.second_factor = [this] { return setting_.load(); };
    options.record_sign_in = [this](const std::string& name, bool ok) {
      std::lock_guard l(recorded_mu_);
      recorded_.emplace_back(name, ok);
    };
    as_peer_ = std::make_shared<AsPeer>(NewSrpAuthenticator(options));
    auto s = NewServer(address_, &router_, as_peer_);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    acceptor_ = std::thread([this] {
      while (server_->Handle()) {
      }
    });
  }
  void TearDown() override {
    clients_.clear();
    if (server_) (void)server_->Close();  // teardown: nothing left to check
    if (acceptor_.joinable()) acceptor_.join();
  }

  SigninClient& NewClient() {
    auto c = SigninClient::Connect(address_);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    // The vector owns the clients through pointers, so a reference returned earlier stays valid
    // when the vector grows.
    clients_.push_back(std::move(*c));
    return *clients_.back();
  }

  // One frame out, one frame in, both as parsed JSON.
  static Json Step(SigninClient& c, const Json& out) {
    EXPECT_TRUE(c.WriteFrame(EncodeJson(out)));
    // Two levels of result: the outer one fails on a read error, while an empty optional inside it
    // means the server closed the connection.
    auto in = c.ReadFrame();
    EXPECT_TRUE(in && in->has_value());
    return in && in->has_value() ? Json::parse(**in) : Json();
  }
  // Sends only the first step. When it succeeds, the server takes the next frame on this
  // connection as the key step, not as an ordinary request.
  static Json Auth(SigninClient& c, const std::string& name) {
    return Step(c, Json{{"action", "auth"}, {"data", Json{{"username", name}}}});
  }

  // The sign-ins recorded so far, once there are `count` of them (recorded
  // after the last answer went out, so a moment after the client saw it).
  std::vector<std::pair<std::string, bool>> Recorded(std::size_t count) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard l(recorded_mu_);
        if (recorded_.size() >= count) return recorded_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard l(recorded_mu_);
    return recorded_;
  }

  testing::TempDir dir_tmp_;
  std::string address_ = dir_tmp_ / "vantorix-service";
  FakeDirectory dir_;
  std::shared_ptr<AsPeer> as_peer_;  // the client is root unless a test says otherwise
  std::map<std::string, std::uint32_t> uids_{{"alice", 1001}, {"bob", 1002}};
  FakeClock clock_;
  std::shared_ptr<SignInThrottle> throttle_ = std::make_shared<SignInThrottle>(ThrottleOptions{}, clock_);
  std::atomic<utils::SecondFactorSetting> setting_{utils::SecondFactorSetting::kOff};
  std::mutex recorded_mu_;
  std::vector<std::pair<std::string, bool>> recorded_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread acceptor_;
  std::vector<std::unique_ptr<SigninClient>> clients_;
};

TEST_F(HandshakeTest, SignsInAndEncryptsEveryLaterFrame) {
  UserCtx alice = MakeUser("u-1001", "alice");
  alice.DisplayName = "Alice Doe";
  alice.Privilege = "general";
  alice.UID = 7001;
  alice.GID = 7002;
  alice.TOTPKey = "JBSWY3DPEHPK3PXP";
  dir_.server["alice"] = alice;
  SigninClient& c = NewClient();

  auto denied = c.Call("secret", nullptr);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, E_AUTH_REQUIREDED);
  EXPECT_EQ(denied.error().reason, "action requires");

  auto info = c.Authenticate("alice", kPassword);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->user_id, "u-1001");
  EXPECT_EQ(info->hash_type, srp::kHashTypeSha256);
  EXPECT_EQ(info->hash_meta, "{\"rounds\":1}");
  EXPECT_EQ(dir_.requests.load(), 1);
  EXPECT_EQ(dir_.last_timeout, login_manager::kLoginRequestTimeout);

  auto secret = c.Call("secret", nullptr);
  ASSERT_TRUE(secret) << secret.error().Text();
  EXPECT_EQ((*secret)["secret"], "s3");
  // The connection keeps who signed in, and none of the record's secrets.
  auto who = c.Call("who", nullptr);
  ASSERT_TRUE(who) << who.error().Text();
  EXPECT_EQ(who->dump(), R"({"account":"alice","record":["u-1001","alice","Alice Doe","general",7001,7002,)"
                         R"("Active"],"secrets":""})");

  // On the wire the answer is nonce, ciphertext and tag, not JSON.
  ASSERT_TRUE(c.WriteFrame(R"({"action":"echo","data":"x"})"));
  auto raw = c.ReadRawFrame();
  ASSERT_TRUE(raw && raw->has_value());
  const std::string plain = R"({"success":true,"data":{"echo":"x"}})";
  EXPECT_EQ((*raw)->size(), kGcmNonceSize + plain.size() + kGcmTagSize);
  EXPECT_EQ((*raw)->find("success"), std::string::npos);
}

TEST_F(HandshakeTest, FirstAnswerCarriesTheUsersParameters) {
  UserCtx alice = MakeUser("u-1001", "alice");
  dir_.server["alice"] = alice;
  SigninClient& c = NewClient();
  Json first = Auth(c, "alice");
  std::string salt = srp::NumberFromString(alice.SrpSalt).Bytes();
  Json want = {{"success", true},
               {"error", {{"code", 0}, {"reason", ""}}},
               {"s_base64", utils::Base64Encode(salt)},
               {"user_id", "u-1001"},
               {"hash_type", srp::kHashTypeSha256},
               {"hash_meta", "{\"rounds\":1}"}};
  // Json keeps keys in the order they were added, so comparing dumps pins the field order on the
  // wire as well as the values.
  EXPECT_EQ(first.dump(), want.dump());
  // Abandon: A = 0 ends the exchange with one answer.
  Json second = Step(c, Json{{"A_base64", ""}});
  EXPECT_EQ(second.dump(),
            R"({"success":false,"error":{"code":1,"reason":"set partial key failed"},"B_base64":null})");
}

TEST_F(HandshakeTest, StatusRepliesFollowTheUsersStatus) {
  struct Case {
    std::string status;
    int code;
    std::string reason;
  };
  // Status names are matched with regard to case: "Active" signs in, but "active" is unknown. The
  // unknown status is quoted in the reason, which leaves empty brackets for an empty one.
  const std::vector<Case> cases = {
      {"Disabled", E_USER_DISABLED, "user disabled"},
      {"Staged", E_USER_STAGED, "user staged"},
      {"PasswordPending", E_USER_PWD_PENDING, "user password pending"},
      {"PasswordExpired", E_USER_PWD_EXPIRED, "user password expired"},
      {"active", E_USER_STATUS_UNKNOWN, "unknown user status (active)"},
      {"", E_USER_STATUS_UNKNOWN, "unknown user status ()"},
  };
  SigninClient& c = NewClient();
  for (const Case& tc : cases) {
    dir_.server["bob"] = MakeUser("u-2", "bob", tc.status);
    Json answer = Auth(c, "bob");
    // A refusal keeps the shape of a successful answer but carries a null salt and empty strings,
    // so neither the user's ID nor the hash parameters leave the server.
    Json want = {{"success", false},
                 {"error", {{"code", tc.code}, {"reason", tc.reason}}},
                 {"s_base64", nullptr},
                 {"user_id", ""},
                 {"hash_type", ""},
                 {"hash_meta", ""}};
    EXPECT_EQ(answer.dump(), want.dump()) << tc.status;
  }
  // Keys match without regard to letter case.
  dir_.server["bob"] = MakeUser("u-2", "bob", "Disabled");
  Json upper = Step(c, Json{{"action", "auth"}, {"data", Json{{"UserName", "bob"}}}});
  EXPECT_EQ(upper["error"]["code"], E_USER_DISABLED);
  // The connection is still usable after each refusal.
  EXPECT_TRUE(c.Call("echo", 1));
}

TEST_F(HandshakeTest, ReservedNamesAreRefusedWithoutAskingTheServer) {
  // The directory would accept guest, so a refusal can only come from the name check that runs
  // before the lookup.
  dir_.server["guest"] = MakeUser("u-g", "guest");
  SigninClient& c = NewClient();
  for (const char* name : {"guest", "GUEST", "Guest", "vantorixaccount", "VantorixAccount"}) {
    auto r = c.Authenticate(name, kPassword);
    ASSERT_FALSE(r) << name;
    // The code and reason equal those for a user the login manager forbids, so the client can't
    // tell a reserved name from a forbidden one.
    EXPECT_EQ(r.error().code, E_NO_PERMISSION) << name;
    EXPECT_EQ(r.error().reason, "request server failed");
  }
  EXPECT_EQ(dir_.requests.load(), 0);
}

// The directory and the stores find alice for "ALICE"; only the exact name
// signs in, online and from the local stores.
TEST_F(HandshakeTest, OnlyTheExactNameSignsIn) {
  UserCtx alice = MakeUser("u-1001", "alice");
  dir_.server["alice"] = alice;
  dir_.server["ALICE"] = alice;
  SigninClient& c = NewClient();
  auto folded = c.Authenticate("ALICE", kPassword);
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().code, E_NO_PERMISSION);
  EXPECT_TRUE(c.Authenticate("alice", kPassword));

  dir_.request_error = login_manager::ErrorRequestTimeout;
  dir_.db_ready = true;
  dir_.local["ALICE"] = alice;
  SigninClient& offline = NewClient();
  auto stored = offline.Authenticate("ALICE", kPassword);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code, E_NO_PERMISSION);
}

// While the directory's dave waits for the rename of his account to david,
// the account dave signs in as that directory user, online and from the
// stores; a local account that still holds the name david is not his.
TEST_F(HandshakeTest, ARenameThatWaitsSignsInUnderTheOldNameOnly) {
  UserCtx david = MakeUser("u-7", "david");
  dir_.server["david"] = david;
  dir_.renamed["dave"] = RenamedUser{"u-7", "david"};
  EXPECT_TRUE(NewClient().Authenticate("dave", kPassword));
  auto other = NewClient().Authenticate("david", kPassword);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, E_NO_PERMISSION);

  dir_.request_error = login_manager::ErrorRequestTimeout;
  dir_.db_ready = true;
  dir_.local["david"] = david;
  EXPECT_TRUE(NewClient().Authenticate("dave", kPassword));
  // Another user's record under the directory's name is not taken for him.
  dir_.renamed["dave"] = RenamedUser{"u-8", "david"};
  EXPECT_FALSE(NewClient().Authenticate("dave", kPassword));
}

// A process that is not root (a screen locker) signs in its own account
// only; the agent records its sign-ins, as no component of root's does.
TEST_F(HandshakeTest, APeerOtherThanRootSignsInOnlyItsOwnAccount) {
  dir_.server["alice"] = MakeUser("u-1001", "alice");
  dir_.server["bob"] = MakeUser("u-1002", "bob");
  as_peer_->SetPeer(PeerCredentials{.pid = 4242, .uid = 1001, .gid = 1001, .real_uid = 1001});
  SigninClient& c = NewClient();
  auto other = c.Authenticate("bob", kPassword);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, E_NO_PERMISSION);
  EXPECT_EQ(other.error().reason, "no permission");
  EXPECT_EQ(dir_.requests.load(), 0) << "refused before the directory is asked";
  // carol is a directory user without an account here: a process of
  // another uid never signs her in (so never makes her account either).
  dir_.server["carol"] = MakeUser("u-1003", "carol");
  auto unknown = c.Authenticate("carol", kPassword);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, E_NO_PERMISSION);
  EXPECT_EQ(dir_.requests.load(), 0);

  EXPECT_FALSE(c.Authenticate("alice", "not the password"));
  ASSERT_TRUE(c.Authenticate("alice", kPassword));
  EXPECT_EQ(Recorded(2), (std::vector<std::pair<std::string, bool>>{{"alice", false}, {"alice", true}}));

  as_peer_->SetPeer(PeerCredentials{});  // root: its sign-in components record their own
  SigninClient& root = NewClient();
  ASSERT_TRUE(root.Authenticate("bob", kPassword));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Recorded(2).size(), 2u);
}

// Past five failures in a row, one password per period is checked, across
// connections; the right one works again once the period is over.
TEST_F(HandshakeTest, GuessingIsSlowedPerName) {
  dir_.server["alice"] = MakeUser("u-1001", "alice");
  dir_.server["bob"] = MakeUser("u-1002", "bob");
  for (int i = 0; i < 5; ++i) {
    auto r = NewClient().Authenticate("alice", "guess " + std::to_string(i));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, E_AUTH_FAIL);
  }
  logger::testing::LogCapture logs("lib_ipc");
  auto held = NewClient().Authenticate("alice", kPassword);
  ASSERT_FALSE(held) << "within the period no password is checked, not even the right one";
  EXPECT_EQ(held.error().code, E_AUTH_FAIL);
  EXPECT_TRUE(logs.Contains("too many failed sign-ins in a row"));
  EXPECT_TRUE(NewClient().Authenticate("bob", kPassword)) << "other names are not slowed";
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(NewClient().Authenticate("alice", kPassword));
  EXPECT_FALSE(NewClient().Authenticate("alice", "after the success"));
  EXPECT_TRUE(NewClient().Authenticate("alice", kPassword)) << "the success reset the count";
}

TEST_F(HandshakeTest, LoginManagerFailuresAndTheLocalFallback) {
  UserCtx carol = MakeUser("u-3", "carol");
  struct Case {
    const char* what;
    Error error;
    bool db_ready;
    bool stored;
    int code;  // E_NONE: the handshake succeeds
  };
  // Only a timeout may fall back to the stores, and only when they are ready and hold the user.
  // The first two rows have both conditions met, so they would wrongly sign in if the fallback
  // also covered a definite answer from the login manager.
  const std::vector<Case> cases = {
      {"forbidden", login_manager::ErrorUserForbidden, true, true, E_NO_PERMISSION},
      {"internal", login_manager::ErrorInternal, true, true, E_INTERNAL},
      {"timeout, store not ready", login_manager::ErrorRequestTimeout, false, true, E_CONNECTION_ERROR},
      {"timeout, not stored", login_manager::ErrorRequestTimeout, true, false, E_CONNECTION_ERROR},
      {"timeout, stored", login_manager::ErrorRequestTimeout, true, true, E_NONE},
  };
  for (const Case& tc : cases) {
    dir_.request_error = tc.error;
    dir_.db_ready = tc.db_ready;
    // Cleared for each case, or carol would remain stored from an earlier row and the "not stored"
    // case would succeed.
    dir_.local.clear();
    if (tc.stored) dir_.local["carol"] = carol;
    SigninClient& c = NewClient();
    auto r = c.Authenticate("carol", kPassword);
    if (tc.code == E_NONE) {
      ASSERT_TRUE(r) << tc.what << ": " << r.error().Text();
      EXPECT_EQ(r->user_id, "u-3");
    } else {
      ASSERT_FALSE(r) << tc.what;
      EXPECT_EQ(r.error().code, tc.code) << tc.what;
      EXPECT_EQ(r.error().reason, "request server failed") << tc.what;
    }
  }
}

// The server computes its secret as a power of A times another value, modulo N. If A is a multiple
// of N the result is zero whatever the password, so anyone could work out the key; such an A has
// to be refused before B is sent.
TEST_F(HandshakeTest, RejectsPublicValuesThatAreMultiplesOfN) {
  dir_.server["alice"] = MakeUser("u-1001", "alice");
  const srp::BigNum& n = HandshakeGroup().n;
  // A zero added to the hex digits multiplies by 16. This catches a check that compares A with
  // zero and N but never reduces it.
  srp::BigNum sixteen_n = srp::NumberFromString(n.Hex() + "0");  // 16 * N
  std::string zero_padded = std::string(3, '\0');              // leading zeros only: A = 0
  SigninClient& c = NewClient();
  for (const std::string& a : {std::string(), zero_padded, n.Bytes(), sixteen_n.Bytes()}) {
    // Each refusal ends the exchange, so the next value needs a new first step.
    ASSERT_TRUE(Auth(c, "alice")["success"].get<bool>());
    Json answer = Step(c, Json{{"A_base64", utils::Base64Encode(a)}});
    EXPECT_EQ(answer.dump(),
              R"({"success":false,"error":{"code":1,"reason":"set partial key failed"},"B_base64":null})");
  }
  // A that is not base64, and a frame that is not JSON.
  for (const char* frame : {R"({"A_base64":"***"})", "hello", R"({"A_base64":7})"}) {
    ASSERT_TRUE(Auth(c, "alice")["success"].get<bool>());
    ASSERT_TRUE(c.WriteFrame(frame));
    auto in = c.ReadFrame();
    ASSERT_TRUE(in && in->has_value());
    // Code 2 marks a step that could not be read; code 1 above marks an A that was read and
    // rejected. Both leave the connection open, as the full sign-in after the seven refusals
    // shows.
    EXPECT_EQ(**in, R"({"success":false,"error":{"code":2,"reason":"parse request failed"},"B_base64":null})")
        << frame;
  }
  EXPECT_TRUE(c.Authenticate("alice", kPassword));
}

// Handshake steps that cannot be read are logged without their bytes.
TEST_F(HandshakeTest, UnreadableStepsAreLoggedWithoutTheirBytes) {
  logger::testing::LogCapture log("lib_ipc");
  dir_.server["alice"] = MakeUser("u-1001", "alice");
  const std::string marker = "S3CRET-MARKER";
  SigninClient& c = NewClient();
  // Valid JSON of the wrong type: the username is an array. The frame parses, but the auth request
  // inside it does not, which takes a different path from the broken text sent below.
  Json answer = Step(c, Json{{"action", "auth"}, {"data", Json{{"username", Json::array({marker})}}}});
  EXPECT_FALSE(answer["success"].get<bool>());
  ASSERT_TRUE(Auth(c, "alice")["success"].get<bool>());
  // The string and the object are left unclosed, so the marker sits right where parsing stops, the
  // text a parser would be most likely to quote.
  ASSERT_TRUE(c.WriteFrame(R"({"A_base64":")" + marker));
  auto in = c.ReadFrame();
  ASSERT_TRUE(in && in->has_value());
  const std::string text = log.Text();
  // These two checks give the last one its meaning: an empty log would not contain the marker
  // either.
  EXPECT_THAT(text, HasSubstr("Fail to parse auth request ("));
  EXPECT_THAT(text, HasSubstr("Failed to parse key request ("));
  EXPECT_EQ(text.find(marker), std::string::npos) << "a request's bytes reached the log";
}

TEST_F(HandshakeTest, WrongProofIsRefusedAndTheConnectionStaysClear) {
  dir_.server["alice"] = MakeUser("u-1001", "alice");
  SigninClient& c = NewClient();
  auto wrong = c.Authenticate("alice", "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, E_AUTH_FAIL);
  EXPECT_EQ(wrong.error().reason, "challenge failed");
  // No layer was added, so both sides still speak plain JSON. If only one of them had switched to
  // encryption, the next call could not be read.
  EXPECT_EQ(c.Layers(), 0u);
  auto denied = c.Call("secret", nullptr);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, E_AUTH_REQUIREDED);
  // The client may try again.
  ASSERT_TRUE(c.Authenticate("alice", kPassword));
  EXPECT_TRUE(c.Call("secret", nullptr));
}

// The engine's client role, driven by hand: the proof hashes `identity`.
Json ProveWithIdentity(SigninClient& c, const UserCtx& user, const std::string& identity,
                       const std::function<Json(SigninClient&, const Json&)>& step) {
  std::string salt = srp::NumberFromString(user.SrpSalt).Bytes();
  // x comes from the user ID whatever `identity` is, so both sides agree on the key and only the
  // proof can differ.
  srp::BigNum x = srp::DeriveX(salt, user.UserID, kPassword);
  auto made = srp::NewSRP(false, &HandshakeGroup(), x, &HandshakeK());
  srp::SRP& s = *made.srp;
  std::string a = s.EphemeralPublic().Bytes();
  // The step function is passed in because HandshakeTest::Step is protected and this function
  // stands outside the fixture.
  Json second = step(c, Json{{"A_base64", utils::Base64Encode(a)}});
  EXPECT_TRUE(second["success"].get<bool>());
  std::string b = *utils::Base64Decode(second["B_base64"].get<std::string>());
  // B has to be set before Key, which is computed from it.
  EXPECT_TRUE(s.SetOthersPublic(srp::BigNum::FromBytes(b)));
  std::string key = *s.Key();
  std::string m = *s.M(salt, identity);
  // The client sends SHA-256 of A, m and the key, not m itself. The server then answers with the
  // bare m, which it can only know by having derived the same key, so each side proves itself to
  // the other.
  Json third = step(c, Json{{"M_base64", utils::Base64Encode(Sha256(a, m, key))}});
  if (third["success"].get<bool>()) {
    EXPECT_EQ(third["server_M_base64"], utils::Base64Encode(m));
  }
  return third;
}

TEST_F(HandshakeTest, TheProofsHashTheUserIdNotTheName) {
  UserCtx alice = MakeUser("u-1001", "alice");
  dir_.server["alice"] = alice;
  SigninClient& c = NewClient();

  ASSERT_TRUE(Auth(c, "alice")["success"].get<bool>());
  Json by_name = ProveWithIdentity(c, alice, "alice", Step);
  EXPECT_EQ(by_name.dump(),
            R"({"success":false,"error":{"code":3,"reason":"challenge failed"},"server_M_base64":null})");

  ASSERT_TRUE(Auth(c, "alice")["success"].get<bool>());
  Json by_id = ProveWithIdentity(c, alice, "u-1001", Step);
  EXPECT_TRUE(by_id["success"].get<bool>());
  Json verdict = Step(c, Json{{"check", true}});
  EXPECT_EQ(verdict.dump(), R"({"success":true,"error":{"code":0,"reason":""},"second_factor":null})");
}

// --- the second factor ---

constexpr const char* kKeyText = "JBSWY3DPEHPK3PXP";

// The setting and the record's key decide the last answer, which comes only
// after the right password.
TEST_F(HandshakeTest, TheSettingAndTheKeyDecideTheLastAnswer) {
  using S = utils::SecondFactorSetting;
  const std::string none = R"({"success":true,"error":{"code":0,"reason":""},"second_factor":null})";
  const std::string code = R"({"success":true,"error":{"code":0,"reason":""},"second_factor":"totp"})";
  const std::string missing =
      Json{{"success", false}, {"error", {{"code", 12}, {"reason", kSecondFactorMissingReason}}}}.dump();
  struct Case {
    S setting;
    bool key;
    std::string answer;
  };
  const Case cases[] = {
      {S::kOff, true, none},          {S::kOff, false, none},
      {S::kTotp, true, code},         {S::kTotp, false, none},
      {S::kTotpRequired, true, code}, {S::kTotpRequired, false, missing},
      {S::kInvalid, true, code},      {S::kInvalid, false, missing},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "setting " << static_cast<int>(tc.setting) << ", key " << tc.key);
    setting_ = tc.setting;
    UserCtx alice = MakeUser("u-1001", "alice");
    if (tc.key) alice.TOTPKey = kKeyText;
    dir_.server["alice"] = alice;
    SigninClient& c = NewClient();
    ASSERT_TRUE(Auth(c, "alice")["success"].get<bool>());
    ASSERT_TRUE(ProveWithIdentity(c, alice, "u-1001", Step)["success"].get<bool>());
    EXPECT_EQ(Step(c, Json{{"check", true}}).dump(), tc.answer);
  }
  // A wrong password never learns what would follow it.
  SigninClient& c = NewClient();
  auto wrong = c.Authenticate("alice", "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, E_AUTH_FAIL);
}

// After the right password a code is pending: the connection is encrypted
// but signs in nobody until the code completes the sign-in; a new "auth"
// drops the code.
TEST_F(HandshakeTest, APendingCodeSignsInNobodyUntilItIsRight) {
  logger::testing::LogCapture log("lib_ipc");
  setting_ = utils::SecondFactorSetting::kTotp;
  UserCtx alice = MakeUser("u-1001", "alice");
  alice.TOTPKey = kKeyText;
  dir_.server["alice"] = alice;
  dir_.server["bob"] = MakeUser("u-1002", "bob");
  SigninClient& c = NewClient();
  ASSERT_TRUE(c.Authenticate("bob", kPassword));
  ASSERT_TRUE(c.Authenticate("alice", kPassword));
  EXPECT_EQ(c.Layers(), 2u);
  for (const char* action : {"secret", "who"}) {
    auto denied = c.Call(action, nullptr);
    ASSERT_FALSE(denied) << action << ": bob's sign-in ended with alice's handshake";
    EXPECT_EQ(denied.error().code, E_AUTH_REQUIREDED);
  }
  auto wrong = c.Call("code", "guess");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().reason, kWrongCodeReason);
  ASSERT_TRUE(c.Call("code", "right"));
  auto who = c.Call("who", nullptr);
  ASSERT_TRUE(who) << who.error().Text();
  EXPECT_EQ((*who)["account"], "alice");
  EXPECT_EQ((*who)["secrets"], "") << "the key stays out of the connection's record";
  EXPECT_FALSE(c.Call("code", "right")) << "nothing pending any more";

  SigninClient& again = NewClient();
  ASSERT_TRUE(again.Authenticate("alice", kPassword));
  EXPECT_FALSE(again.Authenticate("bob", "not the password"));
  auto dropped = again.Call("code", "right");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, E_INVALID_REQUEST);
  EXPECT_FALSE(again.Call("secret", nullptr));
  EXPECT_EQ(log.Text().find(kKeyText), std::string::npos) << "the key reached the log";
}

// The right password of a sign-in that waits for its code neither ends the
// run of failures nor records a sign-in; a missing second factor is a
// failed sign-in.
TEST_F(HandshakeTest, ARightPasswordWithACodePendingEndsNothingYet) {
  setting_ = utils::SecondFactorSetting::kTotpRequired;
  UserCtx alice = MakeUser("u-1001", "alice");
  alice.TOTPKey = kKeyText;
  dir_.server["alice"] = alice;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(NewClient().Authenticate("alice", "guess " + std::to_string(i)));
  EXPECT_EQ(Recorded(0).size(), 0u) << "root's components record their own";
  clock_.Advance(std::chrono::seconds(2));
  as_peer_->SetPeer(PeerCredentials{.pid = 4242, .uid = 1001, .gid = 1001, .real_uid = 1001});
  ASSERT_TRUE(NewClient().Authenticate("alice", kPassword));
  EXPECT_EQ(throttle_->Failures("alice"), 5);

  alice.TOTPKey.clear();
  dir_.server["alice"] = alice;
  auto refused = NewClient().Authenticate("alice", kPassword);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, E_SECOND_FACTOR_MISSING);
  EXPECT_EQ(refused.error().reason, kSecondFactorMissingReason);
  EXPECT_EQ(throttle_->Failures("alice"), 5);
  EXPECT_EQ(Recorded(1), (std::vector<std::pair<std::string, bool>>{{"alice", false}}));
}

TEST(SecondFactorItemTest, AMissingItemIsOffAndAnUnknownValueIsLogged) {
  testing::DataFolderSandbox sandbox;
  utils::ResetConfigCache();
  logger::testing::LogCapture log("lib_ipc");
  EXPECT_EQ(ConfiguredSecondFactor(), utils::SecondFactorSetting::kOff) << "missing";
  ASSERT_TRUE(utils::SetConfig(utils::kConfigSigninSecondFactor, "totp\n"));
  EXPECT_EQ(ConfiguredSecondFactor(), utils::SecondFactorSetting::kTotp);
  ASSERT_TRUE(utils::SetConfig(utils::kConfigSigninSecondFactor, "sms"));
  EXPECT_EQ(ConfiguredSecondFactor(), utils::SecondFactorSetting::kInvalid);
  EXPECT_TRUE(log.Contains("signin_second_factor: unknown value 'sms'"));
  utils::ResetConfigCache();
}

TEST_F(HandshakeTest, ClientVerdictFalseLeavesTheConnectionUnauthenticated) {
  UserCtx alice = MakeUser("u-1001", "alice");
  dir_.server["alice"] = alice;
  SigninClient& c = NewClient();
  ASSERT_TRUE(Auth(c, "alice")["success"].get<bool>());
  ASSERT_TRUE(ProveWithIdentity(c, alice, "u-1001", Step)["success"].get<bool>());
  // Both proofs were correct, yet the client's word decides: with false the server neither marks
  // the connection as signed in nor encrypts it, so the denial below still arrives in plain.
  Json verdict = Step(c, Json{{"check", false}});
  EXPECT_EQ(verdict.dump(), R"({"success":false,"error":{"code":1,"reason":"srp validation failed"}})");
  auto denied = c.Call("secret", nullptr);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, E_AUTH_REQUIREDED);
}

TEST_F(HandshakeTest, EmptyVerifierGivesEmptyBAndNoSessionKey) {
  UserCtx dave = MakeUser("u-4", "dave");
  // The missing verifier is not reported in the first answer. It shows as an empty B, which
  // differs from the null B of a refused step, and becomes an error only when the session key is
  // needed.
  dave.SrpVerifier = "";
  dir_.server["dave"] = dave;
  SigninClient& c = NewClient();
  ASSERT_TRUE(Auth(c, "dave")["success"].get<bool>());
  // Any valid A will do.
  Json second = Step(c, Json{{"A_base64", utils::Base64Encode(srp::BigNum(2).Bytes())}});
  EXPECT_EQ(second.dump(), R"({"success":true,"error":{"code":0,"reason":""},"B_base64":""})");
  // The proof has the size of a digest but arbitrary content. The expected error is about the key,
  // not "challenge failed", so the server stops before comparing it.
  Json third = Step(c, Json{{"M_base64", utils::Base64Encode(std::string(32, 'm'))}});
  EXPECT_EQ(third.dump(),
            R"({"success":false,"error":{"code":1,"reason":"get session key failed"},"server_M_base64":null})");
}

TEST_F(HandshakeTest, RepeatedAuthAddsALayer) {
  dir_.server["alice"] = MakeUser("u-1001", "alice");
  dir_.server["bob"] = MakeUser("u-2", "bob");
  SigninClient& c = NewClient();
  ASSERT_TRUE(c.Authenticate("alice", kPassword));
  // A failed repeat keeps the one layer and the authenticated state.
  EXPECT_FALSE(c.Authenticate("bob", "wrong"));
  EXPECT_EQ(c.Layers(), 1u);
  EXPECT_TRUE(c.Call("secret", nullptr));

  // This second handshake travels inside the first layer; its own key is then added on top and
  // does not replace the first.
  ASSERT_TRUE(c.Authenticate("bob", kPassword));
  EXPECT_EQ(c.Layers(), 2u);
  auto secret = c.Call("secret", nullptr);
  ASSERT_TRUE(secret) << secret.error().Text();

  ASSERT_TRUE(c.WriteFrame(R"({"action":"echo","data":"x"})"));
  auto raw = c.ReadRawFrame();
  ASSERT_TRUE(raw && raw->has_value());
  const std::string plain = R"({"success":true,"data":{"echo":"x"}})";
  // Each layer adds its own nonce and tag around the output of the one below, so two layers add
  // twice the overhead to the same 36 bytes.
  EXPECT_EQ((*raw)->size(), 2 * (kGcmNonceSize + kGcmTagSize) + plain.size());
}

TEST_F(HandshakeTest, TamperedOrShortFramesEndTheConnection) {
  dir_.server["alice"] = MakeUser("u-1001", "alice");
  // Each maker gets the client because a sealed frame depends on that connection's session key.
  std::vector<std::function<std::string(SigninClient&)>> bad_frames = {
      [](SigninClient& c) {
        std::string sealed = *c.Seal(R"({"action":"echo","data":1})");
        // With a 12-byte nonce, 26 bytes of JSON and a 16-byte tag the frame is 54 bytes long, so
        // byte 27 falls inside the ciphertext.
        sealed[sealed.size() / 2] ^= 0x01;
        return sealed;
      },
      [](SigninClient& c) {
        std::string sealed = *c.Seal(R"({"action":"echo","data":1})");
        sealed.back() = static_cast<char>(sealed.back() ^ 0x80);  // the tag
        return sealed;
      },
      [](SigninClient&) { return std::string("short"); },
      [](SigninClient&) { return std::string(); },
  };
  for (auto& make : bad_frames) {
    SigninClient& c = NewClient();
    ASSERT_TRUE(c.Authenticate("alice", kPassword));
    // A good frame first: the session works.
    ASSERT_TRUE(c.Call("echo", 1));
    // WriteRaw adds neither encryption nor framing, so the delimiter is appended by hand. For the
    // empty string this sends a frame of no bytes at all.
    ASSERT_TRUE(c.WriteRaw(make(c) + std::string(kDelimiter)));
    auto end = c.ReadRawFrame();
    // The read itself succeeds and holds nothing, which is how a closed connection looks. Unlike
    // an unreadable handshake step, a frame that fails decryption gets no answer.
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value()) << "the agent answered instead of closing";
  }
  // The server still serves others.
  SigninClient& other = NewClient();
  EXPECT_TRUE(other.Call("echo", 2));
}

TEST_F(HandshakeTest, ClientLeavingMidHandshakeGetsParseFailure) {
  dir_.server["alice"] = MakeUser("u-1001", "alice");
  SigninClient& c = NewClient();
  ASSERT_TRUE(Auth(c, "alice")["success"].get<bool>());
  ::shutdown(c.Conn().Fd(), SHUT_WR);
  // Only the client's sending half was shut down. The server finds the end of the stream where A
  // should be, and its answer can still be read before it closes.
  auto answer = c.ReadFrame();
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(**answer, R"({"success":false,"error":{"code":2,"reason":"parse request failed"},"B_base64":null})");
  auto end = c.ReadFrame();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(HandshakeKTest, IsTheRfc5054Multiplier) {
  // k = SHA-256(N | PAD(g)) for the 2048-bit group: PAD(g) is 255 zero bytes and 2.
  std::string n = HandshakeGroup().n.Bytes();
  ASSERT_EQ(n.size(), 256u);
  std::string padded(255, '\0');
  padded += '\x02';
  // Both sides pass through BigNum, so they are compared in the same byte form even if the digest
  // starts with a zero.
  EXPECT_EQ(HandshakeK().Bytes(), srp::BigNum::FromBytes(Sha256(n, padded)).Bytes());
  // Not the engine's default over unpadded g.
  EXPECT_NE(HandshakeK().Bytes(), srp::BigNum::FromBytes(Sha256(n, "\x02")).Bytes());
}

// A k that cannot be computed is no k: HandshakeK answers zero (which the
// handshake and the engine refuse) and tries again on the next call, rather
// than keeping a wrong multiplier for the life of the process. Run in a
// fresh process, where k was not computed yet.
TEST(HandshakeKTest, DigestFailureIsNotKept) {
  // This style runs the test binary anew for the child and does not merely fork it, so a k
  // computed by an earlier test is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit status: 0 only if k was zero while digests were off and
  // right on the next call. The inner scope ends NoDigests before Sha256 and the second HandshakeK
  // need digests again.
  EXPECT_EXIT(
      {
        bool zero_without_digest = false;
        {
          srp::testing::NoDigests no_digests;
          zero_without_digest = no_digests.Active() && HandshakeK().IsZero();
        }
        std::string n = HandshakeGroup().n.Bytes();
        std::string padded(255, '\0');
        padded += '\x02';
        bool right_after = HandshakeK().Bytes() == srp::BigNum::FromBytes(Sha256(n, padded)).Bytes();
        std::_Exit(zero_without_digest && right_after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- the encryption layer ---

TEST(EncryptedChannelTest, RoundTripsWithFreshNonces) {
  std::string key(32, 'k');
  auto a = NewEncryptedChannel(key);
  auto b = NewEncryptedChannel(key);
  ASSERT_TRUE(a && b);
  auto one = (*a)->Write("hello");
  auto two = (*a)->Write("hello");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->size(), kGcmNonceSize + 5 + kGcmTagSize);
  // Equal messages have to give different records. Under GCM a nonce used twice with one key
  // exposes how the messages differ and lets tags be forged.
  EXPECT_NE(*one, *two);
  EXPECT_EQ(*(*b)->Read(*one), "hello");
  EXPECT_EQ(*(*b)->Read(*two), "hello");
  // An empty message is valid: its record is just nonce and tag, and reading it gives an empty
  // string, not an error.
  auto empty = (*a)->Write("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*(*b)->Read(*empty), "");
}

TEST(EncryptedChannelTest, RefusesShortTamperedAndForeignFrames) {
  std::string key(32, 'k');
  auto ch = NewEncryptedChannel(key);
  auto other = NewEncryptedChannel(std::string(32, 'o'));
  ASSERT_TRUE(ch && other);
  std::string sealed = *(*ch)->Write("message");
  // Eleven bytes can't hold the 12-byte nonce; twenty hold the nonce but only 8 of the 16 tag
  // bytes. Both have to fail before any length is subtracted below zero.
  EXPECT_FALSE((*ch)->Read(sealed.substr(0, 11)));
  EXPECT_FALSE((*ch)->Read(sealed.substr(0, 20)));
  // The record is 12 + 7 + 16 = 35 bytes, so steps of five reach the nonce (0, 5, 10), the
  // ciphertext (15) and the tag (20, 25, 30).
  for (std::size_t i = 0; i < sealed.size(); i += 5) {
    std::string bad = sealed;
    bad[i] ^= 0x10;
    EXPECT_FALSE((*ch)->Read(bad)) << "flipped byte " << i;
  }
  EXPECT_FALSE((*other)->Read(sealed));
  // A refused frame does not spoil the channel: the untouched record still opens.
  EXPECT_TRUE((*ch)->Read(sealed));
}

TEST(EncryptedChannelTest, KeyLengthsAndRandomFailure) {
  // These are the key sizes of AES-128, AES-192 and AES-256; no other length is padded or cut to
  // fit.
  for (std::size_t len : {16u, 24u, 32u}) EXPECT_TRUE(NewEncryptedChannel(std::string(len, 'k'))) << len;
  for (std::size_t len : {0u, 15u, 31u, 33u}) EXPECT_FALSE(NewEncryptedChannel(std::string(len, 'k'))) << len;

  auto ch = NewEncryptedChannel(std::string(32, 'k'),
                                [](unsigned char*, std::size_t) -> Result<void> { return Fail("no entropy"); });
  // Creation succeeds because random bytes are first drawn in Write, for the nonce. Without them
  // Write has to fail, since sending under a predictable nonce would be worse.
  ASSERT_TRUE(ch);
  auto w = (*ch)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Text(), HasSubstr("no entropy"));
}

TEST(EncryptedChannelTest, RefusesABodyLongerThanOpenSslTakes) {
  // A sealed record with 4 GiB put between its message and its tag: opened
  // with an int length, only the first bytes would be checked, and the
  // record would open. The filler is mapped, never written, so it costs no
  // memory.
  auto ch = NewEncryptedChannel(std::string(32, 'k'));
  ASSERT_TRUE(ch);
  const std::string sealed = *(*ch)->Write("hello");
  // The body is 5 + 2^32 bytes, which becomes 5 when cut to 32 bits, exactly the length the tag
  // was made for. The size_t keeps the shift itself from overflowing an int.
  const std::size_t size = sealed.size() + (std::size_t{1} << 32);
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* bytes = static_cast<char*>(map);
  std::memcpy(bytes, sealed.data(), kGcmNonceSize + 5);
  // The tag goes to the very end, where Read looks for it, with the zero pages between it and the
  // ciphertext.
  std::memcpy(bytes + size - kGcmTagSize, sealed.data() + kGcmNonceSize + 5, kGcmTagSize);
  auto opened = (*ch)->Read(std::string_view(bytes, size));
  ::munmap(map, size);
  // Asserted after the unmapping, because a failing ASSERT returns from the test and would leave
  // the mapping behind.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), "cipher: message too long");
}

}  // namespace
}  // namespace orvexa::ipc
