// The whole agent among the parties it talks to: the development directory
// server, the installer and the sign-in client, every one a real process in
// a sandbox of its own. Each test follows one road through the system.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/utils/base64.h"
#include "tests/system/agent_sandbox.h"

namespace orvexa::system_test {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgentVersion = "1.0.0-00133";

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::vector<std::string> Channels(const json& messages) {
  std::vector<std::string> out;
  for (const json& m : messages) out.push_back(m.value("channel", ""));
  return out;
}

bool InGroup(const json& account, const std::string& group) {
  if (!account.is_object() || !account.contains("groups")) return false;
  for (const json& g : account["groups"]) {
    if (g == group) return true;
  }
  return false;
}

bool Enabled(const json& account) { return account.is_object() && account.value("enabled", false); }

class AgentSystem : public AgentSandbox {
 protected:
  void SetUp() override {
    AgentSandbox::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDirectory());
  }

  bool DeviceConnected() {
    CtlAnswer a = Ctl({"info"});
    return a.ok() && !a.doc["devices"].empty() && a.doc["devices"][0].value("connected", false);
  }
};

// An installation that asks for it (device status newly_installed) reports
// the machine once over its first connection and then only waits for the
// reboot; the stop counts as that reboot.
TEST_F(AgentSystem, FirstStartReportsOnceAndTheStopStandsForTheReboot) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(Install({"--local-user", "alice", "--device-status", "newly_installed"}));
  std::int64_t seq = LastSeq();

  ASSERT_NO_FATAL_FAILURE(StartAgent());
  json info = WaitMessages("systemInfo", seq);
  ASSERT_EQ(info.size(), 1u) << "no reboot-needed report";
  EXPECT_EQ(info[0]["data"].value("agentVersion", ""), kAgentVersion);
  EXPECT_EQ(info[0]["data"].value("agentApiVersion", ""), "0.3.39");
  EXPECT_EQ(info[0]["data"].value("platform", ""), "Windows");
  EXPECT_EQ(info[0]["data"].value("arch", ""), "amd64");
  EXPECT_EQ(DeviceStatus(), "reboot_needed");
  // Nothing but the report goes over this connection: no start-up exchange.
  std::this_thread::sleep_for(1500ms);
  EXPECT_THAT(Channels(Messages("", seq)), UnorderedElementsAre("systemStatus", "systemInfo"));
  EXPECT_TRUE(SocketExists());

  StopOutcome stop = StopAgent();
  EXPECT_LT(stop.took, 5000ms);
  EXPECT_EQ(DeviceStatus(), "init");
  EXPECT_FALSE(SocketExists()) << "the socket is removed at the stop";
  std::string log = ServiceLogOfThisRun();
  ExpectHas(log, "Service start with status 'newly_installed'");
  ExpectHas(log, std::string("====== Stop service: ") + kAgentVersion + " ======");
  ExpectLacks(log, "stopping service timeout");
  EXPECT_TRUE(WaitFor([&] { return !DeviceConnected(); }, 10s));
}

