#include "lib/service/service.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/crypto/keys.h"
#include "lib/db/testing/db_test_support.h"
#include "lib/db/stores.h"
#include "lib/logger/logger.h"
#include "lib/system/testing/fake_machine.h"
#include "lib/user/testing/machine_account_ids.h"
#include "lib/utils/base64.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/conversation.h"
#include "tools/tls_server/pki.h"
#include "tools/tls_server/test_server.h"

namespace orvexa::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The usage steps are percentages of the last usage, not of the drive. 100'900'000'000 is 0.9%
// above 100'000'000'000, though only 0.18% of the 500'000'000'000 total, and needs no report; 1.1%
// in either direction does.
TEST(StatusChange, NeedUpdateDeviceStatus) {
  protocol::SystemStatus base{1700000000, 500'000'000'000, 100'000'000'000, false, "10.0.0.2"};
  struct Case {
    const char* what;
    std::function<void(protocol::SystemStatus&)> change;
    bool want;
  } cases[] = {
      {"nothing", [](auto&) {}, false},
      {"boot time", [](auto& s) { s.Uptime += 1; }, true},
      {"drive size", [](auto& s) { s.StorageTotal += 1; }, true},
      {"usage +0.9%", [](auto& s) { s.StorageUsage = 100'900'000'000; }, false},
      {"usage +1.1%", [](auto& s) { s.StorageUsage = 101'100'000'000; }, true},
      {"usage -1.1%", [](auto& s) { s.StorageUsage = 98'900'000'000; }, true},
      {"encryption", [](auto& s) { s.DiskEncrypted = true; }, true},
      {"address", [](auto& s) { s.PrimaryIP = "10.0.0.3"; }, true},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy of the base record, so exactly one field differs in every
    // comparison.
    protocol::SystemStatus curr = base;
    c.change(curr);
    EXPECT_EQ(needUpdateDeviceStatus(base, curr), c.want) << c.what;
  }
  // The first report of a process compares with the zero record.
  EXPECT_TRUE(needUpdateDeviceStatus(protocol::SystemStatus{}, protocol::SystemStatus{1, 0, 0, false, ""}));
}

// Three failures give 2^3 - 1 = 7 steps; four would give 15 and are cut to 10.
TEST(Backoff, GrowsToTenSteps) {
  std::vector<std::int64_t> got;
  for (int i = 0; i < 8; ++i) got.push_back(BackoffSteps(i));
  EXPECT_THAT(got, ElementsAre(0, 1, 3, 7, 10, 10, 10, 10));
  // 2^100 does not fit into 64 bits, so this checks that a long outage still ends at the cap.
  EXPECT_EQ(BackoffSteps(100), 10);
}

TEST(Routes, FinalTablesFollowTheStatus) {
  // The handler behind "user" in the dummy table marks a channel without a real handler. typeid on
  // the dereferenced handler yields its dynamic type, so the tables can be compared without
  // sending a message.
  auto dummy_type = typeid(*getDummyRouteMap().Route("user")).name();
  // A channel that is absent and a channel on the dummy handler both count as not routed.
  auto routed = [&](const websocket::MessageRoute& r, const char* ch) {
    auto h = r.Route(ch);
    return h != nullptr && typeid(*h).name() != std::string(dummy_type);
  };
  // Nine is the sum of the three channel lists below: 3, 4 and 2.
  EXPECT_EQ(getDummyRouteMap().Size(), 9u);
  auto staged = FinalRouteMap("staged");
  ASSERT_TRUE(staged);
  auto approved = FinalRouteMap("approved");
  ASSERT_TRUE(approved);
  for (const char* ch : {"notifyDevice", "error", "deviceUpgrade"}) {
    EXPECT_TRUE(routed(*staged, ch)) << ch;
    EXPECT_TRUE(routed(*approved, ch)) << ch;
  }
  // A staged device does not yet handle users, groups or commands; approval is what adds these
  // four.
  for (const char* ch : {"user", "userChangedEvent", "groupChangedEvent", "command"}) {
    EXPECT_FALSE(routed(*staged, ch)) << ch;
    EXPECT_TRUE(routed(*approved, ch)) << ch;
  }
  // These two belong to the start-up exchange, so neither final table gives them a real handler.
  for (const char* ch : {"deviceStatus", "deviceMetaKey"}) {
    EXPECT_FALSE(routed(*staged, ch)) << ch;
    EXPECT_FALSE(routed(*approved, ch)) << ch;
  }
  // The status is matched exactly, including upper and lower case.
  EXPECT_FALSE(FinalRouteMap("init"));
  EXPECT_FALSE(FinalRouteMap("Approved"));
}

// --- The connection loop against an in-process directory ---

// One connection to the in-process directory: what the agent writes goes to
// the directory's responder, which may answer on the same connection.
class FakeDirectory;

// Push feeds the queue, ReadMessage takes from its front, and Close wakes a blocked reader. The
// directory is held as a raw pointer and must outlive the loop; LoopTest ensures that by joining
// the loop in TearDown, before its members are destroyed.
class MemoryConnection final : public websocket::ConnectionInterface {
 public:
  explicit MemoryConnection(FakeDirectory* dir) : dir_(dir) {}
  // Blocks until there is a message or the connection is closed. The queue is looked at first, so
  // messages pushed before a close are still delivered and the error comes only once it is empty.
  Result<websocket::ReadResult> ReadMessage() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !incoming_.empty(); });
    if (!incoming_.empty()) {
      websocket::ReadResult r{websocket::TextMessage, incoming_.front()};
      incoming_.pop_front();
      return r;
    }
    return Fail(websocket::ErrConnectionClosed);
  }
  // Defined below FakeDirectory, because it calls into that class and needs its full definition.
  Result<void> WriteMessage(int type, std::string_view data) override;
  Result<void> Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }
  void Push(std::string text) {
    std::lock_guard l(mu_);
    incoming_.push_back(std::move(text));
    cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  FakeDirectory* dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> incoming_;
  bool closed_ = false;
};

class FakeDirectory {
 public:
  // What the directory answers; empty answers nothing.
  std::string device_status_word = "approved";
  // A plain field that the loop's thread reads, so it has to be set before StartLoop.
  bool answer_master_key = true;
  std::string sealed_master_key;  // base64, under the device key
  // The number of attempts still to be refused; Connect counts it down.
  std::atomic<int> failing_connects{0};

  // Refused attempts are counted as well, so Connects() tells how often the loop tried, not how
  // many connections it got. A refusal leaves the current connection in place.
  Result<std::shared_ptr<websocket::ConnectionInterface>> Connect() {
    std::lock_guard l(mu_);
    ++connects_;
    if (failing_connects > 0) {
      --failing_connects;
      return Fail("dial tcp: connection refused");
    }
    current_ = std::make_shared<MemoryConnection>(this);
    return std::static_pointer_cast<websocket::ConnectionInterface>(current_);
  }

  // Runs on the agent's writing thread, inside WriteMessage. The request is recorded before it is
  // answered, so a test waiting for it is not behind the agent's reaction to the answer.
  void OnMessage(MemoryConnection& conn, const protocol::Message& m) {
    {
      std::lock_guard l(mu_);
      received_.push_back(m);
      cv_.notify_all();
    }
    if (m.Channel == "deviceMetaKey" && answer_master_key) {
      // The raw string stops right before the value and the last piece closes the quote and both
      // objects. Base64 has no character that JSON would need escaped.
      conn.Push(R"({"channel":"deviceMetaKey","data":{"key":")" + sealed_master_key + "\"}}");
    } else if (m.Channel == "deviceStatus" && !device_status_word.empty()) {
      conn.Push(R"({"channel":"deviceStatus","data":{"status":")" + device_status_word + "\"}}");
    }
  }

  std::vector<std::string> Channels() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& m : received_) out.push_back(m.Channel);
    return out;
  }
  // Goes through Channels, which takes the mutex; it must not be called with mu_ held, since
  // std::mutex is not recursive.
  int Count(const std::string& channel) {
    auto ch = Channels();
    return static_cast<int>(std::count(ch.begin(), ch.end(), channel));
  }
  // Counts from the start of the test, not from the call. WaitFor("deviceStatus", 2) therefore
  // means the second request ever, and returns at once if that has already arrived.
  bool WaitFor(const std::string& channel, int count, Duration timeout = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      int n = 0;
      for (auto& m : received_) n += m.Channel == channel;
      return n >= count;
    });
  }
  int Connects() {
    std::lock_guard l(mu_);
    return connects_;
  }
  std::shared_ptr<MemoryConnection> Current() {
    std::lock_guard l(mu_);
    return current_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<protocol::Message> received_;
  std::shared_ptr<MemoryConnection> current_;
  int connects_ = 0;
};

