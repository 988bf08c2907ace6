// orvexactl, the operator's command, against the real agent with the
// development directory: status and doctor of a healthy machine, doctor of
// a broken installation (one fault at a time), an agent that is not running,
// a machine without an installation, and the service log filtered by level.
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/agent_sandbox.h"

namespace orvexa::system_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Short time-outs: every wait of orvexactl is a parameter.
const std::vector<std::string> kDoctorTimeouts = {"--socket-timeout", "2000", "--tls-timeout", "5000"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The doctor's line of one check and the line after it.
std::string CheckLines(const std::string& out, const std::string& name) {
  std::vector<std::string> lines = Lines(out);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("  " + name + "  ") != std::string::npos) {
      return lines[i] + "\n" + (i + 1 < lines.size() ? lines[i + 1] : "");
    }
  }
  return "";
}

// Name, size, mode and modification time of everything under `root`. A
// store's shared-memory index ("-shm") is left out: every reader of a store
// in write-ahead-log mode maps it and marks it read, and it holds no data.
std::map<std::string, std::tuple<std::uintmax_t, unsigned, std::int64_t>> Snapshot(const std::string& root) {
  std::map<std::string, std::tuple<std::uintmax_t, unsigned, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().string().ends_with("-shm")) continue;
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    out[e.path().string()] = {S_ISREG(st.st_mode) ? static_cast<std::uintmax_t>(st.st_size) : 0,
                              static_cast<unsigned>(st.st_mode),
                              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// Whether an agent started by this test may lock memory as the doctor
// wants it: the agent inherits this process's capabilities and limits.
bool MayLockMemory() {
  std::istringstream status(ReadFile("/proc/self/status"));
  unsigned long long effective = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("CapEff:")) effective = std::stoull(line.substr(7), nullptr, 16);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return false;
  const bool large = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= (8u << 20);
  return ((effective >> 14) & 1u) != 0 && large;
}

class OrvexactlSystem : public AgentSandbox {
 protected:
  void SetUp() override {
    AgentSandbox::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDirectory());
  }

  ToolRun Orvexactl(const std::vector<std::string>& args, const EnvVars& extra = {}) {
    std::vector<std::string> argv{ORVEXACTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun run = RunTool(argv, extra, std::chrono::seconds(60));
    // Whatever it prints, it never prints a secret.
    EXPECT_THAT(SecretsIn(run.out + run.err, KnownSecrets()), IsEmpty());
    return run;
  }

  // Shows a run in the test's output (the operator's view).
  static void Show(const std::string& title, const ToolRun& run) {
    std::cout << "--- orvexactl " << title << " (exit " << run.exit_code << ")\n"
              << run.out << run.err;
  }
};

