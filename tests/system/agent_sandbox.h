// A whole machine in a temporary folder for process-level tests: the
// development directory server, the installer, the agent and the sign-in
// client run as child processes with PROGRAMDATA, ORVEXA_PIPE_DIR and
// SSL_CERT_FILE pointing into the sandbox. The fixture does the common work
// (start, stop, run a tool, poll with a deadline) so each test reads as one
// road through the system.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvexa::system_test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Extra environment variables of one child.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The outcome of a short-lived tool.
struct ToolRun {
  int exit_code = -1;  // -1: killed by a signal or cut off at its deadline
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// The answer of one `orvexa-directory ctl` command.
struct CtlAnswer {
  int exit_code = -1;
  json doc;  // the parsed answer (null when it did not parse)
  std::string err;
  bool ok() const { return exit_code == 0 && doc.is_object() && doc.value("ok", false); }
};

// How a stop went.
struct StopOutcome {
  bool ended = false;  // within the bound
  int wait_status = 0;
  std::chrono::milliseconds took{0};
};

// A secret the logs must never hold, in the forms it could take.
struct Secret {
  std::string kind;                // what it is ("master key", ...): safe to print
  std::vector<std::string> forms;  // base64, hex, raw bytes, ...: never printed
};

// Encodings used to build the forms of a secret.
std::string HexEncode(const std::string& bytes, bool upper = false);
bool HexDecode(const std::string& text, std::string& bytes);
// A fresh random password.
std::string NewPassword();
std::string ReadFile(const std::string& path);

class AgentSandbox : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // --- Places ---
  std::string DirectoryDir() const { return root_ + "/directory"; }
  std::string ProgramData() const { return root_ + "/programdata"; }
  std::string PipeDir() const { return root_ + "/run"; }
  std::string DataDir() const { return ProgramData() + "/Quorvane/OrvexaAgent"; }
  std::string DataFile(const std::string& name) const { return DataDir() + "/" + name; }
  std::string LogDir() const { return DataDir() + "/log"; }
  std::string ServiceLogPath() const { return LogDir() + "/service.log"; }
  std::string AccountsPath() const { return ProgramData() + "/local-accounts.json"; }
  std::string SocketPath() const { return PipeDir() + "/vantorix-service"; }
  std::string AgentOutputPath() const { return root_ + "/agent.out"; }
  std::string DirectoryOutputPath() const { return root_ + "/directory.out"; }

  // --- Children ---
  // Runs a program to its end (cut off at `deadline`), capturing both outputs.
  ToolRun RunTool(const std::vector<std::string>& argv, const EnvVars& extra = {},
                  std::chrono::milliseconds deadline = 60s);

  // --- The directory server ---
  void StartDirectory();  // use with ASSERT_NO_FATAL_FAILURE
  void StopDirectory();
  bool DirectoryRunning() const { return directory_pid_ > 0; }
  CtlAnswer Ctl(const std::vector<std::string>& args, const EnvVars& extra = {});
  // The newest sequence number of what the directory received.
  std::int64_t LastSeq();
  // What the agent sent on `channel` after sequence `since` ("" for any channel).
  json Messages(const std::string& channel, std::int64_t since,
                const std::string& contains = "");
  // The same, waiting until at least `min_count` arrived (empty list when the time is up).
  json WaitMessages(const std::string& channel, std::int64_t since, int min_count = 1,
                    std::chrono::milliseconds wait = 25s, const std::string& contains = "");
  // Waits for an activity text holding `contains` (after sequence `since`).
  bool WaitActivity(const std::string& contains, std::int64_t since = 0,
                    std::chrono::milliseconds wait = 25s);
  // Adds a directory user with a fresh random password (kept in passwords_).
  void AddUser(const std::string& username, const std::string& display_name,
               const std::string& privilege = "general");
  // orvexa-install against the sandbox's directory with short periods; the
  // device status is "init" (the first start connects) unless `extra` asks
  // for another with --device-status.
  void Install(const std::vector<std::string>& extra);
  // Pushes a server message to the connected agent.
  void Push(const std::string& channel, const std::string& data_json);

