#include "tools/orvexactl/cli.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/utils/testing/temp_dir.h"

namespace orvexa::ctl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One row of the table. An empty expectation is strict: that stream must stay silent, so a stray
// line fails the test.
struct CliCase {
  std::string name;
  std::vector<std::string> args;
  int exit_code;
  std::string out_has;  // "" for an empty output
  std::string err_has;  // "" for an empty error output
};

class CliTest : public ::testing::TestWithParam<CliCase> {};

// Runs with PROGRAMDATA at an empty folder: nothing is installed there.
TEST_P(CliTest, ExitStatusAndOutput) {
  testing::DataFolderSandbox nothing_installed;
  const CliCase& c = GetParam();
  std::ostringstream out, err;
  EXPECT_EQ(ctl::Run(c.args, out, err), c.exit_code);
  if (c.out_has.empty()) {
    EXPECT_EQ(out.str(), "");
  } else {
    EXPECT_THAT(out.str(), HasSubstr(c.out_has));
  }
  if (c.err_has.empty()) {
    EXPECT_EQ(err.str(), "");
  } else {
    EXPECT_THAT(err.str(), StartsWith("orvexactl: "));
    EXPECT_THAT(err.str(), HasSubstr(c.err_has));
    // The first newline must also be the last character. "a\nb\n" would fail, with its first
    // newline at 1 and its last character at 3.
    EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << "one line";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliTest,
    ::testing::Values(
        CliCase{"help", {"--help"}, 0, "usage: orvexactl COMMAND", ""},
        CliCase{"short_help", {"-h"}, 0, "usage: orvexactl COMMAND", ""},
        CliCase{"doctor_short_help", {"doctor", "-h"}, 0, "memory", ""},
        CliCase{"status_help_next_step", {"status", "-h"}, 0, "Next step:", ""},
        CliCase{"version", {"--version"}, 0, "orvexactl 1.0.0-00133\n", ""},
        CliCase{"status_help", {"status", "--help"}, 0, "verifier store", ""},
        CliCase{"doctor_help", {"doctor", "--help"}, 0, "--max-clock-skew", ""},
        CliCase{"logs_help", {"logs", "--help"}, 0, "--component NAME", ""},
        CliCase{"no_command", {}, 64, "", "no command given"},
        CliCase{"unknown_command", {"restart"}, 64, "", "unknown command 'restart'"},
        CliCase{"unknown_option", {"status", "--yaml"}, 64, "", "unknown argument '--yaml'"},
        CliCase{"bad_timeout", {"doctor", "--tls-timeout", "soon"}, 64, "", "needs a positive number"},
        CliCase{"zero_timeout", {"status", "--socket-timeout", "0"}, 64, "", "needs a positive number"},
        CliCase{"missing_value", {"logs", "--level"}, 64, "", "needs a value"},
        CliCase{"bad_level", {"logs", "--level", "loud"}, 64, "", "unknown level 'loud'"},
        CliCase{"status_not_installed", {"status"}, 2, "Installed: no", ""},
        CliCase{"json_not_installed", {"status", "--json"}, 2, "\"installed\": false", ""},
        CliCase{"doctor_not_installed", {"doctor"}, 2, "", "the agent is not installed"},
        CliCase{"logs_not_installed", {"logs", "-f"}, 2, "", "the agent is not installed"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace orvexa::ctl