TEST_F(OrvexactlSystem, StatusAndDoctorOfAHealthyAgentThenOfABrokenInstallation) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "Alice Doe"));
  ASSERT_NO_FATAL_FAILURE(AddUser("bob", "Bob Builder"));
  ASSERT_NO_FATAL_FAILURE(Install({"--local-user", "alice", "--local-user", "carol"}));
  ASSERT_NO_FATAL_FAILURE(BringUpApproved());
  const std::string domain = ReadFile(DataFile("domain"));

  ToolRun status = Orvexactl({"status"});
  Show("status", status);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("Healthy:            yes\n"));
  EXPECT_THAT(status.out, HasSubstr("Device status:      approved\n"));
  EXPECT_THAT(status.out, HasSubstr("Agent:              running\n"));
  EXPECT_THAT(status.out, HasSubstr("Master key ready:   yes\n"));
  EXPECT_THAT(status.out, HasSubstr("Connected:          yes (" + domain + ")\n"));
  EXPECT_THAT(status.out, HasSubstr("Account backend:    table\n"));
  // alice is a directory user with a local account; bob has no account and
  // carol is not a directory user.
  EXPECT_THAT(status.out, HasSubstr("Managed accounts:   1\n"));
  EXPECT_THAT(status.out, HasSubstr("Version:            1.0.0-00133\n"));
  EXPECT_THAT(status.out, Not(HasSubstr("Next step:")));
  EXPECT_EQ(status.err, "");

  ToolRun as_json = Orvexactl({"status", "--json"});
  Show("status --json", as_json);
  EXPECT_EQ(as_json.exit_code, 0);
  json j = json::parse(as_json.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << as_json.out;
  EXPECT_EQ(j["installed"], true);
  EXPECT_EQ(j["healthy"], true);
  EXPECT_EQ(j["agent_running"], true);
  EXPECT_EQ(j["master_key_ready"], true);
  EXPECT_EQ(j["connected"], true);
  EXPECT_EQ(j["server"], domain);
  EXPECT_EQ(j["device_status"], "approved");
  EXPECT_EQ(j["account_backend"], "table");
  EXPECT_EQ(j["managed_accounts"], 1);
  EXPECT_TRUE(j["activities_waiting"].is_number()) << j.dump();
  EXPECT_EQ(j["version"], "1.0.0-00133");
  EXPECT_TRUE(j["next_step"].is_null());

  std::vector<std::string> doctor_args{"doctor"};
  doctor_args.insert(doctor_args.end(), kDoctorTimeouts.begin(), kDoctorTimeouts.end());
  ToolRun doctor = Orvexactl(doctor_args);
  Show("doctor (healthy)", doctor);
  const bool may_lock = MayLockMemory();
  EXPECT_EQ(doctor.exit_code, may_lock ? 0 : 1);
  // The directory stamps its answers with the time, so the clock is compared too.
  for (const char* check : {"data folder items", "key file modes", "device signature", "TLS to directory",
                            "clock", "agent socket", "device status", "master key", "directory connection",
                            "log folder", "account backend"}) {
    EXPECT_THAT(CheckLines(doctor.out, check), ::testing::StartsWith("ok  ")) << check;
  }
  EXPECT_THAT(CheckLines(doctor.out, "TLS to directory"), HasSubstr("verified for " + domain));
  EXPECT_THAT(CheckLines(doctor.out, "directory connection"), HasSubstr("connected to " + domain));
  // The agent's own process, found through its socket.
  const std::string agent_pid = "the agent (pid " + std::to_string(AgentPid()) + ")";
  if (may_lock) {
    EXPECT_THAT(CheckLines(doctor.out, "memory lock"), ::testing::StartsWith("ok  "));
    EXPECT_THAT(CheckLines(doctor.out, "memory lock"), HasSubstr(agent_pid + " has CAP_IPC_LOCK"));
  } else {
    std::cout << "--- this machine lets the agent lock too little memory: the memory check fails\n";
    EXPECT_THAT(CheckLines(doctor.out, "memory lock"), ::testing::StartsWith("FAIL  "));
  }

  // One fault at a time: each fails its check with a next step, and the doctor exits 1.
  struct Fault {
    std::string name;
    std::string check;
    std::string detail;
    std::string next_step;
    std::function<void()> apply;
    std::function<void()> undo;
    EnvVars env;
  };
  const std::string tenant = ReadFile(DataFile("tenant"));
  const std::string untrusted_ca = ProgramData() + "/TrustedPeople/vantorixaccount.pem";
  std::vector<Fault> faults = {
      {"missing item", "data folder items", "missing: tenant", "reinstall the agent",
       [&] { fs::remove(DataFile("tenant")); },
       [&] {
         std::ofstream(DataFile("tenant")) << tenant;
         fs::permissions(DataFile("tenant"), fs::perms::owner_read | fs::perms::owner_write);
       },
       {}},
      {"key file mode", "key file modes", "private.key has mode 0644", "chmod 0600 " + DataFile("private.key"),
       [&] { ::chmod(DataFile("private.key").c_str(), 0644); },
       [&] { ::chmod(DataFile("private.key").c_str(), 0600); }, {}},
      {"untrusted server certificate", "TLS to directory", "is not trusted", "SSL_CERT_FILE", [] {}, [] {},
       {{"SSL_CERT_FILE", untrusted_ca}}},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    f.apply();
    ToolRun broken = Orvexactl(doctor_args, f.env);
    Show("doctor (" + f.name + ")", broken);
    EXPECT_EQ(broken.exit_code, 1);
    std::string lines = CheckLines(broken.out, f.check);
    EXPECT_THAT(lines, ::testing::StartsWith("FAIL  "));
    EXPECT_THAT(lines, HasSubstr(f.detail));
    EXPECT_THAT(lines, HasSubstr("next step: "));
    EXPECT_THAT(lines, HasSubstr(f.next_step));
    f.undo();
  }

  // Entries of the service log at warning or worse, as the file holds them.
  const std::regex severe(R"(^time=\S+ level=(panic|fatal|error|warning) )");
  std::vector<std::string> expected;
  std::size_t entries = 0;
  ToolRun all = Orvexactl({"logs"});
  for (const std::string& line : Lines(all.out)) {
    if (line.starts_with("time=")) ++entries;
    if (std::regex_search(line, severe)) expected.push_back(line);
  }
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_GT(entries, expected.size());  // the info entries are there to be left out
  std::cout << "--- service.log: " << entries << " entries, " << expected.size() << " at warning or worse\n";
  ToolRun warnings = Orvexactl({"logs", "--level", "warning"});
  EXPECT_EQ(warnings.exit_code, 0) << warnings.err;
  EXPECT_EQ(Lines(warnings.out), expected);
  ToolRun from_program = Orvexactl({"logs", "--level", "info", "--component", "program"});
  EXPECT_EQ(from_program.exit_code, 0);
  EXPECT_THAT(from_program.out, HasSubstr("msg=\"====== Start service: 1.0.0-00133 ======\""));
  for (const std::string& line : Lines(from_program.out)) {
    EXPECT_THAT(line, HasSubstr(" file=\"program.cpp:"));
  }
  EXPECT_EQ(Orvexactl({"logs", "--level", "loud"}).exit_code, 64);

  // The agent stopped: status and doctor say so; neither changes the data folder.
  ASSERT_TRUE(StopAgent().ended);
  auto before = Snapshot(ProgramData());
  ToolRun stopped = Orvexactl({"status", "--socket-timeout", "1000"});
  Show("status (agent stopped)", stopped);
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_THAT(stopped.out, HasSubstr("Agent:              not running (no socket at " + SocketPath() + ")"));
  EXPECT_THAT(stopped.out, HasSubstr("Master key ready:   unknown (agent not answering)\n"));
  EXPECT_THAT(stopped.out, HasSubstr("Connected:          unknown (agent not answering; server " + domain + ")\n"));
  EXPECT_THAT(stopped.out, HasSubstr("Next step:          start the agent: systemctl start vantorix-service"));
  doctor = Orvexactl(doctor_args);
  EXPECT_EQ(doctor.exit_code, 1);
  EXPECT_THAT(CheckLines(doctor.out, "agent socket"), HasSubstr("next step: start the agent"));
  for (const char* check : {"master key", "directory connection"}) {
    EXPECT_THAT(CheckLines(doctor.out, check), ::testing::StartsWith("FAIL  ")) << check;
    EXPECT_THAT(CheckLines(doctor.out, check), HasSubstr("next step: fix the agent socket check first")) << check;
  }
  EXPECT_THAT(CheckLines(doctor.out, "memory lock"), ::testing::StartsWith("warn  "));
  EXPECT_EQ(Orvexactl({"logs", "--level", "error"}).exit_code, 0);
  EXPECT_EQ(Snapshot(ProgramData()), before);
}