  // --- The agent ---
  // Starts the agent; a `launcher` (a program and its arguments, such as
  // setpriv's) execs it in its own process.
  void StartAgent(const std::vector<std::string>& launcher = {});
  // SIGTERM, then waits at most `bound` (SIGKILL after it).
  StopOutcome StopAgent(std::chrono::milliseconds bound = 10s);
  bool AgentRunning() const { return agent_pid_ > 0; }
  // SIGKILL, the way a crash or a power cut ends the agent: nothing is
  // stopped or flushed. Waits for it; returns the wait status.
  int KillAgent();
  pid_t AgentPid() const { return agent_pid_; }
  // For an installation made with --device-status newly_installed: the
  // first start (the reboot-needed report), then the "reboot" stop.
  void FirstStartAndReboot();
  // A start that connects: the start-up exchange; waits for the socket and
  // "staged" (or `status`).
  void StartConnected(const std::string& status = "staged");
  // The directory approves the device; waits until the directory users were
  // synchronized (UsersSynchronized) and the agent says it is connected.
  void Approve();
  // Whether every directory user's full name reached the local account of
  // the same name, where there is one: in the local account table here; a
  // fixture whose agent keeps the accounts elsewhere looks there.
  virtual bool UsersSynchronized();
  // Everything up to an approved, connected agent (through the first start
  // and its "reboot" when the installation waits for one).
  void BringUpApproved();

  // --- The sign-in client ---
  ToolRun Signin(const std::vector<std::string>& args, const std::string& password = "");
  // get-random-key for `user` with that user's password (or `password`).
  ToolRun SignInForKey(const std::string& user, const std::string& password = "");
  bool SigninSaysConnected(bool connected);

  // --- Observation ---
  std::string DeviceStatus() const;
  json Accounts() const;
  // The account of that name (null when there is none).
  json Account(const std::string& name) const;
  bool HasSession(const std::string& user) const;
  std::string ServiceLog() const;
  // The part of service.log written since the newest start banner.
  std::string ServiceLogOfThisRun() const;
  bool SocketExists() const;
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 25s);
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout = 25s);

  // --- Secrets ---
  // Every secret the sandbox knows of: passwords, the master key, the device
  // key, the users' SRP verifiers and salts, and `extra`.
  std::vector<Secret> KnownSecrets(const std::vector<Secret>& extra = {}) const;
  // The kinds of secret that `text` holds.
  static std::vector<std::string> SecretsIn(const std::string& text,
                                            const std::vector<Secret>& secrets);
  // How often each kind of secret occurs in the file at `path`, read in
  // pieces (a core image can be large); kinds that do not occur are left out.
  static std::map<std::string, std::size_t> CountSecretsInFile(const std::string& path,
                                                               const std::vector<Secret>& secrets);

  // --- Core images ---
  // The gdb program, or "" when this machine has none.
  static std::string GdbPath();
  // Writes a core image of the running agent to `path`, as a crash dump
  // would hold it: the mappings the process's coredump_filter selects, less
  // those marked do-not-dump (MADV_DONTDUMP). Taken with gdb's gcore; a
  // sanitizer build reserves terabytes of inaccessible address space that
  // gcore would write out in full, so there the image is read from
  // /proc/<pid>/mem by the same rules, present pages only, with the agent
  // stopped. Returns how it was taken. Use with ASSERT_NO_FATAL_FAILURE.
  void TakeAgentCore(const std::string& path, std::string* how = nullptr);

  // `text` with every known secret blanked out (for failure output).
  std::string Scrub(std::string text) const;
  // Expects `text` (a log, say) to hold / not to hold `needle`; a failure
  // shows the end of the text with every known secret blanked out.
  void ExpectHas(const std::string& text, const std::string& needle, const std::string& why = "");
  void ExpectLacks(const std::string& text, const std::string& needle, const std::string& why = "");

  std::string root_;
  std::map<std::string, std::string> passwords_;      // directory user -> password
  std::map<std::string, std::string> display_names_;  // directory user -> full name
  std::vector<std::string> random_keys_;              // base64, as received
  std::vector<Secret> install_secrets_;               // the signing key and the device key parts

 private:
  pid_t Spawn(const std::vector<std::string>& argv, const EnvVars& extra,
              const std::string& out_path, const std::string& err_path);
  std::vector<std::string> ChildEnvironment(const EnvVars& extra) const;
  // The secrets the installation made that only the data folder holds.
  void ReadInstallSecrets();
  void DumpOnFailure();

  pid_t directory_pid_ = -1;
  pid_t agent_pid_ = -1;
  int tool_runs_ = 0;
};

}  // namespace orvexa::system_test
