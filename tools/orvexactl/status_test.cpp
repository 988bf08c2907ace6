#include "tools/orvexactl/status.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::ctl {
namespace {

using ::testing::HasSubstr;

// The baseline meets every condition of IsHealthy, so a changed exit status in a case comes from
// that case's own edit. last_error is left empty, which the text shows as "none" and the JSON as
// null.
StatusReport Healthy() {
  StatusReport r;
  r.installed = true;
  r.data_folder = "/var/lib/Quorvane/OrvexaAgent";
  r.device_status = "approved";
  r.agent = AgentState::kAnswering;
  r.agent_text = "running";
  r.master_key_ready = true;
  r.connected = true;
  r.server = "dir.example.com:443";
  r.account_backend = "table";
  r.managed_accounts = 3;
  r.activities_waiting = 0;
  r.version = "1.0.0-00133";
  return r;
}

// One row of the table: `change` edits a healthy report in place, and `exit_code` is what the
// edited report must give.
struct ExitCase {
  std::string name;
  std::function<void(StatusReport&)> change;
  int exit_code;
};

class StatusExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(StatusExitTest, Decides) {
  StatusReport r = Healthy();
  GetParam().change(r);
  EXPECT_EQ(StatusExitCode(r), GetParam().exit_code);
  // Ties the two functions together: exit status 0 and healthy must coincide in each case, while 1
  // and 2 both mean not healthy.
  EXPECT_EQ(IsHealthy(r), GetParam().exit_code == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusExitTest,
    ::testing::Values(
        ExitCase{"healthy", [](StatusReport&) {}, 0},
        ExitCase{"not_installed", [](StatusReport& r) { r.installed = false; }, 2},
        ExitCase{"agent_not_running",
                 [](StatusReport& r) {
                   // The flags are cleared together with the state, as GatherStatus leaves them
                   // when the agent does not answer.
                   r.agent = AgentState::kNoSocket;
                   r.master_key_ready.reset();
                   r.connected.reset();
                 },
                 1},
        ExitCase{"refused", [](StatusReport& r) { r.agent = AgentState::kRefused; }, 1},
        ExitCase{"no_master_key", [](StatusReport& r) { r.master_key_ready = false; }, 1},
        ExitCase{"not_connected", [](StatusReport& r) { r.connected = false; }, 1},
        ExitCase{"unknown_counts_do_not_matter",
                 [](StatusReport& r) {
                   // A missing count and a logged error are worth showing but must not turn a
                   // healthy agent into a failing exit status.
                   r.managed_accounts.reset();
                   r.managed_accounts_error = "x";
                   r.last_error = "level=error msg=x";
                 },
                 0}),
    [](const auto& p) { return p.param.name; });

TEST(RenderStatusText, AlignedKeyValueLines) {
  StatusReport r = Healthy();
  r.last_error = "time=2026-12-16T00:00:00+00:00 level=error msg=\"Fail to dial\" func=dial file=c.cpp:1";
  EXPECT_EQ(RenderStatusText(r),
            "Installed:          yes (/var/lib/Quorvane/OrvexaAgent)\n"
            "Healthy:            yes\n"
            "Device status:      approved\n"
            "Agent:              running\n"
            "Master key ready:   yes\n"
            "Connected:          yes (dir.example.com:443)\n"
            "Account backend:    table\n"
            "Second factor:      off\n"
            "Managed accounts:   3\n"
            "Activities waiting: 0\n"
            "Version:            1.0.0-00133\n"
            "Last error:         2026-12-16T00:00:00+00:00 Fail to dial\n");
}

// The system backend's administrators group, and what its absence means.
TEST(RenderStatusText, TheAdministratorsGroupOfTheSystemBackend) {
  StatusReport r = Healthy();
  r.account_backend = "system";
  r.admin_group = "sudo";
  r.admin_group_exists = true;
  EXPECT_THAT(RenderStatusText(r), HasSubstr("Account backend:      system\nAdministrators group: sudo\n"));
  r.admin_group = "wheel";
  r.admin_group_exists = false;
  EXPECT_THAT(RenderStatusText(r),
              HasSubstr("Administrators group: wheel (missing: promotions to administrator fail)\n"));
}

TEST(RenderStatusText, UnknownsAndNotInstalled) {
  StatusReport r = Healthy();
  r.agent = AgentState::kNoSocket;
  r.agent_text = "not running (no socket at /run/vantorix-service)";
  r.master_key_ready.reset();
  r.connected.reset();
  r.activities_waiting.reset();
  r.activities_waiting_error = "cannot open activity.db";
  std::string text = RenderStatusText(r);
  EXPECT_THAT(text, HasSubstr("Healthy:            no\n"));
  EXPECT_THAT(text, HasSubstr("Agent:              not running (no socket at /run/vantorix-service)\n"));
  EXPECT_THAT(text, HasSubstr("Master key ready:   unknown (agent not answering)\n"));
  EXPECT_THAT(text, HasSubstr("Connected:          unknown (agent not answering; server dir.example.com:443)\n"));
  EXPECT_THAT(text, HasSubstr("Activities waiting: unknown (cannot open activity.db)\n"));
  EXPECT_THAT(text, HasSubstr("Last error:         none\n"));

  EXPECT_THAT(text, ::testing::EndsWith("Next step:          start the agent: systemctl start vantorix-service "
                                        "(see `orvexactl logs --level error` if it does not stay up)\n"));

  StatusReport none;
  none.data_folder = "/x/Quorvane/OrvexaAgent";
  none.version = "1.0.0-00133";
  EXPECT_EQ(RenderStatusText(none),
            "Installed: no (no installation in /x/Quorvane/OrvexaAgent)\nVersion:   1.0.0-00133\n"
            "Next step: install the package orvexa-agent and enrol this machine (orvexa-install, or the "
            "organisation's installer)\n");
}

// One line of what to do, for every way of not being healthy.
TEST(NextStep, SaysWhatToDo) {
  struct Case {
    const char* name;
    std::function<void(StatusReport&)> change;
    std::string has;  // "" for no next step
  } cases[] = {
      {"healthy", [](StatusReport&) {}, ""},
      {"healthy while staged", [](StatusReport& r) { r.device_status = "staged"; }, ""},
      {"not installed", [](StatusReport& r) { r.installed = false; }, "enrol this machine"},
      {"waits for the restart after the first start",
       [](StatusReport& r) {
         r.device_status = "reboot_needed";
         r.connected = false;
       },
       "restart the agent: systemctl restart vantorix-service"},
      {"not started since the enrolment",
       [](StatusReport& r) {
         r.device_status = "newly_installed";
         r.agent = AgentState::kNoSocket;
       },
       "systemctl restart vantorix-service"},
      {"removed",
       [](StatusReport& r) {
         r.device_status = "removed";
         r.agent = AgentState::kNoSocket;
       },
       "the directory removed this device: enrol this machine again"},
      {"other hardware",
       [](StatusReport& r) {
         r.device_status = "device_signature_changed";
         r.agent = AgentState::kNoSocket;
       },
       "other hardware: enrol this machine again (orvexa-install --force"},
      {"duplicated id", [](StatusReport& r) {
         r.device_status = "device_uuid_duplicated";
         r.connected = false;
       },
       "remove the other device"},
      {"agent not running", [](StatusReport& r) { r.agent = AgentState::kRefused; },
       "start the agent: systemctl start vantorix-service"},
      {"agent silent", [](StatusReport& r) { r.agent = AgentState::kNoAnswer; },
       "restart the agent: systemctl restart vantorix-service"},
      {"not root", [](StatusReport& r) { r.agent = AgentState::kDenied; }, "run orvexactl as root"},
      {"staged without a master key",
       [](StatusReport& r) {
         r.device_status = "staged";
         r.master_key_ready = false;
       },
       "approve this device in the directory"},
      {"not connected", [](StatusReport& r) { r.connected = false; }, "see `orvexactl doctor`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusReport r = Healthy();
    c.change(r);
    std::string next = NextStep(r);
    auto j = nlohmann::ordered_json::parse(RenderStatusJson(r));
    if (c.has.empty()) {
      EXPECT_EQ(next, "");
      EXPECT_TRUE(j["next_step"].is_null());
      EXPECT_THAT(RenderStatusText(r), ::testing::Not(HasSubstr("Next step:")));
    } else {
      EXPECT_THAT(next, HasSubstr(c.has));
      EXPECT_EQ(next.find('\n'), std::string::npos);
      EXPECT_EQ(j["next_step"], next);
      EXPECT_THAT(RenderStatusText(r), HasSubstr("Next step:"));
    }
  }
}

TEST(RenderStatusJson, StableKeysAndNulls) {
  StatusReport r = Healthy();
  auto j = nlohmann::ordered_json::parse(RenderStatusJson(r));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "healthy", "next_step", "data_folder", "device_status",
                                            "agent_running", "agent", "master_key_ready", "connected",
                                            "server", "account_backend", "admin_group", "second_factor",
                                            "managed_accounts",
                                            "activities_waiting", "version", "last_error"}));
  EXPECT_EQ(j["healthy"], true);
  EXPECT_EQ(j["connected"], true);
  EXPECT_EQ(j["server"], "dir.example.com:443");
  EXPECT_EQ(j["managed_accounts"], 3);
  EXPECT_TRUE(j["last_error"].is_null());