// The first start after the enrolment (device status "init") fetches the
// master key and the device's standing; the directory's approval then
// brings the local accounts in line with it.
TEST_F(AgentSystem, FirstStartFetchesKeyAndStatusAndApprovalSynchronizesTheAccounts) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(AddUser("bob", "Bob Builder", "administrator"));
  ASSERT_NO_FATAL_FAILURE(AddUser("carol", "Carol Jones"));
  ASSERT_NO_FATAL_FAILURE(
      Install({"--local-user", "alice", "--local-user", "bob", "--local-user", "carol"}));

  std::int64_t seq = LastSeq();
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  json status = WaitMessages("deviceStatus", seq);
  ASSERT_EQ(status.size(), 1u);
  json key = Messages("deviceMetaKey", seq);
  ASSERT_EQ(key.size(), 1u);
  EXPECT_LT(key[0]["seq"], status[0]["seq"]) << "the master key is asked for first";
  ASSERT_TRUE(WaitFor([&] { return DeviceStatus() == "staged"; })) << DeviceStatus();
  ExpectHas(ServiceLogOfThisRun(), "Service start with status 'init'");
  ASSERT_TRUE(WaitFor([&] { return SocketExists(); }));
  ASSERT_TRUE(SigninSaysConnected(true));
  ToolRun ready = Signin({"status"});
  EXPECT_EQ(ready.exit_code, 0);
  EXPECT_THAT(ready.out, HasSubstr("master key ready: yes"));

  // While staged the agent leaves the accounts alone.
  EXPECT_TRUE(Messages("user", seq).empty());
  EXPECT_EQ(Account("alice").value("full_name", "?"), "");
  EXPECT_FALSE(InGroup(Account("bob"), "Administrators"));
  EXPECT_FALSE(fs::exists(DataFile("quit_manager")));

  seq = LastSeq();
  ASSERT_NO_FATAL_FAILURE(Approve());
  EXPECT_EQ(Account("alice").value("full_name", ""), "Alice Doe");
  EXPECT_EQ(Account("bob").value("full_name", ""), "Bob Builder");
  EXPECT_EQ(Account("carol").value("full_name", ""), "Carol Jones");
  EXPECT_TRUE(InGroup(Account("bob"), "Administrators")) << Account("bob").dump();
  EXPECT_FALSE(InGroup(Account("alice"), "Administrators"));
  EXPECT_TRUE(InGroup(Account("alice"), "Users"));
  json asked = Messages("user", seq);
  ASSERT_FALSE(asked.empty()) << "no user request after the approval";
  EXPECT_THAT(asked[0]["data"].value("idType", ""), AnyOf("ID", "Username"));
  // The built-in administrator's state is recorded at the first approval.
  json tracked = json::parse(ReadFile(DataFile("quit_manager")), nullptr, false);
  ASSERT_TRUE(tracked.is_object());
  EXPECT_EQ(tracked["user_map"]["Administrator"]["enabled"], false);
  EXPECT_FALSE(Enabled(Account("Administrator")));

  // A new connection uploads what the first one still held back.
  ASSERT_TRUE(Ctl({"drop"}).ok());
  EXPECT_TRUE(WaitActivity("has been taken over by Orvexa"));
  EXPECT_TRUE(WaitActivity("bob's privilege has been changed from normal user to administrator"));
}

// A sign-in checks the user with the directory first; when the directory
// stays silent (5 s) or is gone, the local stores answer.
TEST_F(AgentSystem, SignInOnlineThenFromTheLocalStoresWhenTheDirectoryIsSilentOrGone) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(AddUser("bob", "Bob Builder"));
  ASSERT_NO_FATAL_FAILURE(Install({"--local-user", "alice", "--local-user", "bob"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());

  std::int64_t seq = LastSeq();
  ToolRun online = SignInForKey("alice");
  ASSERT_EQ(online.exit_code, 0) << Scrub(online.err);
  EXPECT_THAT(online.err, HasSubstr("signed in as alice"));
  Result<std::string> key = utils::Base64Decode(online.out);
  ASSERT_TRUE(key) << "the key is not base64";
  EXPECT_EQ(key->size(), 32u);
  json asked = Messages("user", seq, "alice");
  ASSERT_FALSE(asked.empty()) << "the sign-in did not ask the directory";
  EXPECT_EQ(asked.back()["data"].value("idType", ""), "Username");
  ToolRun bob = SignInForKey("bob");
  ASSERT_EQ(bob.exit_code, 0) << Scrub(bob.err);
  EXPECT_TRUE(bob.out == online.out) << "one random key for every user";

  ToolRun wrong = SignInForKey("alice", NewPassword());
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_THAT(wrong.err, HasSubstr("code 3: challenge failed"));
  EXPECT_TRUE(wrong.out.empty());
  ToolRun unknown = Signin({"get-random-key", "mallory"}, NewPassword());
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("code 5: request server failed"));

  // The directory stops answering user requests.
  ASSERT_TRUE(Ctl({"mute", "channel=user"}).ok());
  seq = LastSeq();
  ToolRun silent = SignInForKey("alice");
  ASSERT_EQ(silent.exit_code, 0) << Scrub(silent.err);
  EXPECT_TRUE(silent.out == online.out) << "the same random key";
  EXPECT_GE(silent.took, 4500ms) << "the directory's answer is awaited for 5 s";
  EXPECT_LT(silent.took, 20s);
  ExpectHas(ServiceLog(), "fallback to get db user data");
  EXPECT_FALSE(WaitMessages("deviceStatus", seq).empty())
      << "the silent directory's connection is replaced";

  // The directory is gone altogether: the local stores answer at once.
  ASSERT_NO_FATAL_FAILURE(StopDirectory());
  ASSERT_TRUE(SigninSaysConnected(false));
  ToolRun offline = SignInForKey("alice");
  ASSERT_EQ(offline.exit_code, 0) << Scrub(offline.err);
  EXPECT_TRUE(offline.out == online.out) << "the same random key";
  EXPECT_LT(offline.took, 4500ms) << "no wait without a connection";
  ToolRun offline_wrong = SignInForKey("bob", NewPassword());
  EXPECT_EQ(offline_wrong.exit_code, 1);
  EXPECT_THAT(offline_wrong.err, HasSubstr("code 3: challenge failed"));
}

