#include "tools/directory-server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/crypto/keys.h"
#include "lib/crypto/protector.h"
#include "lib/protocol/messages.h"
#include "lib/srp/password.h"
#include "lib/srp/srp.h"
#include "lib/totp/totp.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/run_program.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/websocket/connection.h"
#include "tools/tls_server/pki.h"
#include "tools/directory-server/control.h"
#include "tools/directory-server/state.h"

namespace orvexa::directory {
namespace {

using json = nlohmann::json;
using orvexa::testing::DataFolderSandbox;
using orvexa::testing::TempDir;
using websocket::ConnectionInterface;
using websocket::testing::MakeRsaKey;
using websocket::testing::RsaTestKey;
using ::testing::HasSubstr;

constexpr const char* kUuid = "4c4c4544-0042-3510-8051-b4c04f4e4d32";
constexpr const char* kTenant = "acme";

// The signing key of the enrolled device. It is made at the first call and kept for the whole
// process, so tests sharing a process pay for RSA key generation once.
const RsaTestKey& DeviceKey() {
  static const RsaTestKey key = MakeRsaKey();
  return key;
}
// A valid key pair that is not enrolled for any device, for a handshake that is well formed but
// signed by the wrong key.
const RsaTestKey& OtherKey() {
  static const RsaTestKey key = MakeRsaKey();
  return key;
}

// `server_` is declared after `dir_` and so is destroyed first: the server goes away while its
// folder still exists.
class DirectoryServerTest : public ::testing::Test {
 protected:
  // The order matters: `Enroll` needs the running server's state file path and copies
  // `device_key_` into the record, so both must be set before it is called. The ports stay 0,
  // which lets the system choose free ones and keeps tests run in parallel from colliding.
  void SetUp() override {
    ServerOptions opts;
    opts.dir = dir_ / "directory";
    opts.tenant = kTenant;
    auto s = DirectoryServer::Start(opts);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    auto key = RandomBytes(kDeviceKeySize);
    ASSERT_TRUE(key);
    device_key_ = *key;
    Enroll(kUuid, DeviceKey().public_pem);
  }

  // Enrolls a device the way the installer does: through the state file,
  // while the server runs.
  void Enroll(const std::string& uuid, const std::string& public_pem) {
    // This object is separate from the one inside the server, so the new record reaches the server
    // only through the file. The tenant comes from the loaded state, which keeps the device in the
    // tenant the server was started with.
    StateFile file(server_->StateFile());
    auto r = file.Update([&](State& s) {
      DeviceRecord d;
      d.uuid = uuid;
      d.tenant = s.tenant;
      d.public_key_pem = public_pem;
      d.device_key = device_key_;
      s.PutDevice(d);
      return Ok();
    });
    // A failed ASSERT returns from this helper only; the calling test is marked failed but runs
    // on.
    ASSERT_TRUE(r) << r.error().Text();
  }

  // Connects as the agent does and hands back the error of a refused handshake instead of failing
  // the test. An empty `key` stands for the enrolled device's key. The server's certificate comes
  // from its own test CA, so the client has to be given that CA file.
  Result<std::shared_ptr<ConnectionInterface>> Dial(const std::string& uuid = kUuid,
                                                    const std::string& tenant = kTenant,
                                                    const std::string& key = "") {
    websocket::DialOptions dial;
    dial.extra_ca_file = server_->CaFile();
    dial.handshake_timeout = std::chrono::seconds(10);
    return websocket::GetConnection(uuid, tenant, server_->Domain(),
                                    key.empty() ? DeviceKey().pkcs1_base64 : key, dial);
  }

  // Connects and waits until the server lists a session, since a command sent before that could
  // find nobody connected. Any listed session ends the wait, so it proves something only for the
  // first connection of a test. Returns null after a failed dial, which callers must check.
  std::shared_ptr<ConnectionInterface> Agent() {
    auto conn = Dial();
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return nullptr;
    // The server has taken the session once it lists it.
    WaitFor([&] { return !server_->Execute({{"cmd", "info"}})["sessions"].empty(); });
    return *conn;
  }

  // Polls up to 200 times at 25 ms, about 5 seconds in all. Running out of time is not reported
  // here: the checks after the call have to notice it.
  static void WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  // Wraps `data` in the channel envelope as nested JSON, not as a string holding JSON.
  static void Send(ConnectionInterface& c, const std::string& channel, const json& data) {
    json env{{"channel", channel}, {"data", data}};
    ASSERT_TRUE(c.WriteMessage(websocket::TextMessage, env.dump()));
  }

  // Takes the next message, whatever its channel. On a failure it returns an empty message, so the
  // caller's comparisons fail too instead of the test crashing.
  static protocol::Message Read(ConnectionInterface& c) {
    auto m = c.ReadMessage();
    EXPECT_TRUE(m) << m.error().Text();
    if (!m) return {};
    auto env = protocol::Unmarshal<protocol::Message>(m->data);
    EXPECT_TRUE(env) << m->data;
    return env ? *env : protocol::Message{};
  }

  json Run(const json& command) { return server_->Execute(command); }

  // The three fixed fields are written last and win over the same names in `extra`. The returned
  // record carries the id the server gave the user, which later requests need.
  json AddUser(const std::string& name, const std::string& password, json extra = json::object()) {
    extra["cmd"] = "add-user";
    extra["username"] = name;
    extra["password"] = password;
    json r = Run(extra);
    EXPECT_TRUE(r["ok"]) << r.dump();
    return r["user"];
  }