  r.agent = AgentState::kRefused;
  r.master_key_ready.reset();
  r.connected.reset();
  j = nlohmann::ordered_json::parse(RenderStatusJson(r));
  EXPECT_EQ(j["agent_running"], false);
  EXPECT_TRUE(j["master_key_ready"].is_null());
  EXPECT_TRUE(j["connected"].is_null());

  EXPECT_TRUE(j["admin_group"].is_null()) << "the table backend has none";
  r.account_backend = "system";
  r.admin_group = "wheel";
  r.admin_group_exists = false;
  j = nlohmann::ordered_json::parse(RenderStatusJson(r));
  EXPECT_EQ(j["admin_group"].dump(), R"({"name":"wheel","exists":false})");

  StatusReport none;
  none.version = "v";
  j = nlohmann::ordered_json::parse(RenderStatusJson(none));
  EXPECT_EQ(j["installed"], false);
  EXPECT_TRUE(j["device_status"].is_null());
  EXPECT_TRUE(j["account_backend"].is_null());
  EXPECT_TRUE(j["agent"].is_null());
  EXPECT_TRUE(j["second_factor"].is_null());
}

// What the item signin_second_factor of a real data folder shows: the three
// words as they are, "off" without the item, and any other value as invalid,
// since the agent then asks every directory user for a code.
TEST(GatherStatus, ShowsTheSecondFactorSetting) {
  struct Case {
    std::optional<std::string> item;  // nothing: no item
    std::string line;
    std::string json;
  } cases[] = {
      {std::nullopt, "off", "off"},
      {"off", "off", "off"},
      {"totp", "totp", "totp"},
      {"totp_required\n", "totp_required", "totp_required"},
      {"TOTP", "invalid value 'TOTP' (sign-ins need a code)", "TOTP"},
      {"", "invalid value '' (sign-ins need a code)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.value_or("(no item)"));
    orvexa::testing::TempDir dir;
    Places places{.program_data = dir.Path(), .data_folder = dir / "data", .log_folder = dir / "log",
                  .socket = dir / "no-socket"};
    std::filesystem::create_directories(places.data_folder);
    ASSERT_TRUE(utils::WriteFile(dir / "data/tenant", "acme", 0600));
    if (c.item) {
      ASSERT_TRUE(utils::WriteFile(dir / "data/signin_second_factor", *c.item, 0600));
    }
    StatusReport r = GatherStatus(places, {});
    ASSERT_TRUE(r.installed);
    EXPECT_THAT(RenderStatusText(r), HasSubstr("\nSecond factor:      " + c.line + "\n"));
    EXPECT_EQ(nlohmann::ordered_json::parse(RenderStatusJson(r))["second_factor"], c.json);
  }
}

}  // namespace
}  // namespace orvexa::ctl
