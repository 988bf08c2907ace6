#include "lib/ipc/handler/handlers.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/crypto/keys.h"

namespace orvexa::ipc::handler {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRandomKey = "0123456789abcdef0123456789ABCDEF";  // 32 bytes

// The master key holder filled for the test, emptied afterwards.
class MasterKeyFixture {
 public:
  // The holder is shared by the whole process, so it is set under its lock, and the destructor
  // empties it so that later tests do not find this key.
  MasterKeyFixture() {
    std::string key(32, 'M');
    std::lock_guard l(crypto::MasterKeyLock());
    EXPECT_TRUE(crypto::MasterProtector().Set(key));
  }
  ~MasterKeyFixture() { crypto::ResetMasterKeyForTest(); }
  // Encrypts under the same 32 bytes of 'M' that the constructor installs, which is what lets
  // MasterDecrypt open the result.
  static std::string Seal(std::string_view plain) { return *crypto::Encrypt(plain, std::string(32, 'M')); }
};

std::string Dump(const Response& r) { return r.ToJson().dump(); }

// stored_ plays the database row: it holds the random key sealed under the master key, and
// resetting it imitates a missing row. loads_ counts every load, failed ones included, because it
// is raised before the row is looked at.
class GetRandomKeyTest : public ::testing::Test {
 protected:
  Deps MakeDeps() {
    Deps d;
    d.random_key_by_master = [this]() -> Result<std::string> {
      ++loads_;
      if (!stored_) return Fail("failed to find key, sql 'x' (sql: no rows in result set)");
      return *stored_;
    };
    d.master_decrypt = [](std::string_view sealed) { return crypto::MasterDecrypt(sealed); };
    return d;
  }
  MasterKeyFixture master_;
  std::optional<std::string> stored_ = MasterKeyFixture::Seal(kRandomKey);
  std::atomic<int> loads_{0};
};

TEST_F(GetRandomKeyTest, OverlappingRequestsShareOneLoadAndTheLastAnswerWipesIt) {
  GetRandomKeyHandler h(MakeDeps());
  // The 32 key bytes are ten groups of three plus two left over, so the base64 text has 44
  // characters and ends in one '='.
  const std::string want =
      std::string(R"({"success":true,"data":{"key":")") + "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNERUY=" + "\"}}";

  // Neither answer has been passed to AfterHandle yet, so the two requests overlap: the second is
  // served from the key already held and the count reaches 2.
  Response first = h.Handle(R"({"username":"alice"})");
  Response second = h.Handle(R"({"username":"bob"})");
  EXPECT_EQ(Dump(first), want);
  EXPECT_EQ(Dump(second), want);
  EXPECT_EQ(loads_.load(), 1);
  EXPECT_EQ(h.RefCount(), 2u);

  // Each Handle is paired with one AfterHandle. The first takes the count from 2 to 1 and the key
  // stays; the second takes it to 0 and the key goes.
  h.AfterHandle(first);
  EXPECT_TRUE(h.HoldsKey());
  h.AfterHandle(second);
  EXPECT_FALSE(h.HoldsKey());
  EXPECT_EQ(h.RefCount(), 0u);

  // A body of JSON null is accepted as a request. The key was wiped above, so this one has to load
  // it again.
  Response third = h.Handle("null");
  EXPECT_EQ(Dump(third), want);
  EXPECT_EQ(loads_.load(), 2);
  h.AfterHandle(third);
  EXPECT_FALSE(h.HoldsKey());
}

TEST_F(GetRandomKeyTest, BadRequestStillCountsAndTheNextRequestStillWipes) {
  GetRandomKeyHandler h(MakeDeps());
  // An array, a string, a field of the wrong type, an empty body and cut-off JSON. Each is counted
  // although it is refused, so AfterHandle is due for refused requests too.
  for (const char* bad : {"[1]", "\"alice\"", R"({"username":5})", "", "{"}) {
    Response r = h.Handle(bad);
    EXPECT_EQ(Dump(r), R"({"success":false,"data":{"code":2,"reason":"request error"}})") << bad;
    EXPECT_EQ(h.RefCount(), 1u);
    h.AfterHandle(r);
    EXPECT_EQ(h.RefCount(), 0u);
  }
  // Refused requests never reached the store.
  EXPECT_EQ(loads_.load(), 0);
  Response ok = h.Handle(R"({"username":"alice"})");
  EXPECT_TRUE(ok.success);
  EXPECT_TRUE(h.HoldsKey());
  h.AfterHandle(ok);
  EXPECT_FALSE(h.HoldsKey());
}

TEST_F(GetRandomKeyTest, MissingKeyOrMasterKeyIsADbAccessError) {
  GetRandomKeyHandler h(MakeDeps());
  stored_.reset();
  Response r = h.Handle(R"({"username":"alice"})");
  EXPECT_EQ(Dump(r), R"({"success":false,"data":{"code":1,"reason":"db access error"}})");
  EXPECT_FALSE(h.HoldsKey());
  h.AfterHandle(r);

  // Now the row is back but the master key is gone, so the load succeeds and decryption fails. The
  // client gets the same answer in both cases.
  stored_ = MasterKeyFixture::Seal(kRandomKey);
  crypto::ResetMasterKeyForTest();
  r = h.Handle(R"({"username":"alice"})");
  EXPECT_EQ(Dump(r), R"({"success":false,"data":{"code":1,"reason":"db access error"}})");
  h.AfterHandle(r);
  EXPECT_EQ(h.RefCount(), 0u);
}

TEST(CheckLoginTest, LogsTheProcessAndArmsTheLogReport) {
  Deps d;
  int fired = 0;
  d.notify_error_fired = [&] { ++fired; };
  CheckLoginHandler h(d);
  EXPECT_EQ(Dump(h.Handle(R"({"process_id":4242})")), R"({"success":true,"data":{}})");
  // 2^64 - 1, the largest unsigned 64-bit value, is accepted, while -1 is refused below. The next
  // request shows that the field name matches in any case.
  EXPECT_EQ(Dump(h.Handle(R"({"process_id":18446744073709551615})")), R"({"success":true,"data":{}})");
  EXPECT_EQ(Dump(h.Handle(R"({"PROCESS_ID":7})")), R"({"success":true,"data":{}})");
  EXPECT_EQ(fired, 3);
  for (const char* bad : {R"({"process_id":"4242"})", R"({"process_id":-1})", R"({"process_id":1.5})", "", "[]"}) {
    EXPECT_EQ(Dump(h.Handle(bad)), R"({"success":false,"data":{"code":2,"reason":"request error"}})") << bad;
  }
  // Still 3: a refused request does not trigger the report.
  EXPECT_EQ(fired, 3);
}

TEST(ReadinessTest, MasterKeyAndServerConnection) {
  utils::FlagWatcher flags;
  bool master = false;
  Deps d;
  d.flags = &flags;
  d.has_master_key = [&] { return master; };
  CheckMasterKeyHandler mk(d);
  CheckWebsocketConnectedHandler ws(d);
  EXPECT_EQ(Dump(mk.Handle("")), R"({"success":true,"data":{"ready":false}})");
  EXPECT_EQ(Dump(ws.Handle("garbage")), R"({"success":true,"data":{"ready":false}})");
  master = true;
  flags.Set(utils::WebsocketConnected);
  EXPECT_EQ(Dump(mk.Handle("")), R"({"success":true,"data":{"ready":true}})");
  EXPECT_EQ(Dump(ws.Handle("")), R"({"success":true,"data":{"ready":true}})");
}

TEST(ReadinessTest, RealMasterKeyHolder) {
  // Clears the holder first, so the result does not depend on which tests ran before.
  crypto::ResetMasterKeyForTest();
  Deps d = DefaultDeps();
  CheckMasterKeyHandler mk(d);
  EXPECT_EQ(Dump(mk.Handle("")), R"({"success":true,"data":{"ready":false}})");
  MasterKeyFixture master;
  EXPECT_EQ(Dump(mk.Handle("")), R"({"success":true,"data":{"ready":true}})");
}

class SetConnectedTest : public ::testing::Test {
 protected:
  Deps MakeDeps(Duration limit) {
    Deps d;
    d.flags = &flags_;
    d.set_connected_timeout = limit;
    // The server connection loop: the closed connection goes down a little later.
    d.close_server_connection = [this] {
      ++closes_;
      closers_.emplace_back([this] {
        std::this_thread::sleep_for(50ms);
        flags_.Unset(utils::WebsocketConnected);
      });
    };
    return d;
  }
  void TearDown() override {
    for (auto& t : closers_) t.join();
  }
  utils::FlagWatcher flags_;
  std::atomic<int> closes_{0};
  std::vector<std::thread> closers_;
  Context stop_ = Context::Background();
};

TEST_F(SetConnectedTest, CutAndRestoreTheServerConnection) {
  SetConnectedHandler h(MakeDeps(5s), stop_);
  flags_.Set(utils::WebsocketConnected);

  EXPECT_EQ(Dump(h.Handle(R"({"connected":false})")), R"({"success":true,"data":{}})");
  EXPECT_EQ(closes_.load(), 1);
  EXPECT_TRUE(flags_.Get(utils::DisconnectedMock));
  EXPECT_FALSE(flags_.Get(utils::WebsocketConnected));

  // Must be started before the request, because Handle blocks until the connected flag is up. The
  // helper waits for the handler to clear DisconnectedMock, then raises that flag 30 ms later.
  auto reconnect = std::async(std::launch::async, [this] {
    // The loop connects again once the mock flag is gone.
    flags_.Wait(utils::DisconnectedMock, false, nullptr, 5s);
    std::this_thread::sleep_for(30ms);
    flags_.Set(utils::WebsocketConnected);
  });
  EXPECT_EQ(Dump(h.Handle(R"({"connected":true})")), R"({"success":true,"data":{}})");
  EXPECT_FALSE(flags_.Get(utils::DisconnectedMock));
  reconnect.get();
}

TEST_F(SetConnectedTest, WaitsEndAtTheLimitOrAtTheStop) {
  SetConnectedHandler h(MakeDeps(100ms), stop_);
  // Never connected: both directions give up at the limit.
  EXPECT_EQ(Dump(h.Handle(R"({"connected":true})")),
            R"({"success":false,"data":{"code":6,"reason":"set connected timeout"}})");
  EXPECT_EQ(Dump(h.Handle(R"({"connected":false})")),
            R"({"success":false,"data":{"code":6,"reason":"set connected timeout"}})");
  // The cut was given up while waiting for a connection: nothing was closed, and the mock flag is
  // not left set.
  EXPECT_FALSE(flags_.Get(utils::DisconnectedMock));
  EXPECT_EQ(closes_.load(), 0);

  // With a limit of one hour, only the cancelled context can end this wait during the test. The
  // 200 ms check proves that the handler is still waiting before the cancel, and the answer
  // carries code 1 instead of the time-out's 6.
  SetConnectedHandler patient(MakeDeps(1h), stop_);
  auto answer = std::async(std::launch::async, [&] { return Dump(patient.Handle(R"({"connected":true})")); });
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  stop_.Cancel();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), R"({"success":false,"data":{"code":1,"reason":"service stopping"}})");
}