  TempDir dir_;
  std::unique_ptr<DirectoryServer> server_;
  std::string device_key_;
};

TEST_F(DirectoryServerTest, AcceptsACorrectlySignedConnection) {
  auto conn = Dial();
  ASSERT_TRUE(conn) << conn.error().Text();
  // The client may finish its handshake before the server has listed the session, so the flag is
  // polled rather than read once.
  WaitFor([&] { return Run({{"cmd", "info"}})["devices"][0]["connected"] == true; });
  json info = Run({{"cmd", "info"}});
  EXPECT_EQ(info["devices"][0]["uuid"], kUuid);
  EXPECT_EQ(info["devices"][0]["connected"], true);
  EXPECT_EQ(info["tenant"], kTenant);
}

TEST_F(DirectoryServerTest, RefusesUnknownDevicesAndBadSignaturesWith401) {
  struct Case {
    const char* what;
    std::string uuid;
    std::string tenant;
    std::string key;
  };
  // Each case spoils one part of a good handshake, the key, the uuid or the tenant, and keeps the
  // other two right, so a 401 can be traced to that part.
  const Case cases[] = {
      {"signed with another key", kUuid, kTenant, OtherKey().pkcs1_base64},
      {"unknown device", "00000000-0000-4000-8000-000000000000", kTenant, ""},
      {"another tenant", kUuid, "other", ""},
  };
  for (const Case& c : cases) {
    auto conn = Dial(c.uuid, c.tenant, c.key);
    ASSERT_FALSE(conn) << c.what;
    EXPECT_TRUE(Is(conn.error(), websocket::ErrBadHandshake)) << c.what << ": "
                                                               << conn.error().Text();
    EXPECT_THAT(conn.error().Text(), HasSubstr("401")) << c.what;
  }
  // A refused handshake must not leave a session behind.
  EXPECT_TRUE(Run({{"cmd", "info"}})["sessions"].empty());
}

TEST_F(DirectoryServerTest, AdmitsADeviceEnrolledWhileRunningAndRefusesItsOldKey) {
  auto key = MakeRsaKey();
  Enroll(kUuid, key.public_pem);  // re-enrolled with a new signing key
  // `Dial` without arguments still signs with `DeviceKey()`, now the replaced key. Its refusal
  // shows that the running server took up the new record and did not keep the old key beside it.
  EXPECT_FALSE(Dial());
  EXPECT_TRUE(Dial(kUuid, kTenant, key.pkcs1_base64));
}

TEST_F(DirectoryServerTest, MasterKeyAnswerOpensWithTheDeviceKey) {
  auto agent = Agent();
  ASSERT_TRUE(agent);
  Send(*agent, "deviceMetaKey", json::object());
  protocol::Message m = Read(*agent);
  ASSERT_EQ(m.Channel, "deviceMetaKey");
  auto payload = protocol::Unmarshal<protocol::DeviceMetaKeyMessage>(m.Data);
  ASSERT_TRUE(payload);

  // From here the test does the agent's part. The device key goes into the sandbox as `k2` before
  // `DecryptMasterKey`, which is handed only the payload. The cached configuration and master key
  // are cleared first so that nothing from an earlier test is used.
  DataFolderSandbox sandbox;
  utils::ResetConfigCache();
  ASSERT_TRUE(utils::WriteFile(sandbox.File("k2"), device_key_));
  crypto::ResetMasterKeyForTest();
  auto opened = crypto::DecryptMasterKey(payload->Key);
  ASSERT_TRUE(opened) << opened.error().Text();
  // The key held is the tenant's master key: what it sealed opens.
  auto state = StateFile(server_->StateFile()).Load();
  ASSERT_TRUE(state);
  // Sealing uses the master key from the state file, while `MasterDecrypt` uses the one just
  // opened from the answer. The text comes back only if the two are the same key.
  auto sealed = crypto::Encrypt("random key", state->master_key);
  ASSERT_TRUE(sealed);
  auto random = crypto::MasterDecrypt(*sealed);
  ASSERT_TRUE(random) << random.error().Text();
  // The bytes are read only between `AllowAccess` and `DenyAccess`.
  ASSERT_TRUE((*random)->AllowAccess());
  EXPECT_EQ((*random)->Bytes(), "random key");
  ASSERT_TRUE((*random)->DenyAccess());
  crypto::ResetMasterKeyForTest();
}

TEST_F(DirectoryServerTest, DeviceStatusFollowsTheDirectoryAndApprovalNotifiesTheAgent) {
  auto agent = Agent();
  ASSERT_TRUE(agent);
  Send(*agent, "deviceStatus", json::object());
  protocol::Message m = Read(*agent);
  EXPECT_EQ(m.Channel, "deviceStatus");
  // `Enroll` sets no status, so this is also the status a new device record starts with.
  EXPECT_EQ(json::parse(m.Data), (json{{"status", "staged"}}));

  json r = Run({{"cmd", "set-device-status"}, {"status", "approved"}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  // The word in the command is not the word stored: "approved" is kept as "updated", and "removed"
  // further down as "console-removed". The agent is told an action instead, "approve" or "remove".
  EXPECT_EQ(r["status"], "updated");
  m = Read(*agent);
  EXPECT_EQ(m.Channel, "notifyDevice");
  EXPECT_EQ(json::parse(m.Data), (json{{"action", "approve"}}));
  Send(*agent, "deviceStatus", json::object());
  m = Read(*agent);
  EXPECT_EQ(json::parse(m.Data), (json{{"status", "updated"}}));

  r = Run({{"cmd", "set-device-status"}, {"status", "removed"}});
  EXPECT_EQ(r["status"], "console-removed");
  m = Read(*agent);
  EXPECT_EQ(json::parse(m.Data), (json{{"action", "remove"}}));
  // A word the agent stores as it comes, without a notification.
  r = Run({{"cmd", "set-device-status"}, {"status", "staged"}});
  EXPECT_TRUE(r["notified"].is_null());
}

TEST_F(DirectoryServerTest, AnswersUserRequestsByIdAndByName) {
  json alice = AddUser("alice", "alice-pw",
                       {{"display_name", "Alice Doe"}, {"privilege", "administrator"}, {"uid", 7}});
  json bob = AddUser("bob", "bob-pw", {{"forbidden", true}});
  auto agent = Agent();
  ASSERT_TRUE(agent);

  // The three names must end up in three different lists: "ALICE" matches alice despite the case,
  // bob is forbidden, and nobody is unknown.
  Send(*agent, "user",
       {{"users", {{{"id", "ALICE"}, {"version", 0}}, {{"id", "bob"}, {"version", 0}},
                   {{"id", "nobody"}, {"version", 0}}}},
        {"idType", "Username"}});
  protocol::Message m = Read(*agent);
  ASSERT_EQ(m.Channel, "user");
  auto ans = protocol::Unmarshal<protocol::UserInfos>(m.Data);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->IDType, "Username");
  EXPECT_EQ(ans->NotFound, std::vector<std::string>{"nobody"});
  EXPECT_EQ(ans->Forbidden, std::vector<std::string>{"bob"});
  ASSERT_EQ(ans->Users.size(), 1u);
  const protocol::UserInfo& u = ans->Users[0];
  EXPECT_EQ(u.UserID, alice["id"]);
  EXPECT_EQ(u.Username, "alice");
  EXPECT_EQ(u.DisplayName, "Alice Doe");
  EXPECT_EQ(u.Privilege, "administrator");
  EXPECT_EQ(u.UserStatus, "Active");
  EXPECT_EQ(u.UID, 7);
  EXPECT_EQ(u.Version, 1);
  EXPECT_EQ(u.HashType, srp::kHashTypeSha256);
  // The verifier is the one the sign-in client's derivation gives.
  const srp::Group* g = srp::FindGroup(srp::RFC5054Group2048);
  // The verifier is derived from the user id and not from the username, so renaming a user does
  // not make the stored verifier invalid.
  std::string salt = srp::NumberFromString(u.SrpSalt).Bytes();
  EXPECT_EQ(srp::NumberFromString(u.SrpVerifier), srp::MakeVerifier(*g, salt, u.UserID, "alice-pw"));

  // Version 1 is the version alice already has, and she is still answered with her full record.
  Send(*agent, "user",
       {{"users", {{{"id", alice["id"]}, {"version", 1}}, {{"id", "gone"}, {"version", 3}}}},
        {"idType", "ID"}});
  ans = protocol::Unmarshal<protocol::UserInfos>(Read(*agent).Data);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->IDType, "ID");
  EXPECT_EQ(ans->NotFound, std::vector<std::string>{"gone"});
  ASSERT_EQ(ans->Users.size(), 1u);
  EXPECT_EQ(ans->Users[0].Username, "alice");
  (void)bob;
}

TEST_F(DirectoryServerTest, UserChangesAreStoredVersionedAndAnnounced) {
  json carol = AddUser("carol", "pw1");
  AddUser("dave", "pw2");
  auto agent = Agent();
  ASSERT_TRUE(agent);

  struct Step {
    json command;
    const char* event;
  };
  // The steps build on each other: the second finds carol by id, and the third finds her by the
  // name the second gave her.
  const Step steps[] = {
      {{{"cmd", "disable-user"}, {"user", "carol"}}, "disabled"},
      {{{"cmd", "rename-user"}, {"user", carol["id"]}, {"new_username", "caroline"}}, "renamed"},
      {{{"cmd", "update-user"}, {"user", "caroline"}, {"display_name", "Caroline C"},
        {"privilege", "sudo"}, {"password", "pw3"}},
       "updated"},
  };
  std::int64_t version = 1;
  for (const Step& s : steps) {
    json r = Run(s.command);
    ASSERT_TRUE(r["ok"]) << r.dump();
    // `version` is raised inside this check, from 1 to 2, 3 and 4 over the three steps. The event
    // read below must carry the same number as the reply.
    EXPECT_EQ(r["user"]["version"], ++version);
    protocol::Message m = Read(*agent);
    EXPECT_EQ(m.Channel, "userChangedEvent");
    auto ev = protocol::Unmarshal<protocol::UserChangeMessage>(m.Data);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->UserID, carol["id"]);
    EXPECT_EQ(ev->Event, s.event);
    EXPECT_EQ(ev->Version, version);
  }
  // Loading the file afresh shows that the changes were written to disk. "Disabled" from the first
  // step must have survived the rename and the update.
  auto state = StateFile(server_->StateFile()).Load();
  ASSERT_TRUE(state);
  const UserRecord* u = state->FindUserById(carol["id"].get<std::string>());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->username, "caroline");
  EXPECT_EQ(u->status, "Disabled");
  EXPECT_EQ(u->display_name, "Caroline C");
  EXPECT_EQ(u->privilege, "sudo");
  EXPECT_TRUE(CheckPassword(*u, "pw3"));