// An installation that asked for the reboot path: after its first start the
// agent waits for its restart. Status and doctor say so, and what to do; the
// restart brings it up.
TEST_F(OrvexactlSystem, AnAgentWaitingForItsRestartIsToldToRestart) {
  ASSERT_NO_FATAL_FAILURE(Install({"--device-status", "newly_installed"}));
  std::vector<std::string> doctor_args{"doctor"};
  doctor_args.insert(doctor_args.end(), kDoctorTimeouts.begin(), kDoctorTimeouts.end());
  const std::string restart = "restart the agent: systemctl restart vantorix-service";

  ToolRun before = Orvexactl({"status", "--socket-timeout", "1000"});
  EXPECT_EQ(before.exit_code, 1);
  EXPECT_THAT(before.out, HasSubstr("Next step:          " + restart));

  std::int64_t seq = LastSeq();
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_FALSE(WaitMessages("systemInfo", seq).empty()) << "no reboot-needed report";
  ASSERT_TRUE(WaitFor([&] { return DeviceStatus() == "reboot_needed" && SocketExists(); }));

  ToolRun status = Orvexactl({"status"});
  Show("status (waiting for the restart)", status);
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_THAT(status.out, HasSubstr("Healthy:            no\n"));
  EXPECT_THAT(status.out, HasSubstr("Device status:      reboot_needed\n"));
  EXPECT_THAT(status.out, HasSubstr("Next step:          " + restart));
  json j = json::parse(Orvexactl({"status", "--json"}).out, nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_THAT(j.value("next_step", ""), HasSubstr(restart));

  ToolRun doctor = Orvexactl(doctor_args);
  Show("doctor (waiting for the restart)", doctor);
  EXPECT_EQ(doctor.exit_code, 1);
  EXPECT_THAT(CheckLines(doctor.out, "agent socket"), ::testing::StartsWith("ok  "));
  for (const char* check : {"device status", "master key", "directory connection"}) {
    EXPECT_THAT(CheckLines(doctor.out, check), ::testing::StartsWith("FAIL  ")) << check;
    EXPECT_THAT(CheckLines(doctor.out, check), HasSubstr("next step: " + restart)) << check;
  }

  // The restart.
  ASSERT_TRUE(StopAgent().ended);
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  status = Orvexactl({"status"});
  Show("status (restarted)", status);
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_THAT(status.out, HasSubstr("Device status:      staged\n"));
  doctor = Orvexactl(doctor_args);
  EXPECT_EQ(doctor.exit_code, MayLockMemory() ? 0 : 1);
  EXPECT_THAT(CheckLines(doctor.out, "device status"),
              HasSubstr("next step: approve the device in the directory"));
}

// An agent whose capabilities lack CAP_IPC_LOCK (a container that drops it,
// a drop-in that narrows the unit's bounding set) and whose locked-memory
// limit is small fails the memory check, whatever it managed to lock.
TEST_F(OrvexactlSystem, AnAgentWithoutCapIpcLockFailsTheMemoryCheck) {
  ASSERT_NO_FATAL_FAILURE(Install({}));
  ASSERT_NO_FATAL_FAILURE(StartAgent({"/usr/bin/prlimit", "--memlock=65536:65536", "/usr/bin/setpriv",
                                      "--bounding-set", "-ipc_lock", "--"}));
  ASSERT_TRUE(WaitFor([&] { return SocketExists(); })) << "no sign-in socket";
  ASSERT_THAT(ReadFile("/proc/" + std::to_string(AgentPid()) + "/status"), HasSubstr("CapEff:"));

  std::vector<std::string> doctor_args{"doctor"};
  doctor_args.insert(doctor_args.end(), kDoctorTimeouts.begin(), kDoctorTimeouts.end());
  ToolRun doctor = Orvexactl(doctor_args);
  Show("doctor (no CAP_IPC_LOCK)", doctor);
  EXPECT_EQ(doctor.exit_code, 1);
  std::string lines = CheckLines(doctor.out, "memory lock");
  EXPECT_THAT(lines, ::testing::StartsWith("FAIL  "));
  EXPECT_THAT(lines, HasSubstr("the agent (pid " + std::to_string(AgentPid()) + ") lacks CAP_IPC_LOCK"));
  EXPECT_THAT(lines, HasSubstr("LimitMEMLOCK=infinity"));
  EXPECT_THAT(lines, HasSubstr("systemd-nspawn --capability=CAP_IPC_LOCK"));
}

TEST_F(OrvexactlSystem, WithoutAnInstallationStatusAndDoctorExit2) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"}, {"status", "--json"}, {"doctor"}, {"logs"}}) {
    ToolRun run = Orvexactl(args);
    EXPECT_EQ(run.exit_code, 2) << args[0] << ": " << run.out << run.err;
    if (args == std::vector<std::string>{"status"}) {
      Show("status (not installed)", run);
      EXPECT_THAT(run.out, HasSubstr("Installed: no (no installation in " + DataDir() + ")"));
    }
    if (args[0] != "status") {
      EXPECT_THAT(run.err, HasSubstr("the agent is not installed"));
    }
  }
  ToolRun gone = Orvexactl({"status"}, {{"PROGRAMDATA", root_ + "/no-such-folder"}});
  EXPECT_EQ(gone.exit_code, 2) << gone.err;
}

// Another user than root meets the installation's items (mode 0600): one
// line says to run as root, nothing else is printed.
TEST_F(OrvexactlSystem, AnotherUserIsToldToRunAsRoot) {
  ASSERT_NO_FATAL_FAILURE(Install({}));
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // as /var/lib is: others may pass
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"}, {"doctor"}, {"logs"}}) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  ORVEXACTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun run = RunTool(argv);
    if (args[0] == "status") Show("status (as nobody)", run);
    EXPECT_EQ(run.exit_code, 1) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_EQ(run.err, "orvexactl: permission denied on " + DataDir() + ": run orvexactl as root\n");
  }
  ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
}

}  // namespace
}  // namespace orvexa::system_test
