// "create_account" over the real socket, after a real handshake, against the
// in-memory account layer: the account made is always the handshake's user,
// once, and only for root's connections.
#include "lib/ipc/handler/create_account.h"

#include <atomic>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ipc/client/signin_client.h"
#include "lib/ipc/handler/testing/signin_env.h"
#include "lib/ipc/wire/testing/peer_process.h"
#include "lib/user/testing/memory_user.h"

namespace orvexa::ipc::handler {
namespace {

using testing::DirectoryUser;
using testing::SigninEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using user::linux_accounts::IdHash;
using user::linux_accounts::NewAccountIds;

constexpr const char* kPassword = "s3cret-Passw0rd";
constexpr const char* kFailed = R"({"success":false,"data":{"code":1,"reason":"create account failed"}})";

class CreateAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_->Ok());
    UserCtx boss = DirectoryUser("u-7100", "boss", kPassword);
    boss.UID = 7100;
    boss.GID = 7200;
    boss.Privilege = "administrator";
    env_->Server().Add(boss);
    env_->Server().Add(DirectoryUser("u-2001", "newbie", kPassword));
    env_->Server().Add(DirectoryUser("u-1001", "alice", kPassword));
    accounts_->AddAccount("alice", true, {"Users"}, "", 1001);
  }

  AccountCreationDeps Creation() {
    AccountCreationDeps d;
    d.accounts = accounts_;
    d.take_managed = [this](const std::string& name) {
      std::lock_guard l(mu_);
      managed_.push_back(name);
    };
    d.record_created = [this](const std::string& name, const std::string& privilege) {
      std::lock_guard l(mu_);
      created_.push_back(name + " as " + privilege);
    };
    d.regular_range = [] { return user::linux_accounts::UidRange{}; };
    d.id_range = [this] {
      std::lock_guard l(mu_);
      return range_;
    };
    d.served_ids = [this](const std::string& name) -> std::optional<NewAccountIds> {
      std::lock_guard l(mu_);
      auto it = served_.find(name);
      if (it == served_.end()) return std::nullopt;
      return it->second;
    };
    d.accounts_changed = [this] { ++published_; };
    // The table's uids, and a machine whose 300000 is taken.
    d.taken_ids = [this]() -> Result<user::linux_accounts::TakenIds> {
      if (all_taken_) return user::linux_accounts::TakenIds{[](auto) { return true; }, [](auto) { return true; }};
      std::set<std::uint32_t> uids{300000};
      for (const auto& a : accounts_->Table().accounts) {
        if (a.uid) uids.insert(*a.uid);
      }
      return user::linux_accounts::TakenIds{[uids](std::uint32_t id) { return uids.contains(id); },
                                            [uids](std::uint32_t id) { return uids.contains(id); }};
    };
    return d;
  }
  Deps WithCreation() {
    Deps d;
    d.account_creation = Creation();
    return d;
  }

  std::unique_ptr<SigninClient> SignIn(const std::string& name) {
    auto c = SigninClient::Connect(env_->Address());
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (!c) return nullptr;
    auto info = (*c)->Authenticate(name, kPassword);
    EXPECT_TRUE(info) << (info ? "" : info.error().Text());
    return std::move(*c);
  }
  static std::string Dump(const ClientResult<Json>& r) {
    return r ? Json{{"success", true}, {"data", *r}}.dump()
             : Json{{"success", false}, {"data", {{"code", r.error().code}, {"reason", r.error().reason}}}}.dump();
  }
  const user::platform::LocalAccount* Account(const user::platform::AccountTable& t, const std::string& name) {
    for (const auto& a : t.accounts) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }
  std::vector<std::string> Managed() {
    std::lock_guard l(mu_);
    return managed_;
  }
  std::vector<std::string> Created() {
    std::lock_guard l(mu_);
    return created_;
  }

  std::shared_ptr<user::MemoryUser> accounts_ = std::make_shared<user::MemoryUser>();
  std::mutex mu_;
  std::vector<std::string> managed_;
  std::vector<std::string> created_;
  std::atomic<bool> all_taken_{false};
  std::atomic<int> published_{0};
  user::linux_accounts::IdRange range_{200000, 2000199999};
  std::map<std::string, NewAccountIds> served_;
  void SetRange(user::linux_accounts::IdRange range) {
    std::lock_guard l(mu_);
    range_ = range;
  }
  std::unique_ptr<SigninEnv> env_ = std::make_unique<SigninEnv>(WithCreation());
};