  // Refusals change nothing.
  EXPECT_FALSE(Run({{"cmd", "rename-user"}, {"user", "dave"}, {"username", "CAROLINE"}})["ok"]);
  // "Dave" is refused because dave exists: usernames are compared without regard to case.
  EXPECT_FALSE(Run({{"cmd", "add-user"}, {"username", "Dave"}, {"password", "x"}})["ok"]);
  EXPECT_FALSE(Run({{"cmd", "update-user"}, {"user", "nobody"}})["ok"]);
  EXPECT_FALSE(Run({{"cmd", "add-user"}, {"username", "erin"}})["ok"]);  // no password

  // With `notify` false no event is pushed. If one were, the next `Read` would take it in place of
  // the answer to the "user" request and the test would fail.
  json r = Run({{"cmd", "delete-user"}, {"user", "dave"}, {"notify", false}});
  ASSERT_TRUE(r["ok"]);
  Send(*agent, "user", {{"users", {{{"id", r["user"]["id"]}, {"version", 1}}}}, {"idType", "ID"}});
  auto ans = protocol::Unmarshal<protocol::UserInfos>(Read(*agent).Data);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->NotFound, std::vector<std::string>{r["user"]["id"].get<std::string>()});
}

// RFC 6238's SHA-1 key ("12345678901234567890") in base32.
constexpr const char* kRfcKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST_F(DirectoryServerTest, GivesUsersOneTimeCodeKeysWithTheirUriAndCodes) {
  // A key is taken in any letter case and with spaces; the agent gets it
  // in "totpKey" as an authenticator app reads it.
  json added = Run({{"cmd", "add-user"}, {"username", "alice"}, {"password", "pw"},
                    {"totp_key", "gezd gnbv gy3t qojq gezd gnbv gy3t qojq"}});
  ASSERT_TRUE(added["ok"]) << added.dump();
  EXPECT_EQ(added["otpauth_uri"], totp::ProvisioningUri("Orvexa (acme)", "alice", kRfcKey));
  json bob = Run({{"cmd", "add-user"}, {"username", "bob"}, {"password", "pw"}});
  EXPECT_FALSE(bob.contains("otpauth_uri")) << "bob has no key";
  auto agent = Agent();
  ASSERT_TRUE(agent);
  Send(*agent, "user", {{"users", {{{"id", "alice"}, {"version", 0}}}}, {"idType", "Username"}});
  auto ans = protocol::Unmarshal<protocol::UserInfos>(Read(*agent).Data);
  ASSERT_TRUE(ans);
  ASSERT_EQ(ans->Users.size(), 1u);
  EXPECT_EQ(ans->Users[0].TOTPKey, kRfcKey);

  // The codes of RFC 6238's SHA-1 table, six digits wide.
  const std::pair<std::int64_t, const char*> codes[] = {
      {59, "287082"}, {1111111109, "081804"}, {1234567890, "005924"}, {2000000000, "279037"}};
  for (const auto& [at, code] : codes) {
    json r = Run({{"cmd", "totp-code"}, {"user", "alice"}, {"unix_time", at}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    EXPECT_EQ(r["code"], code) << at;
    EXPECT_EQ(r["step"], at / 30);
  }
  json now = Run({{"cmd", "totp-code"}, {"user", "ALICE"}});
  ASSERT_TRUE(now["ok"]) << now.dump();
  EXPECT_EQ(now["code"].get<std::string>().size(), 6u);

  // A fresh key, announced to the agent; then none.
  json renewed = Run({{"cmd", "update-user"}, {"user", "alice"}, {"totp_key", "new"}});
  ASSERT_TRUE(renewed["ok"]) << renewed.dump();
  EXPECT_EQ(Read(*agent).Channel, "userChangedEvent");
  auto state = StateFile(server_->StateFile()).Load();
  ASSERT_TRUE(state);
  const std::string fresh = state->FindUserByName("alice")->totp_key;
  EXPECT_NE(fresh, kRfcKey);
  crypto::Protector decoded;
  EXPECT_TRUE(totp::DecodeKey(fresh, decoded));
  EXPECT_EQ(renewed["otpauth_uri"], totp::ProvisioningUri("Orvexa (acme)", "alice", fresh));

  json removed = Run({{"cmd", "update-user"}, {"user", "alice"}, {"totp_key", ""}});
  ASSERT_TRUE(removed["ok"]) << removed.dump();
  EXPECT_FALSE(removed.contains("otpauth_uri"));
  state = StateFile(server_->StateFile()).Load();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->FindUserByName("alice")->totp_key, "");

  // Refusals change nothing, and their errors hold no key.
  struct Refusal {
    json command;
    std::string error_has;
  };
  const Refusal refusals[] = {
      {{{"cmd", "update-user"}, {"user", "bob"}, {"totp_key", "GEZDGNBV1Y3TQOJQ"}}, "must be a base32 key"},
      {{{"cmd", "add-user"}, {"username", "carol"}, {"password", "pw"}, {"totp_key", "GEZDGNBV-GY3TQOJQ"}},
       "must be a base32 key"},
      {{{"cmd", "totp-code"}, {"user", "alice"}}, "user 'alice' has no one-time code key"},
      {{{"cmd", "totp-code"}, {"user", "nobody"}}, "no user 'nobody'"},
      {{{"cmd", "totp-code"}}, "\"user\" is missing"},
  };
  for (const Refusal& r : refusals) {
    json answer = Run(r.command);
    EXPECT_FALSE(answer["ok"]) << r.command.dump();
    EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr(r.error_has)) << r.command.dump();
    EXPECT_THAT(answer["error"].get<std::string>(), ::testing::Not(HasSubstr("GEZDGNBV")));
  }
  state = StateFile(server_->StateFile()).Load();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->FindUserByName("bob")->totp_key, "");
  EXPECT_EQ(state->FindUserByName("carol"), nullptr);
}