// The lock is released before OnMessage, because the answer comes back through Push on the same
// thread and takes the same mutex. Text that does not parse is dropped and still counts as
// written.
Result<void> MemoryConnection::WriteMessage(int type, std::string_view data) {
  {
    std::lock_guard l(mu_);
    if (closed_) return Fail(websocket::ErrConnectionClosed);
  }
  if (auto m = protocol::Unmarshal<protocol::Message>(data)) dir_->OnMessage(*this, *m);
  return Ok();
}

// Collects one logger's lines in a file of the test.
class LogFile {
 public:
  // Only the service core's own loggers are redirected, so lines of other components cannot
  // satisfy a search.
  LogFile() {
    for (logger::CLogger* l : logger::Loggers()) {
      if (l->Component() == "lib_service") l->SetWriter(logger::WriterFor(dir_ / "service.log"));
    }
  }
  // The writer is taken away here because dir_, which holds its file, is destroyed right after
  // this body.
  ~LogFile() {
    for (logger::CLogger* l : logger::Loggers()) {
      if (l->Component() == "lib_service") l->SetWriter(nullptr);
    }
  }
  std::string Text() const {
    std::ifstream in(dir_ / "service.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The search text is 11 characters long, so the position moves to the start of the duration:
  // msg="sleep 3s" yields 3s, up to the closing quote. The log writes one step as one second
  // whatever backoff_unit is, which is why runs with 10 ms steps expect values such as 10s.
  std::vector<std::string> Sleeps() const {
    std::vector<std::string> out;
    std::string text = Text();
    std::size_t at = 0;
    while ((at = text.find("msg=\"sleep ", at)) != std::string::npos) {
      at += 11;
      out.push_back(text.substr(at, text.find('"', at) - at));
    }
    return out;
  }
  // Reads the whole file again every 5 ms, so a line written before the call matches too. A test
  // that needs a later occurrence has to look for a different text.
  bool WaitFor(const std::string& needle, Duration timeout = 10s) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  testing::TempDir dir_;
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetConfigCache();
    utils::ResetDeviceStatusForTest();
    utils::GlobalWatcher().Clear();
    crypto::ResetMasterKeyForTest();
    db::ResetStoresForTest();
    ResetForTest();

    machine_.Standard();
    Settings& s = GetSettings();
    s.inventory = std::make_shared<system::Manager>(machine_.Records());
    s.timing.backoff_unit = 10ms;
    s.timing.exchange_wait = 2s;
    s.connect = [this](const std::string&, const std::string&, const std::string&,
                       const std::string&) { return directory_.Connect(); };

    ASSERT_TRUE(utils::SetConfig("tenant", "acme"));
    ASSERT_TRUE(utils::SetConfig("domain", "directory.test"));
    // The device key as a file, and a signing key sealed under it.
    std::string k2(16, '\x11');
    ASSERT_TRUE(utils::WriteFile(sandbox_.File("k2"), k2));
    ASSERT_TRUE(crypto::SetPrivateKey("c2lnbmluZy1rZXk="));
    std::string master(32, '\x22');
    auto sealed = crypto::Encrypt(master, k2);
    ASSERT_TRUE(sealed);
    directory_.sealed_master_key = utils::Base64Encode(*sealed);
    // The service account with its file-encryption certificate, as the
    // installation leaves them.
    std::filesystem::create_directories(sandbox_.ProgramData() + "/TrustedPeople");
    ASSERT_TRUE(utils::WriteFile(sandbox_.ProgramData() + "/TrustedPeople/vantorixaccount.pem",
                                 db::testing::MakeFileEncryptionCert("vantorixaccount")));
    ASSERT_TRUE(utils::WriteFile(sandbox_.ProgramData() + "/local-accounts.json", R"({
      "accounts": [
        {"name": "Administrator", "full_name": "", "enabled": false, "uid": 500, "groups": ["Administrators"]},
        {"name": "vantorixaccount", "full_name": "", "enabled": true, "uid": 990, "groups": ["Users"]},
        {"name": "alice", "full_name": "Alice Doe", "enabled": true, "uid": 1001, "groups": ["Users"]}
      ],
      "groups": {},
      "sessions": []
    })"));
    // The random key store with its master-encrypted row.
    std::filesystem::create_directories(sandbox_.File("data"));
    ASSERT_TRUE(db::RandomDb().Init());
    auto random_sealed = crypto::Encrypt(std::string(32, '\x33'), master);
    ASSERT_TRUE(random_sealed);
    InsertRandomRow(*random_sealed);
  }

  // The loop is joined first, because it uses the settings, keys and stores that are reset next.
  // Replacing the settings also drops the connect function, which refers to this fixture.
  void TearDown() override {
    Stop();
    GetSettings() = Settings{};
    utils::GlobalWatcher().Clear();
    crypto::ResetMasterKeyForTest();
    db::ResetStoresForTest();
  }

  void InsertRandomRow(const std::string& value) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(sandbox_.File("random.db").c_str(), &handle), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(handle, "INSERT INTO random (userid, value, type, algo) VALUES (?,?,1,'aes-gcm')",
                                 -1, &stmt, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(handle);
    sqlite3_bind_text(stmt, 1, "", -1, SQLITE_TRANSIENT);
    // Bound as a blob with an explicit length, since sealed data may contain zero bytes that would
    // end a C string.
    sqlite3_bind_blob(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(handle);
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
  }

  void SetStatus(const std::string& word) {
    ASSERT_TRUE(utils::SetDeviceStatus(word));
  }

  // Runs the connection loop alone, without program::run and the other two workers. Its context
  // comes from AbortCtx, so ResetForTest must have dropped the cancelled one of the previous case.
  void StartLoop() {
    thread_ = std::thread([] { startWebsocketThreads(); });
  }
  // May be called twice: some tests stop the loop themselves and TearDown does it again, where the
  // joinable check skips the second join.
  void Stop() {
    AbortCtx().Cancel();
    if (thread_.joinable()) thread_.join();
  }

  testing::DataFolderSandbox sandbox_;
  user::MachineAccountIds account_ids_;
  system::testing::FakeMachine machine_;
  FakeDirectory directory_;
  LogFile log_;
  std::thread thread_;
};

// A delay is logged before every attempt, the first included, so six refusals give seven entries
// for failure counts 0 to 6. They add up to 41 steps, or 410 ms here.
TEST_F(LoopTest, BackoffAfterFailedAttempts) {
  SetStatus("init");
  directory_.failing_connects = 6;
  StartLoop();
  ASSERT_TRUE(log_.WaitFor("connect to server 'directory.test' success", 20s));
  std::vector<std::string> sleeps = log_.Sleeps();
  ASSERT_GE(sleeps.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(sleeps.begin(), sleeps.begin() + 7),
              ElementsAre("0s", "1s", "3s", "7s", "10s", "10s", "10s"));
  EXPECT_THAT(log_.Text(), HasSubstr("create connection failed: dial tcp: connection refused"));
}

TEST_F(LoopTest, ExchangeThenReconnectWithoutMasterKeyRequest) {
  SetStatus("init");
  StartLoop();
  ASSERT_TRUE(directory_.WaitFor("user", 1)) << log_.Text();
  // The "user" request can reach the directory before the flag is up, so the test polls for at
  // most 200 times 10 ms, two seconds.
  for (int i = 0; i < 200 && !utils::GlobalWatcher().Get(utils::WebsocketConnected); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(utils::GlobalWatcher().Get(utils::WebsocketConnected));
  EXPECT_TRUE(utils::GlobalWatcher().Get(utils::VerifierDbReady));
  EXPECT_EQ(utils::GetDeviceStatus(), "approved");
  auto first = directory_.Channels();
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(directory_.Count("deviceMetaKey"), 1);
  EXPECT_TRUE(directory_.WaitFor("systemInfo", 1));
  EXPECT_TRUE(directory_.WaitFor("systemStatus", 1));

  // The server drops the connection: the loop reconnects at once and asks
  // only for the status.
  (void)directory_.Current()->Close();  // the reconnect below is what is checked
  // Counts cover both connections: two status requests mean one on each, while the single master
  // key request shows that the key was kept across the reconnect.
  ASSERT_TRUE(directory_.WaitFor("deviceStatus", 2)) << log_.Text();
  EXPECT_EQ(directory_.Count("deviceMetaKey"), 1);
  EXPECT_EQ(directory_.Connects(), 2);
  // systemInfo goes out on each connection. systemStatus is first compared with the last one sent
  // and held back when nothing changed.
  ASSERT_TRUE(directory_.WaitFor("systemInfo", 2));
  EXPECT_EQ(directory_.Count("systemStatus"), 1) << "nothing changed: no new status";
  std::vector<std::string> sleeps = log_.Sleeps();
  // A connection that had completed its exchange leaves no failure count behind, so the reconnect
  // starts at zero steps again.
  EXPECT_THAT(sleeps, ElementsAre("0s", "0s"));
}

TEST_F(LoopTest, ExchangeTimesOutWithoutMasterKey) {
  SetStatus("init");
  directory_.answer_master_key = false;
  GetSettings().timing.exchange_wait = 200ms;
  StartLoop();
  ASSERT_TRUE(log_.WaitFor("getInitInfo failed: master key is not ready in time"));
  // An exchange that times out counts as a failure although the connection itself was opened, so
  // the next delay is one step.
  ASSERT_TRUE(log_.WaitFor("sleep 1s"));
  EXPECT_GE(directory_.Connects(), 1);
  EXPECT_FALSE(utils::GlobalWatcher().Get(utils::MasterKeyReady));
}

// The server's word "console-removed" is stored as "removed", and the loop ends instead of
// reconnecting.
TEST_F(LoopTest, ConsoleRemovedEndsTheLoop) {
  SetStatus("approved");
  directory_.device_status_word = "console-removed";
  StartLoop();
  ASSERT_TRUE(log_.WaitFor("deviceStatus go into removed, break"));
  EXPECT_EQ(utils::GetDeviceStatus(), "removed");
  // 100 ms is ten back-off steps, enough for an unwanted second attempt to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(directory_.Connects(), 1);
}

// In this state the exchange is left out: neither the master key nor the status is requested, and
// the two reports go out in a fixed order.
TEST_F(LoopTest, RebootNeededReportsOnceAndStops) {
  SetStatus("reboot_needed");
  StartLoop();
  ASSERT_TRUE(directory_.WaitFor("systemInfo", 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(directory_.Channels(), ElementsAre("systemStatus", "systemInfo"));
  EXPECT_EQ(directory_.Connects(), 1);
  EXPECT_FALSE(directory_.Current()->Closed()) << "left open until the service stops";
  // Stopped here rather than in TearDown so the close can be observed. The directory still holds
  // the connection, which keeps it readable afterwards.
  Stop();
  EXPECT_TRUE(directory_.Current()->Closed());
}

TEST_F(LoopTest, StopDuringADelayEndsAtOnce) {
  SetStatus("init");
  directory_.failing_connects = 100;
  // With a full second per step, the loop is still inside its delay when Stop is called. Ending
  // within 500 ms proves that cancelling interrupts the delay.
  GetSettings().timing.backoff_unit = 1s;
  StartLoop();
  ASSERT_TRUE(log_.WaitFor("sleep 1s"));
  auto start = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_THAT(log_.Text(), HasSubstr("[websocketThreads] stopped"));
}

TEST_F(LoopTest, DisconnectedMockHoldsTheLoop) {
  SetStatus("init");
  utils::GlobalWatcher().Set(utils::DisconnectedMock);
  StartLoop();
  ASSERT_TRUE(log_.WaitFor("DisconnectedMock set, don't connect"));
  // The paused loop looks at the flag about every 10 ms, so several rounds pass without an
  // attempt.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(directory_.Connects(), 0);
  // Clearing the flag is enough; the running loop goes on to connect without a restart.
  utils::GlobalWatcher().Unset(utils::DisconnectedMock);
  ASSERT_TRUE(directory_.WaitFor("deviceStatus", 1));
}

// A report period too long to wait for is no usable value: the reporter
// waits the default period instead of gathering the status without pause.
class ReportPeriodTest : public LoopTest {
 protected:
  // The first report must arrive before the pause begins, so that the 300 ms fall into the
  // reporter's waiting time. A reporter that did not wait would read the file system far more than
  // twice.
  void ExpectTheReporterWaits(const char* period) {
    SetStatus("init");
    ASSERT_TRUE(utils::SetConfig(utils::kConfigReportStatusPeriod, period));
    StartLoop();
    ASSERT_TRUE(log_.WaitFor("Report system status start")) << log_.Text();
    ASSERT_TRUE(directory_.WaitFor("systemStatus", 1));
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(machine_.os->StatFsCalls(), 2u) << "the status is gathered once per period";
  }
};

// In nanoseconds this is 9223372037000000000, above the signed 64-bit maximum of
// 9223372036854775807, so the period itself cannot be represented.
TEST_F(ReportPeriodTest, DurationOverflows) { ExpectTheReporterWaits("9223372037"); }
// One second less still fits, with about 0.85 s to spare, but adding it to the current time goes
// past the maximum.
TEST_F(ReportPeriodTest, DeadlineOverflows) { ExpectTheReporterWaits("9223372036"); }

// --- The same loop over a real TLS websocket ---

const websocket::testing::RsaTestKey& DeviceSigningKey() {
  // Generated once per process, as making an RSA key is slow. The device signs with it and the
  // directory verifies with its public half, so both must see the same one.
  static const websocket::testing::RsaTestKey key = websocket::testing::MakeRsaKey();
  return key;
}

// A directory on 127.0.0.1: admits only upgrades signed with the device's
// key, answers the start-up exchange and records what the agent sends.
class TlsDirectory {
 public:
  explicit TlsDirectory(const websocket::testing::TestCA& ca) {
    auto issued = ca.IssueServer({"localhost"}, {"127.0.0.1"});
    websocket::testing::ServerOptions o;
    o.cert_pem = issued.cert_pem;
    o.key_pem = issued.key_pem;
    o.check = [this](const websocket::testing::HandshakeRequest& r) {
      // Refusals are used up before the signature is looked at and create no session, so
      // Session(0) is the first admitted connection.
      if (refusals_ > 0) {
        --refusals_;
        return 503;
      }
      // The signed text is the method, the path without its query, and two spaces: the target /a?b
      // gives "GET /a" followed by two spaces. Without a question mark find returns npos and the
      // whole target is used.
      std::string sign = "GET " + r.target.substr(0, r.target.find('?')) + "  ";
      bool ok = websocket::testing::VerifyRsaSha256(DeviceSigningKey().public_pem, sign,
                                                    r.Header(websocket::kSignatureHeader));
      // 101 is the HTTP status that accepts a websocket upgrade; a signature that does not match
      // gets 401.
      return ok ? 101 : 401;
    };
    server_ = std::make_unique<websocket::testing::TestServer>(std::move(o));
    // Started last, because the thread uses the server and the members guarded by mu_.
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters: the accept thread is the only one that adds to serving_, so it has to end
  // before that list is walked. The threads notice stop_ within their 50 ms waits.
  ~TlsDirectory() {
    stop_ = true;
    accept_.join();
    for (auto& t : serving_) t.join();
  }

  std::string Domain() const { return server_->Domain(); }
  std::atomic<int> refusals_{0};
  std::atomic<bool> answer_master_key{true};
  std::atomic<bool> answer_status{true};
  std::string device_status_word = "approved";  // set before the loop starts
  std::string sealed_master_key;

  // The sessions accepted so far, oldest first.
  std::shared_ptr<websocket::testing::ServerSession> Session(std::size_t i, Duration timeout = 10s) {
    // Returns null when session i does not appear in time. Tests also use that with a short
    // time-out to show that no further connection was made.
    std::unique_lock l(mu_);
    cv_.wait_for(l, timeout, [&] { return sessions_.size() > i; });
    return sessions_.size() > i ? sessions_[i] : nullptr;
  }
  // The channels received on session `i`, in order.
  std::vector<std::string> Channels(std::size_t i) {
    std::lock_guard l(mu_);
    // A session that does not exist yet reads as an empty list, so Count gives 0 for it.
    return i < received_.size() ? received_[i] : std::vector<std::string>{};
  }
  int Count(std::size_t i, const std::string& channel) {
    auto ch = Channels(i);
    return static_cast<int>(std::count(ch.begin(), ch.end(), channel));
  }
  bool WaitFor(std::size_t i, const std::string& channel, Duration timeout = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      return i < received_.size() &&
             std::find(received_[i].begin(), received_[i].end(), channel) != received_[i].end();
    });
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      auto session = server_->WaitSession(50ms);
      if (!session) continue;
      std::size_t index;
      {
        // Both lists grow under one lock, so the same index always names a session and its
        // channels. serving_ needs no lock: it belongs to this thread until the destructor has
        // joined it.
        std::lock_guard l(mu_);
        index = sessions_.size();
        sessions_.push_back(session);
        received_.emplace_back();
        cv_.notify_all();
      }
      serving_.emplace_back([this, session, index] { Serve(*session, index); });
    }
  }
  void Serve(websocket::testing::ServerSession& session, std::size_t index) {
    while (!stop_) {
      std::optional<std::string> text = session.Receive(50ms);
      if (!text) {
        // No text can mean a quiet connection or a closed one; the zero wait tells them apart
        // without delaying the loop.
        if (session.WaitClosed(0ms)) return;
        continue;
      }
      auto m = protocol::Unmarshal<protocol::Message>(*text);
      if (!m) continue;
      {
        // The lock is needed although each thread writes only its own entry, because the accept
        // thread may move the outer list when it grows.
        std::lock_guard l(mu_);
        received_[index].push_back(m->Channel);
        cv_.notify_all();
      }
      // The flag is read for every request, so a test can switch the answers on and off while the
      // loop runs.
      if (m->Channel == "deviceMetaKey" && answer_master_key) {
        session.SendText(R"({"channel":"deviceMetaKey","data":{"key":")" + sealed_master_key + "\"}}");
      } else if (m->Channel == "deviceStatus" && answer_status) {
        session.SendText(R"({"channel":"deviceStatus","data":{"status":")" + device_status_word + "\"}}");
      }
    }
  }

  std::unique_ptr<websocket::testing::TestServer> server_;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<websocket::testing::ServerSession>> sessions_;
  std::vector<std::vector<std::string>> received_;
};

// One CA for the whole process, trusted through the environment. The
// environment is set once and never changed again: a connect thread that a
// stopping loop left behind may still be reading it.
const websocket::testing::TestCA& TrustedCA() {
  // The constructor of this local static runs once, on the first call, which keeps the environment
  // from being written again by later fixtures.
  struct Trusted {
    websocket::testing::TestCA ca{"directory"};
    testing::TempDir dir;
    Trusted() {
      std::string file = dir.Path() + "/ca.pem";
      // Without the file no TLS connection could be verified, so the test process ends here rather
      // than failing case by case.
      if (!websocket::testing::WriteTextFile(file, ca.CertPem())) std::abort();
      for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR"}) ::unsetenv(v);
      ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
  };
  static const Trusted trusted;
  return trusted.ca;
}

class TlsLoopTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // before building on a half-prepared device.
    if (HasFatalFailure() || IsSkipped()) return;
    // The real dialer, with a real signing key.
    GetSettings().connect = nullptr;
    // Replaces the placeholder signing key from the base fixture, whose signature the directory
    // could not verify.
    ASSERT_TRUE(crypto::SetPrivateKey(DeviceSigningKey().pkcs1_base64));
    // Sealed under the same device key file, so it opens on this device as well.
    directory_tls_.sealed_master_key = directory_.sealed_master_key;
    ASSERT_TRUE(utils::SetConfig("domain", directory_tls_.Domain()));
  }
  // Built with the fixture, so the environment is set before the loop thread starts. It is
  // destroyed after TearDown has joined the loop.
  TlsDirectory directory_tls_{TrustedCA()};
};