// The directory disables one user and renames another: the local accounts
// follow at once and the activities reach the directory.
TEST_F(AgentSystem, DisabledAndRenamedUsersReachTheAccountsAndTheActivityLog) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(AddUser("carol", "Carol Jones"));
  ASSERT_NO_FATAL_FAILURE(AddUser("dave", "Dave Smith"));
  ASSERT_NO_FATAL_FAILURE(Install({"--local-user", "alice", "--local-user", "carol",
                                   "--local-user", "dave", "--session", "carol", "--session",
                                   "alice"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  ASSERT_TRUE(HasSession("carol"));
  const json dave_before = Account("dave");
  std::int64_t seq = LastSeq();

  ASSERT_TRUE(Ctl({"disable-user", "user=carol"}).ok());
  EXPECT_TRUE(WaitFor([&] { return !Enabled(Account("carol")) && !HasSession("carol"); }))
      << Accounts().dump();
  EXPECT_TRUE(Enabled(Account("alice")));
  EXPECT_TRUE(HasSession("alice")) << "only carol is signed out";
  ToolRun refused = SignInForKey("carol");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("code 8: user disabled"));

  ASSERT_TRUE(Ctl({"rename-user", "user=dave", "new_username=david"}).ok());
  EXPECT_TRUE(WaitFor([&] { return Account("david").is_object() && Account("dave").is_null(); }))
      << Accounts().dump();
  EXPECT_EQ(Account("david").value("full_name", ""), "Dave Smith");
  EXPECT_EQ(Account("david").value("uid", -1), dave_before.value("uid", -2)) << "the same account";
  ToolRun david = SignInForKey("david", passwords_.at("dave"));
  EXPECT_EQ(david.exit_code, 0) << Scrub(david.err);

  // The uploader sends one batch a minute per connection; a new
  // connection sends the rest at once.
  ASSERT_TRUE(Ctl({"drop"}).ok());
  EXPECT_TRUE(WaitActivity("carol has been disabled on", seq));
  EXPECT_TRUE(WaitActivity("carol has been forced to sign out on", seq));
  EXPECT_TRUE(WaitActivity("dave has been renamed to david on", seq));
}

// A dropped connection is made again at once; the master key is held, so
// the start-up exchange only asks for the device status.
TEST_F(AgentSystem, DroppedConnectionIsRestoredAtOnceWithoutAskingForTheKeyAgain) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(Install({"--local-user", "alice"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("drop " + std::to_string(round));
    std::int64_t seq = LastSeq();
    auto dropped_at = Clock::now();
    CtlAnswer drop = Ctl({"drop"});
    ASSERT_TRUE(drop.ok());
    ASSERT_GE(drop.doc.value("dropped", 0), 1);
    json status = WaitMessages("deviceStatus", seq, 1, 20s);
    ASSERT_EQ(status.size(), 1u) << "no reconnection";
    EXPECT_LT(Since(dropped_at), 5000ms) << "the reconnection waited";
    ExpectLacks(ServiceLogOfThisRun(), "msg=\"sleep 1s\"", "(a reconnection after a drop does not back off)");
    EXPECT_TRUE(Messages("deviceMetaKey", seq).empty()) << "the master key was asked for again";
    EXPECT_FALSE(WaitMessages("systemInfo", seq).empty());
    EXPECT_FALSE(WaitMessages("user", seq).empty()) << "an approved connection synchronizes";
    EXPECT_TRUE(SigninSaysConnected(true));
    CtlAnswer info = Ctl({"info"});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.doc["sessions"].size(), 1u) << "one connection at a time";
  }
  EXPECT_EQ(DeviceStatus(), "approved");
  ExpectLacks(ServiceLogOfThisRun(), "create connection failed");
}

// The directory removes the device, by its standing or by an error message:
// the local administrators get their rights back and the agent lets go.
class AgentSystemRemoval : public AgentSystem, public ::testing::WithParamInterface<std::string> {};

TEST_P(AgentSystemRemoval, GivesTheAdministratorsBackAndStopsWorking) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(Install(
      {"--local-user", "alice", "--local-user", "helpdesk:Help Desk:Administrators,disabled"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  ASSERT_FALSE(Enabled(Account("helpdesk")));
  ASSERT_FALSE(Enabled(Account("Administrator")));
  ASSERT_TRUE(fs::exists(DataFile("quit_manager")));

  if (GetParam() == "status") {
    CtlAnswer a = Ctl({"set-device-status", "status=removed"});
    ASSERT_TRUE(a.ok()) << a.err;
    ASSERT_EQ(a.doc["notified"], "remove");
  } else {
    ASSERT_NO_FATAL_FAILURE(
        Push("error", R"({"code":3,"message":"device removed","timestamp":1700000000})"));
  }
  ASSERT_TRUE(WaitFor([&] { return DeviceStatus() == "removed"; })) << DeviceStatus();
  EXPECT_TRUE(WaitForLog("deviceStatus go into removed, break"));
  ExpectHas(ServiceLog(), "DoQuit: There's no enabled admin, do quit");
  // The local administrator is enabled again; the built-in one is put back
  // into the state recorded at the approval (disabled).
  EXPECT_TRUE(WaitFor([&] { return Enabled(Account("helpdesk")); })) << Accounts().dump();
  EXPECT_FALSE(Enabled(Account("Administrator")));
  EXPECT_TRUE(InGroup(Account("helpdesk"), "Administrators"));
  EXPECT_TRUE(Enabled(Account("alice")));

  // No connection is made any more.
  ASSERT_TRUE(Ctl({"drop"}).ok());
  EXPECT_TRUE(WaitFor([&] { return !DeviceConnected(); }, 10s));
  std::int64_t seq = LastSeq();
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(Messages("", seq).empty()) << Scrub(Messages("", seq).dump());
  EXPECT_FALSE(DeviceConnected());

  // The next start parks.
  StopAgent();
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  EXPECT_TRUE(WaitFor([&] {
    return ServiceLogOfThisRun().find("Service start with status 'removed'") != std::string::npos;
  }));
  std::this_thread::sleep_for(1000ms);
  EXPECT_FALSE(SocketExists());
  EXPECT_TRUE(Messages("", seq).empty());
  EXPECT_LT(StopAgent().took, 3000ms);
  EXPECT_EQ(DeviceStatus(), "removed");
}

INSTANTIATE_TEST_SUITE_P(ByStatusOrError, AgentSystemRemoval, ::testing::Values("status", "error"),
                         [](const auto& param_info) { return param_info.param; });

// The installation turns up on other hardware: the agent gives the
// administrators back and parks, now and at every later start.
TEST_F(AgentSystem, ChangedHardwareSignatureParksTheAgent) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(Install(
      {"--local-user", "alice", "--local-user", "helpdesk:Help Desk:Administrators,disabled"}));
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  StopAgent();
  json original = json::parse(ReadFile(DataFile("device_signature")), nullptr, false);
  ASSERT_TRUE(original.is_object());
  {
    std::ofstream out(DataFile("device_signature"), std::ios::trunc);
    out << R"({"bios_uuid":"00000000-0000-4000-8000-000000000001",)"
        << R"("disk_uuids":["other-disk"],"mac_addrs":["02:00:5e:00:00:01"]})";
  }

  std::int64_t seq = LastSeq();
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(WaitFor([&] { return DeviceStatus() == "device_signature_changed"; }))
      << DeviceStatus();
  json saved = json::parse(ReadFile(DataFile("device_signature")), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["bios_uuid"], original["bios_uuid"]) << "this machine's signature is saved";
  // Never approved, so nothing was recorded: every administrator is enabled.
  EXPECT_TRUE(WaitFor([&] { return Enabled(Account("helpdesk")); })) << Accounts().dump();
  EXPECT_TRUE(Enabled(Account("Administrator")));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(SocketExists());
  EXPECT_TRUE(Messages("", seq).empty()) << "the agent connected";
  ExpectLacks(ServiceLogOfThisRun(), "[ipcThread] start");
  ExpectLacks(ServiceLogOfThisRun(), "[websocketThreads] start");
  EXPECT_LT(StopAgent().took, 3000ms);

  ASSERT_NO_FATAL_FAILURE(StartAgent());
  EXPECT_TRUE(WaitFor([&] {
    return ServiceLogOfThisRun().find("Service start with status 'device_signature_changed'") !=
           std::string::npos;
  }));
  std::this_thread::sleep_for(1000ms);
  EXPECT_FALSE(SocketExists());
  EXPECT_TRUE(Messages("", seq).empty());
  EXPECT_LT(StopAgent().took, 3000ms);
  EXPECT_EQ(DeviceStatus(), "device_signature_changed");
}

// An error in the agent's log sends the log tails to the directory, not
// earlier than 10 s after the error and only once.
TEST_F(AgentSystem, LoggedErrorSendsTheLogTailsOnce) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(Install({"--local-user", "alice"}));
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  ASSERT_TRUE(SigninSaysConnected(true));
  ASSERT_TRUE(Messages("deviceLog", 0).empty()) << "a report went out before any error";

  // An error message whose code is not a number: the handler logs an error
  // and drops it.
  std::int64_t seq = LastSeq();
  auto pushed_at = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Push("error", R"({"code":"3"})"));
  ASSERT_TRUE(WaitForLog("Fail to parse error", 10s));
  json reports = WaitMessages("deviceLog", seq, 2, 25s);
  auto took = Since(pushed_at);
  ASSERT_EQ(reports.size(), 2u) << "no log report";
  EXPECT_GE(took, 8500ms) << "reported before 10 s had passed since the error";
  std::vector<std::string> files;
  for (const json& r : reports) {
    const json data = r.value("data", json::object());
    std::string file = data.is_object() ? data.value("file", "") : "";
    files.push_back(file);
    const json logs = data.is_object() ? data.value("logs", json()) : json();
    ASSERT_TRUE(logs.is_array()) << file;
    EXPECT_LE(logs.size(), 50u) << file;
    for (const json& line : logs) {
      std::string text = line.get<std::string>();
      EXPECT_TRUE(text.empty() || (text.back() != '\r' && text.front() != ' '))
          << file << " line not trimmed";
    }
    if (file == "service.log") {
      ExpectHas(logs.dump(), "Fail to parse error", "(the tail holds the error)");
    }
  }
  EXPECT_THAT(files, UnorderedElementsAre("service.log", "stderr.txt"));
  EXPECT_EQ(DeviceStatus(), "staged") << "a code that is no number removes nothing";
  ExpectHas(ServiceLog(), "really send log report once");

  // A further error within the day is not reported.
  seq = LastSeq();
  ASSERT_NO_FATAL_FAILURE(Push("error", R"({"code":"4"})"));
  EXPECT_TRUE(WaitMessages("deviceLog", seq, 1, 11500ms).empty());
}