TEST_F(DirectoryServerTest, RecordsWhatTheAgentSendsAndListsActivities) {
  auto agent = Agent();
  ASSERT_TRUE(agent);
  Send(*agent, "systemInfo", {{"platform", "Windows"}, {"hostname", "pc1"}});
  // One message with two activities, which lets the checks below tell filtering by entry from
  // filtering by message.
  Send(*agent, "log",
       json::array({{{"level", "info"}, {"timestamp", 1}, {"actor", "system"},
                     {"event", "carol has been disabled on pc1 successfully."}},
                    {{"level", "info"}, {"timestamp", 2}, {"actor", "system"},
                     {"event", "dave has been renamed to david on pc1."}}}));
  ASSERT_TRUE(agent->WriteMessage(websocket::TextMessage, "not json"));

  // A write returns before the server has read the message, so the command waits up to 5 seconds
  // for a match.
  json r = Run({{"cmd", "messages"}, {"channel", "systemInfo"}, {"wait_ms", 5000}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  ASSERT_EQ(r["messages"].size(), 1u);
  EXPECT_EQ(r["messages"][0]["device"], kUuid);
  EXPECT_EQ(r["messages"][0]["data"]["hostname"], "pc1");

  // Both entries came in the same message, yet only the one containing the word may be listed.
  r = Run({{"cmd", "activities"}, {"contains", "renamed"}, {"wait_ms", 5000}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  ASSERT_EQ(r["activities"].size(), 1u);
  EXPECT_EQ(r["activities"][0]["event"], "dave has been renamed to david on pc1.");
  EXPECT_EQ(Run({{"cmd", "activities"}})["activities"].size(), 2u);

  r = Run({{"cmd", "messages"}, {"contains", "not json"}, {"wait_ms", 5000}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  // Text that is no envelope is recorded whole and marked, not dropped.
  EXPECT_EQ(r["messages"][0]["envelope"], false);

  // Only later messages count after "since"; a wait for one that never comes
  // times out.
  std::int64_t last = r["last_seq"];
  // The comparison is strict: with `since` at 3, a message numbered 3 no longer matches. Nothing
  // more is sent, so the reply comes after 200 ms with `ok` false and an empty list.
  r = Run({{"cmd", "messages"}, {"since", last}, {"wait_ms", 200}});
  EXPECT_FALSE(r["ok"]);
  EXPECT_TRUE(r["messages"].empty());
}

TEST_F(DirectoryServerTest, PushesAnyChannelAndDropsConnections) {
  EXPECT_FALSE(Run({{"cmd", "push"}, {"channel", "command"}})["ok"]);  // nobody connected
  auto agent = Agent();
  ASSERT_TRUE(agent);
  // The last push names a device and gives no data; the agent must then receive an empty object.
  const json pushes[] = {
      {{"cmd", "push"}, {"channel", "command"}, {"data", {{"uuid", "c1"}, {"script", "x"}}}},
      {{"cmd", "push"}, {"channel", "error"}, {"data", {{"code", 5}}}},
      {{"cmd", "push"}, {"channel", "deviceUpgrade"}, {"data", {{"build_number", "200"}}}},
      {{"cmd", "push"}, {"channel", "groupChangedEvent"}, {"device", kUuid}},
  };
  for (const json& p : pushes) {
    json r = Run(p);
    ASSERT_TRUE(r["ok"]) << r.dump();
    EXPECT_EQ(r["sent"], 1);
    protocol::Message m = Read(*agent);
    EXPECT_EQ(m.Channel, p["channel"]);
    EXPECT_EQ(json::parse(m.Data), p.value("data", json::object()));
  }
  ASSERT_TRUE(Run({{"cmd", "push"}, {"raw", "{\"channel\":\"bogus\"}"}})["ok"]);
  // Read without `Read`, because a raw push must arrive character for character and without an
  // envelope around it.
  auto raw = agent->ReadMessage();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->data, "{\"channel\":\"bogus\"}");

  json r = Run({{"cmd", "drop"}});
  EXPECT_EQ(r["dropped"], 1);
  EXPECT_FALSE(agent->ReadMessage());
}

TEST_F(DirectoryServerTest, MutedRequestsGoUnanswered) {
  auto agent = Agent();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(Run({{"cmd", "mute"}, {"channel", "deviceMetaKey"}})["ok"]);
  Send(*agent, "deviceMetaKey", json::object());
  Send(*agent, "deviceStatus", json::object());
  // Silence is shown by order, not by waiting: the muted request went first, so its answer would
  // have been read here.
  EXPECT_EQ(Read(*agent).Channel, "deviceStatus");  // the first answer
  ASSERT_TRUE(Run({{"cmd", "mute"}, {"channel", "deviceMetaKey"}, {"on", false}})["ok"]);
  Send(*agent, "deviceMetaKey", json::object());
  EXPECT_EQ(Read(*agent).Channel, "deviceMetaKey");
}

TEST_F(DirectoryServerTest, ControlInterfaceNeedsTheToken) {
  auto ep = ReadControlEndpoint(server_->InfoFile());
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ(ep->token, server_->Token());
  auto r = CallControl(*ep, {{"cmd", "info"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["domain"], server_->Domain());
  ControlEndpoint wrong = *ep;
  // Changes one character to one that surely differs, keeping the length, so only the token's
  // content is wrong.
  wrong.token[0] = wrong.token[0] == 'a' ? 'b' : 'a';
  r = CallControl(wrong, {{"cmd", "info"}});
  // The call itself succeeds: a wrong token is refused in the reply, which must not reveal the
  // domain.
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)["ok"]);
  EXPECT_FALSE((*r).contains("domain"));
  r = CallControl(*ep, {{"cmd", "no-such-command"}});
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)["ok"]);
}

TEST_F(DirectoryServerTest, StopEndsWaitsAndConnections) {
  auto agent = Agent();
  ASSERT_TRUE(agent);
  // Nothing between here and the join may return from the test, since destroying a thread that was
  // not joined ends the process.
  std::thread waiter([&] {
    json r = Run({{"cmd", "messages"}, {"channel", "never"}, {"wait_ms", 60000}});
    EXPECT_FALSE(r["ok"]);
  });
  // Gives the waiter time to enter its wait. It asked for 60 seconds, so finishing within 10 shows
  // that `Stop` ended it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  server_->Stop();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(agent->ReadMessage());
  EXPECT_FALSE(utils::IsFileExist(server_->InfoFile()));
}

// --- Restarts ---

// A port nothing listens on now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Holds a port of 127.0.0.1 with a listening socket while it lives.
struct PortHolder {
  explicit PortHolder(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    listening = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  }
  ~PortHolder() { ::close(fd); }
  int fd;
  bool listening = false;
};

std::string Slurp(const std::string& path) {
  auto bytes = utils::ReadFileToBytes(path);
  return bytes ? *bytes : "";
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(DirectoryServerTest, KeepsItsPortsCaAndCertificateAcrossRestarts) {
  const std::string folder = dir_ / "directory";
  auto file = [&](const char* name) { return folder + "/" + name; };
  const std::string ca = Slurp(file(kCaFileName));
  const std::string cert = Slurp(file(kCertFileName));
  ASSERT_THAT(ca, HasSubstr("BEGIN CERTIFICATE"));
  ASSERT_THAT(cert, HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_EQ(ModeOf(file(kCaKeyFileName)), 0600u);
  EXPECT_EQ(ModeOf(file(kKeyFileName)), 0600u);
  const int port = server_->Port();
  const int control_port = server_->ControlPort();
  EXPECT_EQ(*utils::ReadFileToJson(file(kPortsFileName)),
            (json{{"port", port}, {"control_port", control_port}}));

  ServerOptions opts;
  opts.dir = folder;
  auto restart = [&](ServerOptions with) -> Result<std::unique_ptr<DirectoryServer>> {
    server_.reset();
    return DirectoryServer::Start(std::move(with));
  };
  auto again = restart(opts);
  ASSERT_TRUE(again) << again.error().Text();
  server_ = std::move(*again);
  EXPECT_EQ(server_->Port(), port);
  EXPECT_EQ(server_->ControlPort(), control_port);
  EXPECT_EQ(Slurp(file(kCaFileName)), ca);
  EXPECT_EQ(Slurp(file(kCertFileName)), cert);
  EXPECT_TRUE(Dial()) << "the agent dials the port it knows and trusts the CA it has";

  // A remembered port held by another program fails the start; the port is
  // not swapped for another.
  {
    server_.reset();
    PortHolder holder(port);
    ASSERT_TRUE(holder.listening);
    auto refused = DirectoryServer::Start(opts);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Text(), HasSubstr("127.0.0.1:" + std::to_string(port)));
    EXPECT_THAT(refused.error().Text(), HasSubstr(kPortsFileName));
    EXPECT_EQ((*utils::ReadFileToJson(file(kPortsFileName)))["port"], port);
  }

  // Ports given win, and are remembered.
  ServerOptions moved = opts;
  moved.port = FreePort();
  moved.control_port = FreePort();
  auto elsewhere = restart(moved);
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
  server_ = std::move(*elsewhere);
  EXPECT_EQ(server_->Port(), moved.port);
  EXPECT_EQ(server_->ControlPort(), moved.control_port);
  again = restart(opts);
  ASSERT_TRUE(again) << again.error().Text();
  server_ = std::move(*again);
  EXPECT_EQ(server_->Port(), moved.port);
  EXPECT_EQ(server_->ControlPort(), moved.control_port);
  EXPECT_EQ(Slurp(file(kCaFileName)), ca);
}

TEST(DirectoryTlsFilesTest, OnlyMissingFilesAreMadeAndTheCaRemakesTheServersPair) {
  TempDir dir;
  ServerOptions opts;
  opts.dir = dir / "directory";
  auto file = [&](const char* name) { return opts.dir + "/" + name; };
  ASSERT_TRUE(DirectoryServer::Start(opts));
  const std::string ca = Slurp(file(kCaFileName));

  // A lost server certificate is issued anew by the kept CA.
  ASSERT_EQ(::unlink(file(kCertFileName).c_str()), 0);
  ASSERT_EQ(::unlink(file(kKeyFileName).c_str()), 0);
  auto reissued = DirectoryServer::Start(opts);
  ASSERT_TRUE(reissued) << reissued.error().Text();
  EXPECT_EQ(Slurp(file(kCaFileName)), ca);
  EXPECT_THAT(Slurp(file(kCertFileName)), HasSubstr("BEGIN CERTIFICATE"));
  reissued->reset();

  // An expired one too; an unexpired one stays.
  ASSERT_EQ(::unlink(file(kCertFileName).c_str()), 0);
  ASSERT_EQ(::unlink(file(kKeyFileName).c_str()), 0);
  ServerOptions expiring = opts;
  expiring.cert_validity = std::chrono::hours(-2);
  ASSERT_TRUE(DirectoryServer::Start(expiring));
  const std::string expired = Slurp(file(kCertFileName));
  ASSERT_TRUE(DirectoryServer::Start(opts));
  const std::string renewed = Slurp(file(kCertFileName));
  EXPECT_NE(renewed, expired);
  ASSERT_TRUE(DirectoryServer::Start(opts));
  EXPECT_EQ(Slurp(file(kCertFileName)), renewed);
  EXPECT_EQ(Slurp(file(kCaFileName)), ca);

  // What a start cut short between writing the server's key and its
  // certificate leaves, a certificate without its key or with another key:
  // the kept CA makes the pair anew.
  const std::string other_key = websocket::testing::TestCA("other", std::chrono::hours(1)).KeyPem();
  for (bool key_lost : {true, false}) {
    SCOPED_TRACE(key_lost ? "the key lost" : "another key");
    if (key_lost) {
      ASSERT_EQ(::unlink(file(kKeyFileName).c_str()), 0);
    } else {
      ASSERT_TRUE(utils::WriteFile(file(kKeyFileName), other_key, 0600, utils::OldMode::kReplace));
    }
    const std::string before = Slurp(file(kCertFileName));
    auto remade = DirectoryServer::Start(opts);
    ASSERT_TRUE(remade) << remade.error().Text();
    EXPECT_NE(Slurp(file(kCertFileName)), before);
    EXPECT_NE(Slurp(file(kKeyFileName)), other_key);
    EXPECT_EQ(Slurp(file(kCaFileName)), ca);
  }

  // A CA without its key cannot make a certificate: that is refused, never
  // replaced by a new CA that no agent trusts.
  TempDir other;
  ServerOptions o;
  o.dir = other / "directory";
  ASSERT_TRUE(DirectoryServer::Start(o));
  for (const char* name : {kCertFileName, kKeyFileName, kCaKeyFileName}) {
    ASSERT_EQ(::unlink((o.dir + "/" + name).c_str()), 0);
  }
  auto refused = DirectoryServer::Start(o);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr(kCaKeyFileName));
}

// --- Packages ---

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct HttpsAnswer {
  int status = 0;  // 0: the request failed (see `error`)
  std::string content_length;
  std::string body;
  std::string error;
};

// One request over TLS that trusts `ca_file` alone and checks the address
// in the certificate, as the agent's download does.
HttpsAnswer HttpsRequest(int port, const std::string& target, const std::string& ca_file,
                         http::verb verb = http::verb::get) {
  HttpsAnswer answer;
  try {
    asio::io_context ioc;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(ca_file);
    tls.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
    beast::get_lowest_layer(stream).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                static_cast<unsigned short>(port)));
    stream.handshake(asio::ssl::stream_base::client);
    http::request<http::empty_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buf, parser);
    answer.status = parser.get().result_int();
    answer.content_length = std::string(parser.get()[http::field::content_length]);
    answer.body = std::move(parser.get().body());
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  return answer;
}

std::string Md5Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A Debian package of `version` made with dpkg-deb; its path.
std::string MakeDeb(const std::string& folder, const std::string& version) {
  const std::string root = folder + "/root-" + version;
  std::filesystem::create_directories(root + "/DEBIAN");
  std::filesystem::create_directories(root + "/usr/share/doc/orvexa-agent");
  std::filesystem::permissions(root + "/DEBIAN", std::filesystem::perms(0755));
  EXPECT_TRUE(utils::WriteFile(root + "/DEBIAN/control",
                               "Package: orvexa-agent\nVersion: " + version +
                                   "\nArchitecture: amd64\nMaintainer: Test <test@example.org>\n"
                                   "Description: a package for the tests\n",
                               0644));
  EXPECT_TRUE(utils::WriteFile(root + "/usr/share/doc/orvexa-agent/filler",
                               std::string(200000, 'x'), 0644));
  // Named as dpkg names packages: without the epoch.
  const std::string deb =
      folder + "/orvexa-agent_" + version.substr(version.find(':') + 1) + "_amd64.deb";
  utils::ProgramRun run;
  run.argv = {"dpkg-deb", "--root-owner-group", "--build", root, deb};
  auto built = utils::RunProgram(run);
  EXPECT_TRUE(built && built->Succeeded()) << (built ? built->Describe() : built.error().Text());
  return deb;
}

TEST_F(DirectoryServerTest, ServesPackageFilesOverTlsAndNothingElse) {
  const std::string packages = server_->PackagesDir();
  std::filesystem::create_directories(packages + "/sub");
  auto bytes = RandomBytes(3 * 1024 * 1024 + 7);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(utils::WriteFile(packages + "/orvexa-agent_1.0.0-00200_amd64.deb", *bytes, 0644));
  ASSERT_TRUE(utils::WriteFile(packages + "/.hidden.deb", "x", 0644));
  ASSERT_TRUE(utils::WriteFile(packages + "/sub/inner.deb", "x", 0644));
  ASSERT_EQ(::symlink(server_->StateFile().c_str(), (packages + "/state.deb").c_str()), 0);

  HttpsAnswer got = HttpsRequest(server_->Port(), "/packages/orvexa-agent_1.0.0-00200_amd64.deb",
                                 server_->CaFile());
  ASSERT_EQ(got.status, 200) << got.error;
  EXPECT_EQ(got.content_length, std::to_string(bytes->size()));
  EXPECT_TRUE(got.body == *bytes) << "the package arrives whole and unchanged";

  const char* refused[] = {
      "/packages/",          "/packages/missing.deb",     "/packages/.hidden.deb",
      "/packages/sub",       "/packages/sub/inner.deb",   "/packages/..%2fstate.json",
      "/packages/../state.json", "/packages/state.deb",
  };
  for (const char* target : refused) {
    HttpsAnswer r = HttpsRequest(server_->Port(), target, server_->CaFile());
    EXPECT_EQ(r.status, 404) << target << " " << r.error;
    EXPECT_FALSE(r.body.starts_with("{")) << target;
  }
  EXPECT_EQ(HttpsRequest(server_->Port(), "/packages/orvexa-agent_1.0.0-00200_amd64.deb",
                         server_->CaFile(), http::verb::post)
                .status,
            405);
  // The websocket's own path still answers as the admission says.
  EXPECT_EQ(HttpsRequest(server_->Port(), websocket::kWebsocketPath, server_->CaFile()).status, 401);
  EXPECT_EQ(HttpsRequest(server_->Port(), "/elsewhere", server_->CaFile()).status, 404);
}

TEST_F(DirectoryServerTest, OfferUpgradeCopiesThePackageAndAnnouncesItToTheDevice) {
  const std::string deb = MakeDeb(dir_ / "build", "2:1.4.7-00321");
  const std::string name = std::filesystem::path(deb).filename().string();
  const std::string bytes = Slurp(deb);
  ASSERT_FALSE(bytes.empty());
  auto agent = Agent();
  ASSERT_TRUE(agent);

  json r = Run({{"cmd", "offer-upgrade"}, {"package", deb}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  protocol::Message m = Read(*agent);
  ASSERT_EQ(m.Channel, "deviceUpgrade");
  const std::string url = "https://" + server_->Domain() + "/packages/" + name;
  const json announced{{"major", "1"},  {"minor", "4"},       {"hotfix", "7"},
                       {"build_number", "00321"}, {"url", url}, {"checksum", Md5Hex(bytes)}};
  EXPECT_EQ(json::parse(m.Data), announced);
  EXPECT_EQ(r["announced"], announced);
  EXPECT_EQ(r["device"], kUuid);
  EXPECT_EQ(r["version"], "2:1.4.7-00321");
  // What the URL serves is the package.
  HttpsAnswer got =
      HttpsRequest(server_->Port(), url.substr(url.find("/packages/")), server_->CaFile());
  ASSERT_EQ(got.status, 200) << got.error;
  EXPECT_TRUE(got.body == bytes);
  EXPECT_EQ(ModeOf(server_->PackagesDir() + "/" + name), 0644u);

  // Each default gives way to the parameter; any file may be offered once
  // its build number is given, its version parts then stay empty.
  const std::string plain = dir_ / "not-a-package.deb";
  ASSERT_TRUE(utils::WriteFile(plain, "not a package", 0644));
  struct Case {
    json command;
    json expected;
  };
  const Case cases[] = {
      {{{"package", deb}, {"build_number", "500"}, {"checksum", std::string(32, '0')},
        {"url", "http://127.0.0.1:1/agent.deb"}},
       {{"major", "1"}, {"minor", "4"}, {"hotfix", "7"}, {"build_number", "500"},
        {"url", "http://127.0.0.1:1/agent.deb"}, {"checksum", std::string(32, '0')}}},
      {{{"package", plain}, {"build_number", "7"}, {"device", kUuid}},
       {{"major", ""}, {"minor", ""}, {"hotfix", ""}, {"build_number", "7"},
        {"url", "https://" + server_->Domain() + "/packages/not-a-package.deb"},
        {"checksum", Md5Hex("not a package")}}},
  };
  for (const Case& c : cases) {
    json command = c.command;
    command["cmd"] = "offer-upgrade";
    r = Run(command);
    ASSERT_TRUE(r["ok"]) << r.dump();
    m = Read(*agent);
    EXPECT_EQ(m.Channel, "deviceUpgrade");
    EXPECT_EQ(json::parse(m.Data), c.expected) << c.command.dump();
  }

  // Refusals announce nothing.
  const json refusals[] = {
      {{"cmd", "offer-upgrade"}},
      {{"cmd", "offer-upgrade"}, {"package", dir_ / "missing.deb"}},
      {{"cmd", "offer-upgrade"}, {"package", plain}},  // no version to take a build number from
      {{"cmd", "offer-upgrade"}, {"package", deb}, {"device", "no-such-device"}},
  };
  for (const json& c : refusals) {
    r = Run(c);
    EXPECT_FALSE(r["ok"]) << c.dump();
    EXPECT_TRUE(r["error"].is_string()) << c.dump();
  }
  Enroll("00000000-0000-4000-8000-000000000001", OtherKey().public_pem);
  r = Run({{"cmd", "offer-upgrade"}, {"package", deb}});
  EXPECT_FALSE(r["ok"]);
  EXPECT_THAT(r.value("error", ""), HasSubstr("\"device\""));
  r = Run({{"cmd", "offer-upgrade"}, {"package", deb},
           {"device", "00000000-0000-4000-8000-000000000001"}});
  EXPECT_FALSE(r["ok"]) << "that device is not connected";
  Send(*agent, "deviceStatus", json::object());
  EXPECT_EQ(Read(*agent).Channel, "deviceStatus") << "nothing else was announced";
}

// --- The program ---

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) text.append(buf, n);
  ::close(fd);
  return text;
}

// Runs the program to its end; its outputs are small (read one after the
// other).
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr,
               std::string* err = nullptr) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0) return -1;
  if (::pipe(err_pipe) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    if (err != nullptr) ::dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    std::vector<char*> argv;
    std::string bin = ORVEXA_DIRECTORY_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::string text = ReadAll(out_pipe[0]);
  std::string errors = ReadAll(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out != nullptr) *out = text;
  if (err != nullptr) *err = errors;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DirectoryProgramTest, HelpGoesToTheStandardOutputAndUsageErrorsToTheStandardError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* shows;  // in the output of its kind
  };
  const Case cases[] = {
      {{"--help"}, 0, "orvexa-directory ctl"},
      {{"-h"}, 0, "orvexa-directory serve"},
      {{"serve", "--help"}, 0, "--control-port N"},
      {{"ctl", "-h"}, 0, "offer-upgrade"},
      {{"ctl", "--dir", "/nowhere", "info", "--help"}, 0, "--password-env VAR"},
      {{}, 2, "usage:"},
      {{"serve"}, 2, "serve needs --dir"},
      {{"serve", "--dir", "/nowhere", "--port", "65536"}, 2, "--port takes a port number"},
      {{"ctl", "--dir", "/nowhere"}, 2, "no command"},
      {{"bogus"}, 2, "unknown subcommand bogus"},
  };
  for (const Case& c : cases) {
    std::string out;
    std::string err;
    EXPECT_EQ(RunProgram(c.args, &out, &err), c.status) << ::testing::PrintToString(c.args);
    const std::string& shown = c.status == 0 ? out : err;
    const std::string& silent = c.status == 0 ? err : out;
    EXPECT_THAT(shown, HasSubstr(c.shows)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(silent, "") << ::testing::PrintToString(c.args);
  }
}