TEST_F(TlsLoopTest, SignedExchangeThenReconnectAfterDrop) {
  SetStatus("init");
  StartLoop();
  ASSERT_TRUE(directory_tls_.WaitFor(0, "user")) << log_.Text();
  // The exchange in its order (the status reports run alongside).
  std::vector<std::string> first;
  for (const std::string& ch : directory_tls_.Channels(0)) {
    if (ch == "deviceMetaKey" || ch == "deviceStatus" || ch == "user") first.push_back(ch);
  }
  EXPECT_THAT(first, ElementsAre("deviceMetaKey", "deviceStatus", "user"));
  EXPECT_EQ(utils::GetDeviceStatus(), "approved");
  // The drop has to wait for this flag. A connection lost during the exchange could count as a
  // failure and add a delay, and the two "0s" entries below would no longer hold.
  ASSERT_TRUE(utils::GlobalWatcher().Wait(utils::WebsocketConnected, true, nullptr, 5s));

  // The server drops the connection: a new one at once, without a second
  // master key request.
  directory_tls_.Session(0)->Close();
  ASSERT_TRUE(directory_tls_.WaitFor(1, "user")) << log_.Text();
  EXPECT_EQ(directory_tls_.Count(1, "deviceMetaKey"), 0);
  EXPECT_EQ(directory_tls_.Count(1, "deviceStatus"), 1);
  EXPECT_THAT(log_.Sleeps(), ElementsAre("0s", "0s"));
  EXPECT_FALSE(directory_tls_.Session(2, 100ms)) << "one connection at a time";
}