TEST_F(SetConnectedTest, BadRequest) {
  SetConnectedHandler h(MakeDeps(100ms), stop_);
  for (const char* bad : {R"({"connected":"yes"})", "", "7"}) {
    EXPECT_EQ(Dump(h.Handle(bad)), R"({"success":false,"data":{"code":2,"reason":"request error"}})") << bad;
  }
}

TEST(AddActivityTest, RecordsTheActivityAsGiven) {
  std::vector<db::ActivityCtx> got;
  Deps d;
  d.add_activity = [&](const db::ActivityCtx& r) { got.push_back(r); };
  AddActivityHandler h(d);
  EXPECT_EQ(Dump(h.Handle(
                R"({"level":1,"log_time":1634173503123,"actor":"alice","event":"user_login_failed","display_args":["alice","PC1"]})")),
            R"({"success":true,"data":{}})");
  // A negative log_time is a moment before the epoch, and null display_args count as an empty
  // list.
  EXPECT_EQ(Dump(h.Handle(R"({"level":0,"log_time":-1500,"actor":"a","event":"e","display_args":null})")),
            R"({"success":true,"data":{}})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Level, 1);
  EXPECT_EQ(got[0].Actor, "alice");
  EXPECT_EQ(got[0].Event, "user_login_failed");
  EXPECT_THAT(got[0].DisplayArgs, ::testing::ElementsAre("alice", "PC1"));
  EXPECT_EQ(got[0].LogTime.time_since_epoch(), std::chrono::milliseconds(1634173503123));
  EXPECT_EQ(got[1].LogTime.time_since_epoch(), std::chrono::milliseconds(-1500));
  EXPECT_TRUE(got[1].DisplayArgs.empty());

  // Refusals here carry an empty "data", without the code and reason that the other handlers give.
  for (const char* bad : {R"({"display_args":"alice"})", R"({"display_args":[1]})", R"({"level":"1"})",
                          R"({"log_time":1.5})", ""}) {
    EXPECT_EQ(Dump(h.Handle(bad)), R"({"success":false,"data":{}})") << bad;
  }
  EXPECT_EQ(got.size(), 2u);
}

TEST(AddActivityTest, UsesTheProcessRecorderWhenNoneIsGiven) {
  std::vector<std::string> events;
  SetActivityRecorder([&](const db::ActivityCtx& r) { events.push_back(r.Event); });
  AddActivityHandler h(Deps{});
  EXPECT_TRUE(h.Handle(R"({"event":"user_created"})").success);
  // The recorder is process-wide and its lambda refers to the local events, so it must be cleared
  // before this test returns. The handler built earlier notices the change and still answers
  // success, though the activity is dropped.
  SetActivityRecorder(nullptr);
  EXPECT_TRUE(h.Handle(R"({"event":"lost"})").success);
  EXPECT_THAT(events, ::testing::ElementsAre("user_created"));
}

TEST(RouteTableTest, SixRoutesAndOnlyTheKeyNeedsAuthentication) {
  Router router = NewRouteTable(Context::Background());
  const std::vector<std::pair<std::string, bool>> want = {
      {"get_random_key", true},  {"check_websocket_connected", false}, {"check_master_key", false},
      {"set_connected", false},  {"check_login", false},               {"add_activity", false},
  };
  for (const auto& [name, auth] : want) {
    const Config* c = router.Route(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->NeedAuthenticated, auth) << name;
    EXPECT_NE(c->Handler, nullptr);
  }
  // The handshake's own action is not a route, and route names, unlike the JSON field above, are
  // matched with their exact case.
  EXPECT_EQ(router.Route("auth"), nullptr);
  EXPECT_EQ(router.Route("Get_Random_Key"), nullptr);
}

}  // namespace
}  // namespace orvexa::ipc::handler