TEST(DirectoryProgramTest, ServesUntilTerminatedAndTakesCommandsFromCtl) {
  TempDir dir;
  std::string folder = dir / "directory";
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::string bin = ORVEXA_DIRECTORY_BIN;
    ::execl(bin.c_str(), bin.c_str(), "serve", "--dir", folder.c_str(), "--tenant", "acme",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string info = folder + "/" + kInfoFileName;
  for (int i = 0; i < 400 && !utils::IsFileExist(info); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(utils::IsFileExist(info));

  std::string out;
  EXPECT_EQ(RunProgram({"ctl", "--dir", folder, "add-user", "username=alice", "password=123",
                        "uid:=5", "--print", "/user/username", "--print", "/user/uid"},
                       &out),
            0);
  EXPECT_EQ(out, "alice\n5\n");
  EXPECT_EQ(RunProgram({"ctl", "--dir", folder, "info", "--print", "/tenant", "--print",
                        "/users/*/username"},
                       &out),
            0);
  EXPECT_EQ(out, "acme\nalice\n");
  EXPECT_EQ(RunProgram({"ctl", "--dir", folder, "update-user", "user=alice", "totp_key=new", "--print",
                        "/otpauth_uri"},
                       &out),
            0);
  EXPECT_THAT(out, ::testing::MatchesRegex("otpauth://totp/Orvexa[^:]*acme[^:]*:alice\\?secret=[A-Z2-7]{32}&.*\n"));
  EXPECT_EQ(RunProgram({"ctl", "--dir", folder, "totp-code", "user=alice", "--print", "/code"}, &out), 0);
  EXPECT_THAT(out, ::testing::MatchesRegex("[0-9]{6}\n"));
  EXPECT_EQ(RunProgram({"ctl", "--dir", folder, "update-user", "user=nobody"}, &out), 1);
  EXPECT_EQ(RunProgram({"ctl", "--dir", folder, "info", "bad-argument"}, &out), 2);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(utils::IsFileExist(info));
  // The state outlives the server.
  auto state = StateFile(folder + "/" + kStateFileName).Load();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->tenant, "acme");
  ASSERT_EQ(state->users.size(), 1u);
  EXPECT_EQ(state->users[0].username, "alice");
}

}  // namespace
}  // namespace orvexa::directory