TEST_F(TlsLoopTest, RefusedUpgradesBackOff) {
  SetStatus("init");
  directory_tls_.refusals_ = 4;
  StartLoop();
  ASSERT_TRUE(directory_tls_.WaitFor(0, "deviceStatus", 20s)) << log_.Text();
  // A refused upgrade counts like a failed connect: four refusals lead to failure counts 0 to 4,
  // and the fifth attempt is admitted after 21 steps in all.
  EXPECT_THAT(log_.Sleeps(), ElementsAre("0s", "1s", "3s", "7s", "10s"));
  EXPECT_THAT(log_.Text(), HasSubstr("create connection failed: websocket: bad handshake (HTTP status 503)"));
}

TEST_F(TlsLoopTest, SilentServerTimesOutTheExchangeAndIsLeft) {
  SetStatus("init");
  directory_tls_.answer_master_key = false;
  GetSettings().timing.exchange_wait = 200ms;
  StartLoop();
  ASSERT_TRUE(log_.WaitFor("getInitInfo failed: master key is not ready in time")) << log_.Text();
  // Sessions are kept after they end, so the one the agent gave up on can still be examined here.
  auto first = directory_tls_.Session(0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->WaitClosed(5s)) << "the agent closes the connection it gave up on";
  ASSERT_TRUE(directory_tls_.Session(1)) << "and tries again after one step";
  EXPECT_THAT(log_.Text(), HasSubstr("sleep 1s"));

  // A status that never comes times out the same way.
  directory_tls_.answer_status = false;
  // Status answers are switched off before master key answers come back on. In the other order an
  // attempt in between could get both and settle, and the expected time-out would not happen.
  directory_tls_.answer_master_key = true;
  ASSERT_TRUE(log_.WaitFor("getInitInfo failed: device status is not ready in time")) << log_.Text();

  // Answered again, the loop settles on a connection (and no attempt is
  // in flight when the test stops it).
  directory_tls_.answer_status = true;
  ASSERT_TRUE(utils::GlobalWatcher().Wait(utils::WebsocketConnected, true, nullptr, 10s)) << log_.Text();
}

