// Test and benchmark support: a whole sign-in service in a sandbox. A data
// folder and a socket folder of their own, real stores of its own holding a
// sealed random key, a master key, flags, the real login manager answered by
// a stand-in for the server connection, the handlers and the IPC thread.
// The handlers and the handshake get these parts through their deps; no
// process-wide instance is replaced.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/crypto/keys.h"
#include "lib/db/stores.h"
#include "lib/ipc/handler/handlers.h"
#include "lib/ipc/handler/user_source.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/wire/pipe.h"
#include "lib/login_manager/login_manager.h"
#include "lib/srp/password.h"
#include "lib/user/platform/username.h"
#include "lib/utils/config.h"
#include "lib/utils/flag_watcher.h"
#include "lib/user/testing/machine_account_ids.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::ipc::handler::testing {

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The directory's record of a user whose verifier was made from `password`.
inline UserCtx DirectoryUser(const std::string& id, const std::string& name, const std::string& password,
                             const std::string& status = "Active") {
  std::string salt = *srp::NewSalt();
  UserCtx u;
  u.UserID = id;
  u.Username = name;
  u.DisplayName = name;
  u.HashType = srp::kHashTypeSha256;
  u.SrpVerifier = srp::MakeVerifier(HandshakeGroup(), salt, id, password).Hex();
  u.SrpSalt = srp::BigNum::FromBytes(salt).Hex();
  u.UserStatus = status;
  u.Privilege = "general";
  return u;
}

// The server connection as the login manager sees it: a user request is
// answered at once from `directory`, the way the user handler does it
// (stores first, then the waiting sign-ins).
class StandInServer final : public login_manager::ServerLink {
 public:
  StandInServer(db::verifierDb& verifiers, db::randomDb& randoms, utils::FlagWatcher& flags)
      : verifiers_(verifiers), randoms_(randoms), flags_(flags) {}

  // The login manager the answers go to; set before the first request.
  void AnswerTo(login_manager::ILoginManager& logins) { logins_ = &logins; }

  bool Connected() override { return flags_.Get(utils::WebsocketConnected); }

  Result<void> SendUserRequest(const protocol::GetUsers& request) override {
    ++requests;
    for (const auto& wanted : request.Users) {
      std::optional<UserCtx> found;
      {
        std::lock_guard l(mu);
        for (const auto& [name, u] : directory) {
          if (user::platform::SameUsername(name, wanted.ID)) found = u;
        }
      }
      if (!found) {
        UserCtx missing;
        missing.Username = wanted.ID;
        logins_->Done(missing, true);
        continue;
      }
      if (store_answers) Store(*found);
      logins_->Done(*found, false);
    }
    return Ok();
  }

  void CloseConnection() override {
    ++closes;
    flags_.Unset(utils::WebsocketConnected);
  }

  // Puts a user into the stores, the way the user handler does: only the
  // rows that would change are written.
  void Store(const UserCtx& u) {
    Result<UserCtx> stored = verifiers_.GetByUserID(u.UserID);
    if (!stored || *stored != u) (void)verifiers_.Insert({u});
    db::RandomDbUserCtx r{u.UserID, u.Username, u.DisplayName, false, u.HashType, u.HashMeta, 0};
    Result<db::RandomDbUserCtx> row = randoms_.GetUser(u.UserID, "");
    if (row) r.LastLogin = row->LastLogin;
    if (!row || *row != r) (void)randoms_.InsertUser({r});
  }

  void Add(const UserCtx& u) {
    std::lock_guard l(mu);
    directory[u.Username] = u;
  }

  std::mutex mu;
  std::map<std::string, UserCtx> directory;
  bool store_answers = true;
  std::atomic<int> requests{0};
  std::atomic<int> closes{0};

 private:
  db::verifierDb& verifiers_;
  db::randomDb& randoms_;
  utils::FlagWatcher& flags_;
  login_manager::ILoginManager* logins_ = nullptr;
};