// After a busy run at the most detailed log level, no log, output or
// report holds a password, a key, a verifier or a salt.
TEST_F(AgentSystem, NoSecretReachesAnyLogOrReport) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(AddUser("bob", "Bob Builder", "administrator"));
  ASSERT_NO_FATAL_FAILURE(AddUser("carol", "Carol Jones"));
  ASSERT_NO_FATAL_FAILURE(AddUser("dave", "Dave Smith"));
  ASSERT_NO_FATAL_FAILURE(Install({"--local-user", "alice", "--local-user", "bob",
                                   "--local-user", "carol", "--local-user", "dave", "--session",
                                   "carol"}));
  {
    std::ofstream levels(DataFile("component.debug"), std::ios::trunc);
    for (const char* c :
         {"", "lib_service", "lib_utils", "lib_db", "lib_crypto", "lib_updater",
          "lib_activity_service", "lib_websocket", "lib_handler", "lib_user", "lib_user_platform",
          "lib_quit_manager", "lib_login_manager", "lib_ipc", "lib_device_uuid", "lib_system",
          "lib_auto_update"}) {
      levels << c << "=6\n";
    }
  }
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  std::int64_t seq = LastSeq();
  ASSERT_NO_FATAL_FAILURE(Push("error", R"({"code":"3"})"));  // for a log report

  EXPECT_EQ(SignInForKey("alice").exit_code, 0);
  EXPECT_EQ(SignInForKey("bob").exit_code, 0);
  EXPECT_EQ(SignInForKey("alice", NewPassword()).exit_code, 1);
  ASSERT_TRUE(Ctl({"mute", "channel=user"}).ok());
  EXPECT_EQ(SignInForKey("carol").exit_code, 0);  // from the local stores
  ASSERT_TRUE(Ctl({"mute", "channel=user", "on:=false"}).ok());
  ASSERT_TRUE(Ctl({"disable-user", "user=carol"}).ok());
  ASSERT_TRUE(Ctl({"rename-user", "user=dave", "new_username=david"}).ok());
  EXPECT_TRUE(WaitFor([&] { return Account("david").is_object() && !Enabled(Account("carol")); }));
  EXPECT_GE(WaitMessages("deviceLog", seq, 2, 25s).size(), 2u) << "no log report";
  ASSERT_TRUE(Ctl({"drop"}).ok());
  EXPECT_TRUE(WaitActivity("dave has been renamed to david", seq));
  ASSERT_FALSE(random_keys_.empty());

  const std::vector<Secret> secrets = KnownSecrets();
  // The scan finds what it looks for: the state file holds these secrets.
  EXPECT_THAT(SecretsIn(ReadFile(DirectoryDir() + "/state.json"), secrets),
              testing::IsSupersetOf({"the master key", "the device key", "an SRP verifier",
                                     "an SRP salt"}));
  EXPECT_THAT(SecretsIn(ReadFile(DataFile("key2_prefix")) + ReadFile(DataFile("key2_suffix")), secrets),
              testing::Contains("a device key part"));
  // Everything the agent sent to the directory, log reports included.
  for (const json& m : Messages("", 0)) {
    for (const std::string& kind : SecretsIn(m.value("data", json()).dump(), secrets)) {
      ADD_FAILURE() << "a \"" << m.value("channel", "") << "\" message holds " << kind;
    }
  }
  StopAgent();
  ASSERT_NO_FATAL_FAILURE(StopDirectory());

  std::vector<std::string> files{AgentOutputPath(), DirectoryOutputPath()};
  for (const auto& entry : fs::recursive_directory_iterator(LogDir())) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::string service_log = ServiceLog();
  ExpectHas(service_log, "level=debug", "(the detailed levels were not on)");
  ExpectHas(service_log, "<<< ", "(received messages are logged)");
  for (const std::string& path : files) {
    for (const std::string& kind : SecretsIn(ReadFile(path), secrets)) {
      ADD_FAILURE() << fs::relative(path, root_).string() << " holds " << kind;
    }
  }
}