TEST_F(TlsLoopTest, ConsoleRemovedEndsTheLoop) {
  SetStatus("approved");
  directory_tls_.device_status_word = "console-removed";
  StartLoop();
  ASSERT_TRUE(log_.WaitFor("deviceStatus go into removed, break")) << log_.Text();
  EXPECT_EQ(utils::GetDeviceStatus(), "removed");
  // 200 ms is twenty back-off steps, so a further attempt would have arrived by then.
  EXPECT_FALSE(directory_tls_.Session(1, 200ms)) << "no further connection";
}

TEST_F(TlsLoopTest, RebootNeededReportsOverTheWire) {
  SetStatus("reboot_needed");
  StartLoop();
  ASSERT_TRUE(directory_tls_.WaitFor(0, "systemInfo")) << log_.Text();
  EXPECT_THAT(directory_tls_.Channels(0), ElementsAre("systemStatus", "systemInfo"));
  auto session = directory_tls_.Session(0);
  EXPECT_FALSE(session->WaitClosed(100ms)) << "left open until the service stops";
  // Checked again after the 100 ms wait, which shows that the open connection stays silent.
  EXPECT_THAT(directory_tls_.Channels(0), ElementsAre("systemStatus", "systemInfo")) << "nothing more";
  Stop();
  // Seen from the server's side, stopping the loop is what closes the connection.
  EXPECT_TRUE(session->WaitClosed(5s));
}

}  // namespace
}  // namespace orvexa::service