class SigninEnv {
 public:
  // `deps` may replace parts of the handlers' deps; the rest are the
  // environment's own. The handshake and the one-time code's check share one
  // throttle with `throttle`'s options (or the deps' own) and the
  // environment's clock, which moves only when a test moves it; the second
  // factor's setting is the sandbox's item signin_second_factor.
  explicit SigninEnv(Deps deps = {}, ThrottleOptions throttle = {})
      : throttle_(std::make_shared<SignInThrottle>(throttle, clock_)) {
    ::setenv("ORVEXA_PIPE_DIR", pipe_dir_.Path().c_str(), 1);
    utils::ResetConfigCache();
    std::filesystem::create_directories(data_.DataFolder() + "/data");

    // The installation provides the stores' folder and the random key row;
    // an existing verifier file is opened as it is.
    std::ofstream(data_.File("data/verifier.db")).close();
    ok_ = randoms_.InitWithPath(data_.File("random.db")).has_value() &&
          verifiers_.InitWithPath(nullptr, data_.File("data/verifier.db")).has_value();

    random_key_ = std::string(32, '\0');
    for (std::size_t i = 0; i < random_key_.size(); ++i) random_key_[i] = static_cast<char>(i * 7 + 3);
    master_ = std::string(32, '\0');
    for (std::size_t i = 0; i < master_.size(); ++i) master_[i] = static_cast<char>(255 - i);
    auto sealed = crypto::Encrypt(random_key_, master_);
    ok_ = ok_ && sealed && RawExec(data_.File("random.db"),
                                   "INSERT INTO random (userid, value, type, algo) VALUES ('device', X'" +
                                       Hex(*sealed) + "', 1, 'aes-256-gcm')");

    flags_.Set({utils::VerifierDbReady, utils::WebsocketConnected});
    server_->AnswerTo(logins_);

    FillDeps(deps);
    router_ = NewRouteTable(abort_, std::move(deps));
    HandshakeOptions options;
    options.users = Users();
    options.throttle = throttle_;
    options.record_sign_in = RecordSignIn();
    auth_ = NewSrpAuthenticator(std::move(options));
    ipc_ = std::thread([this] { RunIpcThread(abort_, router_, auth_, PipeAddress()); });
    for (int i = 0; i < 500; ++i) {
      if (Dial(PipeAddress())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok_ = false;
  }

  ~SigninEnv() {
    abort_.Cancel();
    if (ipc_.joinable()) ipc_.join();
    ::unsetenv("ORVEXA_PIPE_DIR");
    utils::ResetConfigCache();
  }

  SigninEnv(const SigninEnv&) = delete;
  SigninEnv& operator=(const SigninEnv&) = delete;

  bool Ok() const { return ok_; }
  std::string Address() const { return PipeAddress(); }
  const std::string& RandomKey() const { return random_key_; }
  StandInServer& Server() { return *server_; }
  utils::FlagWatcher& Flags() { return flags_; }
  db::verifierDb& Verifiers() { return verifiers_; }
  db::randomDb& Randoms() { return randoms_; }
  // Makes "check_master_key" answer that no master key was received.
  void DropMasterKey() { has_master_key_ = false; }
  const Router& Routes() const { return router_; }
  std::string DataFile(const std::string& name) const { return data_.File(name); }
  std::string PipeDir() const { return pipe_dir_.Path(); }
  FakeClock& Clock() { return clock_; }
  SignInThrottle& Throttle() { return *throttle_; }
  // The sign-ins recorded for peers other than root.
  std::vector<std::pair<std::string, bool>> SignIns() {
    std::lock_guard l(sign_ins_mu_);
    return sign_ins_;
  }

  std::shared_ptr<GetRandomKeyHandler> RandomKeyHandler() const {
    return std::dynamic_pointer_cast<GetRandomKeyHandler>(router_.Route("get_random_key")->Handler);
  }

  static bool RawExec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  }

 private:
  // The handlers' parts the test did not give: the environment's stores,
  // master key, flags and stand-in server.
  void FillDeps(Deps& deps) {
    if (!deps.random_key_by_master) deps.random_key_by_master = [this] { return randoms_.RandomKeyByMaster(); };
    if (!deps.master_decrypt) {
      deps.master_decrypt = [this](std::string_view sealed) -> Result<std::shared_ptr<crypto::Protector>> {
        auto plain = crypto::Decrypt(sealed, master_);
        if (!plain) return Fail(plain.error());
        auto key = crypto::NewProtector();
        auto set = key->Set(*plain);
        if (!set) return Fail(set.error());
        return key;
      };
    }
    if (!deps.has_master_key) deps.has_master_key = [this] { return has_master_key_.load(); };
    if (deps.flags == nullptr) deps.flags = &flags_;
    if (!deps.close_server_connection) deps.close_server_connection = [s = server_] { s->CloseConnection(); };
    CodeCheckDeps& code = deps.code_check;
    if (code.throttle) throttle_ = code.throttle;
    code.throttle = throttle_;
    if (!code.steps.last) code.steps = MakeCodeStepSource(flags_, verifiers_);
    if (!code.record_sign_in) code.record_sign_in = RecordSignIn();
    if (code.clock == nullptr) code.clock = &clock_;
  }

  SignInRecorder RecordSignIn() {
    return [this](const std::string& username, bool succeeded) {
      std::lock_guard l(sign_ins_mu_);
      sign_ins_.emplace_back(username, succeeded);
    };
  }

  // The handshake's sources: the environment's login manager, flags and
  // stores.
  UserSource Users() { return MakeUserSource(logins_, flags_, randoms_, verifiers_); }

  orvexa::testing::DataFolderSandbox data_;
  FakeClock clock_;
  std::shared_ptr<SignInThrottle> throttle_;
  std::mutex sign_ins_mu_;
  std::vector<std::pair<std::string, bool>> sign_ins_;
  user::MachineAccountIds account_ids_;
  orvexa::testing::TempDir pipe_dir_;
  std::string random_key_;
  std::string master_;
  std::atomic<bool> has_master_key_{true};
  db::randomDb randoms_;
  db::verifierDb verifiers_;
  utils::FlagWatcher flags_;
  std::shared_ptr<StandInServer> server_ = std::make_shared<StandInServer>(verifiers_, randoms_, flags_);
  login_manager::loginManager logins_{
      server_, [](const std::string& a, const std::string& b) { return user::platform::SameUsername(a, b); }};
  Context abort_ = Context::Background();
  Router router_;
  std::shared_ptr<Authenticator> auth_;
  std::thread ipc_;
  bool ok_ = false;
};

}  // namespace orvexa::ipc::handler::testing