// A core image of the running agent, taken right after it handed out the
// random key, holds none of the keys and no password: the keys live only in
// protected pages that dumps leave out, and every ordinary copy made on the
// way (the answer's JSON, its encoding, the frame) was wiped.
TEST_F(AgentSystem, CoreImageAfterHandingOutTheRandomKeyHoldsNoSecret) {
  if (GdbPath().empty()) GTEST_SKIP() << "gdb is not installed (scripts/setup.sh installs it): no gcore";
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(Install({"--local-user", "alice"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  ASSERT_EQ(SignInForKey("alice").exit_code, 0);
  ASSERT_EQ(random_keys_.size(), 1u);

  const std::string core = root_ + "/agent.core";
  std::string how;
  ASSERT_NO_FATAL_FAILURE(TakeAgentCore(core, &how));
  std::vector<Secret> secrets;
  for (const Secret& s : KnownSecrets()) {
    if (s.kind == "the random key" || s.kind == "the master key" || s.kind == "the device key" ||
        s.kind == "a device key part" || s.kind == "a user's password") {
      secrets.push_back(s);
    }
  }
  // The scan reads the whole image: the agent's domain and its route names are there.
  std::string domain = ReadFile(DataFile("domain"));
  ASSERT_GE(domain.size(), 8u);
  secrets.push_back({"(the domain)", {domain}});
  secrets.push_back({"(an action name)", {"check_websocket_connected"}});

  std::map<std::string, std::size_t> counts = CountSecretsInFile(core, secrets);
  std::cout << "core image (" << how << ") of " << fs::file_size(core) / (1 << 20) << " MiB:";
  for (const auto& [kind, n] : counts) std::cout << " " << kind << " x" << n << ";";
  std::cout << std::endl;
  fs::remove(core);
  EXPECT_GT(counts["(the domain)"], 0u) << "the scan does not see the agent's memory";
  EXPECT_GT(counts["(an action name)"], 0u) << "the scan does not see the agent's memory";
  for (const char* kind : {"the random key", "the master key", "the device key", "a device key part",
                           "a user's password"}) {
    EXPECT_EQ(counts[kind], 0u) << "the core image holds " << kind << " " << counts[kind] << " times";
  }
  // The agent goes on serving after the image was taken.
  EXPECT_EQ(SignInForKey("alice").exit_code, 0);
}

}  // namespace
}  // namespace orvexa::system_test