// The handshake's user gets the account, whatever the data names; the
// directory's ids when usable, else the uid range's; a second ask is false.
TEST_F(CreateAccountTest, MakesTheHandshakesUserOnce) {
  auto c = SigninClient::Connect(env_->Address());
  ASSERT_TRUE(c);
  EXPECT_EQ(Dump((*c)->Call("create_account", Json::object())),
            R"({"success":false,"data":{"code":4,"reason":"action requires"}})");
  ASSERT_TRUE((*c)->Authenticate("boss", kPassword));
  EXPECT_EQ(Dump((*c)->Call("create_account", Json{{"username", "mallory"}})),
            R"({"success":true,"data":{"created":true}})");
  EXPECT_EQ(Dump((*c)->Call("create_account", Json::object())), R"({"success":true,"data":{"created":false}})");

  SetRange({300000, 300009});
  auto newbie = SignIn("newbie");
  ASSERT_TRUE(newbie);
  EXPECT_EQ(Dump(newbie->Call("create_account", nullptr)), R"({"success":true,"data":{"created":true}})");
  // alice has her account: nothing is made, nothing recorded.
  EXPECT_EQ(Dump(SignIn("alice")->Call("create_account", Json::object())),
            R"({"success":true,"data":{"created":false}})");

  user::platform::AccountTable t = accounts_->Table();
  ASSERT_EQ(t.accounts.size(), 3u);
  EXPECT_EQ(Account(t, "mallory"), nullptr);
  const user::platform::LocalAccount* boss = Account(t, "boss");
  ASSERT_NE(boss, nullptr);
  EXPECT_EQ(boss->uid, 7100u);
  EXPECT_EQ(boss->extra["gid"], 7200);
  EXPECT_EQ(boss->extra["directory_user"], true);
  EXPECT_EQ(boss->groups, std::vector<std::string>{"Administrators"});
  const user::platform::LocalAccount* made = Account(t, "newbie");
  ASSERT_NE(made, nullptr);
  // From the range: the id's place, or the next free number after it.
  std::uint32_t want = 300000 + static_cast<std::uint32_t>(IdHash("u-2001") % 10);
  if (want == 300000) want = 300001;
  EXPECT_EQ(made->uid, want);
  EXPECT_EQ(made->full_name, "newbie");
  EXPECT_EQ(made->extra["home"], "/home/newbie");
  EXPECT_THAT(Managed(), ElementsAre("boss", "newbie"));
  EXPECT_THAT(Created(), ElementsAre("boss as administrator", "newbie as general"));
  EXPECT_EQ(published_.load(), 2);  // once for each account made, none for alice
  EXPECT_THAT(accounts_->Calls(), ::testing::Contains("Create(boss)"));
}

