// Test support for the user handlers: a sandboxed data folder with the local
// account table on a real file, real stores and activity cache of the test's
// own in it, and a login manager that records the completions. The handlers
// get them through their deps; no process-wide instance is replaced.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/activity/activity.h"
#include "lib/base/text.h"
#include "lib/db/stores.h"
#include "lib/handler/user.h"
#include "lib/login_manager/login_manager.h"
#include "lib/crypto/account_ids.h"
#include "lib/protocol/messages.h"
#include "lib/user/managed/managed_accounts.h"
#include "lib/user/platform/user_platform.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/user/testing/machine_account_ids.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/websocket/conversation.h"

namespace orvexa::handler::testing {

using user::context::UserCtx;

// One completion handed to the login manager.
struct DoneCall {
  std::string username;
  bool forbidden;
  UserCtx ctx;
};

class RecordingLoginManager final : public login_manager::ILoginManager {
 public:
  void Done(const UserCtx& ctx, bool forbidden) override {
    std::function<void(const DoneCall&)> hook;
    {
      std::lock_guard l(mu_);
      calls_.push_back(DoneCall{ctx.Username, forbidden, ctx});
      hook = hook_;
    }
    if (hook) hook(calls_.back());
  }
  Result<UserCtx> Request(const std::string&, Duration) override {
    return Fail(login_manager::ErrorInternal);
  }
  Result<UserCtx> Lookup(const std::string&, Duration) override { return Fail(login_manager::ErrorInternal); }
  bool OnlyLookedUp(const std::string& username) override {
    std::lock_guard l(mu_);
    for (const std::string& name : looked_up_) {
      if (EqualFold(name, username)) return true;
    }
    return false;
  }
  // Makes the requests pending for `username` look-ups alone (letter case
  // ignored, as the login manager compares names).
  void LookedUp(std::string username) {
    std::lock_guard l(mu_);
    looked_up_.push_back(std::move(username));
  }
  std::vector<DoneCall> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Called on every completion, outside the lock.
  void OnDone(std::function<void(const DoneCall&)> hook) {
    std::lock_guard l(mu_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mu_;
  std::vector<DoneCall> calls_;
  std::function<void(const DoneCall&)> hook_;
  std::vector<std::string> looked_up_;
};

// One local account of the table file.
struct Account {
  std::string name;
  bool enabled = true;
  std::vector<std::string> groups = {"Users"};
  std::string full_name = "";
};

// A data folder of its own (PROGRAMDATA), the account table file in it, the
// verifier and random key stores and the activity cache opened there, the
// account layer over the file, the recording login manager, an activity
// recorder naming the computer "PC1", a synchronization state and the
// managed accounts over the account layer (published into a folder of the
// sandbox's own, locked passwords recorded in its data folder); MakeDeps
// hands them to the handlers.
class HandlerEnv {
 public:
  HandlerEnv() {
    utils::ResetConfigCache();
    OpenStores(sandbox_.DataFolder());
    if (!activities_.InitWithPath(sandbox_.DataFolder() + "/activity.db")) std::abort();
    SetLayer(nullptr);
  }
  ~HandlerEnv() { utils::ResetConfigCache(); }
  HandlerEnv(const HandlerEnv&) = delete;
  HandlerEnv& operator=(const HandlerEnv&) = delete;

  std::string TablePath() const { return sandbox_.ProgramData() + "/local-accounts.json"; }

  // Writes the table: accounts (uids from 1001 on) and sessions (user names,
  // ids from 1 on).
  void WriteTable(const std::vector<Account>& accounts, const std::vector<std::string>& sessions) {
    nlohmann::ordered_json t;
    t["accounts"] = nlohmann::ordered_json::array();
    std::uint32_t uid = 1001;
    for (const Account& a : accounts) {
      t["accounts"].push_back({{"name", a.name},
                               {"full_name", a.full_name},
                               {"enabled", a.enabled},
                               {"uid", uid++},
                               {"groups", a.groups}});
    }
    t["groups"] = nlohmann::ordered_json::object();
    t["sessions"] = nlohmann::ordered_json::array();
    std::int64_t id = 1;
    for (const std::string& u : sessions) t["sessions"].push_back({{"id", id++}, {"user", u}});
    if (!utils::WriteFile(TablePath(), t.dump(2))) std::abort();
  }

  std::string TableText() const {
    Result<std::string> text = utils::ReadFileToBytes(TablePath());
    return text ? *text : std::string();
  }
  nlohmann::ordered_json ReadTable() const { return nlohmann::ordered_json::parse(TableText()); }

  // The table's entry of one account (null when there is none).
  nlohmann::ordered_json AccountJson(const std::string& name) const {
    const nlohmann::ordered_json table = ReadTable();
    for (const auto& a : table["accounts"]) {
      if (a["name"] == name) return a;
    }
    return nullptr;
  }
  std::vector<std::string> AccountNames() const {
    std::vector<std::string> out;
    const nlohmann::ordered_json table = ReadTable();
    for (const auto& a : table["accounts"]) out.push_back(a["name"]);
    return out;
  }
  std::vector<std::string> SessionUsers() const {
    std::vector<std::string> out;
    const nlohmann::ordered_json table = ReadTable();
    for (const auto& s : table["sessions"]) out.push_back(s["user"]);
    return out;
  }
  bool Enabled(const std::string& name) const { return AccountJson(name).value("enabled", false); }
  bool InGroup(const std::string& name, const std::string& group) const {
    nlohmann::ordered_json a = AccountJson(name);
    if (a.is_null()) return false;
    for (const auto& g : a["groups"]) {
      if (g == group) return true;
    }
    return false;
  }

  // The handlers' deps: this environment's parts, requests going to `conv`
  // (by default an idle conversation of the environment's own).
  Deps MakeDeps() { return MakeDeps(conv_); }
  Deps MakeDeps(websocket::conversation& conv) {
    return Deps{.verifiers = verifiers_,
                .randoms = randoms_,
                .accounts = *layer_,
                .logins = logins_,
                .activities = recorder_,
                .conv = conv,
                .sync = sync_,
                .managed = *managed_};
  }
  db::verifierDb& Verifiers() { return verifiers_; }
  activity::Recorder& ActivityRecorder() { return recorder_; }
  std::shared_ptr<user::UserInterface> Layer() const { return layer_; }
  user::managed::ManagedAccounts& Managed() { return *managed_; }
  // Where the managed accounts are published (vantorix-managed).
  std::string PublishFolder() const { return sandbox_.ProgramData() + "/run"; }

  // Stores a user in both stores.
  void Store(const UserCtx& u, bool pw_dirty = false, std::int64_t last_login = 0) {
    if (!verifiers_.Insert({u})) std::abort();
    db::RandomDbUserCtx row;
    row.UserID = u.UserID;
    row.Username = u.Username;
    row.FullName = u.DisplayName;
    row.PwDirty = pw_dirty;
    row.HashType = u.HashType;
    row.HashMeta = u.HashMeta;
    row.LastLogin = last_login;
    if (!randoms_.InsertUser({row})) std::abort();
  }
  std::vector<UserCtx> StoredUsers() {
    Result<std::vector<UserCtx>> all = verifiers_.ListUsers();
    return all ? *all : std::vector<UserCtx>{};
  }
  std::vector<std::string> StoredNames() {
    std::vector<std::string> out;
    for (const UserCtx& u : StoredUsers()) out.push_back(u.Username);
    return out;
  }
  Result<db::RandomDbUserCtx> RandomRow(const std::string& user_id) {
    return randoms_.GetUser(user_id, "");
  }

  // The cached activities as "event(arg, arg, ...)".
  std::vector<std::string> Activities() {
    std::vector<std::string> out;
    Result<std::vector<db::ActivityCtx>> all = activities_.ListActivityCache(100000);
    if (!all) return out;
    for (const db::ActivityCtx& a : *all) {
      std::string s = a.Event + "(";
      for (std::size_t i = 0; i < a.DisplayArgs.size(); ++i) {
        if (i > 0) s += ", ";
        s += a.DisplayArgs[i];
      }
      out.push_back(s + ")");
    }
    return out;
  }

  RecordingLoginManager& Logins() { return logins_; }
  const orvexa::testing::DataFolderSandbox& Sandbox() const { return sandbox_; }

  // Replaces the account layer (null: the plain layer over the table file),
  // and the managed accounts with one over it.
  void SetLayer(std::shared_ptr<user::UserInterface> layer) {
    if (!layer) layer = std::make_shared<user::platform::UserPlatform>(TablePath());
    layer_ = std::move(layer);
    std::filesystem::create_directories(PublishFolder());
    user::managed::ManagedAccountsOptions options;
    options.publish_folder = PublishFolder();
    options.data_folder = sandbox_.DataFolder();
    options.account_uid = [ids = std::dynamic_pointer_cast<crypto::IAccountIds>(layer_)](
                              const std::string& name) -> Result<std::uint32_t> {
      if (!ids) return Fail("the account layer gives no account ids");
      return ids->LookupAccountSid(name);
    };
    managed_ = std::make_unique<user::managed::ManagedAccounts>(layer_, std::move(options));
  }

 private:
  // Opens the verifier and random key stores in `folder`. The verifier store
  // file is made first, so that opening it does not set it up for the
  // service account.
  void OpenStores(const std::string& folder) {
    const std::string data = folder + "/data";
    std::filesystem::create_directories(data);
    if (!utils::WriteFile(data + "/verifier.db", "")) std::abort();
    if (!verifiers_.InitWithPath(nullptr, data + "/verifier.db")) std::abort();
    if (!randoms_.InitWithPath(folder + "/random.db")) std::abort();
  }

  orvexa::testing::DataFolderSandbox sandbox_;
  user::MachineAccountIds account_ids_;
  db::verifierDb verifiers_;
  db::randomDb randoms_;
  db::activityDb activities_;
  activity::Recorder recorder_{activities_, "PC1"};
  RecordingLoginManager logins_;
  std::shared_ptr<user::UserInterface> layer_;
  std::unique_ptr<user::managed::ManagedAccounts> managed_;
  SyncState sync_;
  websocket::conversation conv_{std::chrono::seconds(1)};
};

// A directory user object.
inline protocol::UserInfo Info(const std::string& id, const std::string& name,
                               const std::string& salt = "s1", const std::string& verifier = "v1",
                               const std::string& status = "Active",
                               const std::string& privilege = "general",
                               std::int64_t version = 1) {
  protocol::UserInfo u;
  u.UserID = id;
  u.Username = name;
  u.DisplayName = name + " Doe";
  u.HashType = "argon2id";
  u.HashMeta = "m=65536";
  u.SrpVerifier = verifier;
  u.SrpSalt = salt;
  u.UserStatus = status;
  u.UID = 2000;
  u.GID = 3000;
  u.TOTPKey = "totp";
  u.Privilege = privilege;
  u.Version = version;
  return u;
}

// The stored record of a directory user object.
inline UserCtx Ctx(const protocol::UserInfo& info) { return prepareCtxFromUserInfo(info); }

// The "user" answer's JSON text.
inline std::string Answer(const protocol::UserInfos& infos) {
  Result<std::string> text = protocol::Marshal(infos);
  return text ? *text : std::string();
}

}  // namespace orvexa::handler::testing