// Of creates that overlap, one makes the account.
TEST_F(CreateAccountTest, ConcurrentCreatesMakeTheAccountOnce) {
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<SigninClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(SignIn("newbie"));
  std::atomic<int> made{0};
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (auto& c : clients) {
    threads.emplace_back([&c, &made, &found] {
      auto r = c->Call("create_account", Json::object());
      if (r && (*r)["created"] == true) ++made;
      if (r && (*r)["created"] == false) ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(found.load(), kClients - 1);
  EXPECT_THAT(Managed(), ElementsAre("newbie"));
}

// Only root's connections may ask; failures say no more than that, and
// leave nothing behind.
TEST_F(CreateAccountTest, RefusalsAndFailures) {
  // A local user's process: refused before any handler runs.
  std::filesystem::permissions(env_->PipeDir(), std::filesystem::perms(0755));
  orvexa::testing::PeerProcess local(env_->Address(), {40001, 40001, 40001});
  ASSERT_EQ(local.Conns().size(), 1u);
  auto conn = std::make_unique<PipeConn>(local.Conns()[0].Release());
  StringIpc frames(*conn);
  ASSERT_TRUE(frames.Write(R"({"action":"create_account","data":{}})"));
  auto answer = frames.Read();
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(**answer, R"({"success":false,"data":{"code":5,"reason":"no permission"}})");

  // The handler itself checks the connection too.
  constexpr const char* kNoPermission = R"({"success":false,"data":{"code":5,"reason":"no permission"}})";
  constexpr const char* kRequires = R"({"success":false,"data":{"code":4,"reason":"action requires"}})";
  CreateAccountHandler h(Creation());
  ConnectionContext conn_ctx{.authed = true, .peer = PeerCredentials{.uid = 40001}, .username = "newbie"};
  conn_ctx.user.Username = "newbie";
  auto answer_to = [&](CreateAccountHandler& handler, std::string_view data) {
    return handler.HandleOn(data, conn_ctx).ToJson().dump();
  };
  EXPECT_EQ(answer_to(h, "{}"), kNoPermission);
  conn_ctx.peer = PeerCredentials{};
  conn_ctx.authed = false;
  EXPECT_EQ(answer_to(h, "{}"), kRequires);
  EXPECT_EQ(h.Handle("{}").ToJson().dump(), kRequires);
  conn_ctx.authed = true;
  conn_ctx.user.Username = "newbie.new";  // signed in for another directory name
  EXPECT_EQ(answer_to(h, "{}"), kNoPermission);
  conn_ctx.user.Username = "newbie";
  EXPECT_EQ(answer_to(h, "[1]"), R"({"success":false,"data":{"code":2,"reason":"request error"}})");
  CreateAccountHandler unwired{AccountCreationDeps{}};
  EXPECT_EQ(answer_to(unwired, "{}"), kFailed);
  // A name that clashes with the machine's own accounts or groups, and one
  // that can be no user name here.
  AccountCreationDeps clashing = Creation();
  clashing.name_clashes = [](const std::string& name) -> Result<bool> { return name == "newbie"; };
  CreateAccountHandler clash(std::move(clashing));
  EXPECT_EQ(answer_to(clash, "{}"), kFailed);
  conn_ctx.username = conn_ctx.user.Username = "new:bie";
  EXPECT_EQ(answer_to(h, "{}"), kFailed);
  conn_ctx.username = conn_ctx.user.Username = "newbie";

  SetRange({300000, 300009});
  auto c = SignIn("newbie");
  ASSERT_TRUE(c);
  accounts_->FailOn("Create", "", Error("useradd failed (exit status 4: UID 300003 is not unique)"));
  EXPECT_EQ(Dump(c->Call("create_account", Json::object())), kFailed);
  accounts_->ClearFailures();
  all_taken_ = true;
  EXPECT_EQ(Dump(c->Call("create_account", Json::object())), kFailed);
  all_taken_ = false;
  // The ids a look-up gave out are taken since: the account is not made
  // with others.
  {
    std::lock_guard l(mu_);
    served_["newbie"] = NewAccountIds{300000, 300000};
  }
  EXPECT_EQ(Dump(c->Call("create_account", Json::object())), kFailed);
  EXPECT_FALSE(*accounts_->IsExists("newbie"));
  EXPECT_THAT(Managed(), IsEmpty());
  EXPECT_THAT(Created(), IsEmpty());

  {
    std::lock_guard l(mu_);
    served_["newbie"] = NewAccountIds{300005, 300006};
  }
  EXPECT_EQ(Dump(c->Call("create_account", Json::object())), R"({"success":true,"data":{"created":true}})");
  // Those a look-up gave out, not the range's first free ones.
  const user::platform::AccountTable after = accounts_->Table();
  const user::platform::LocalAccount* made = Account(after, "newbie");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->uid, 300005u);
  EXPECT_EQ(made->extra["gid"], 300006);
}

}  // namespace
}  // namespace orvexa::ipc::handler
