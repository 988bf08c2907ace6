#include "tests/system/agent_sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "lib/crypto/keys.h"
#include "lib/utils/base64.h"
#include "lib/utils/config.h"

// POSIX leaves this declaration to the program. ChildEnvironment walks the array up to the null
// pointer that ends it.
extern char** environ;

namespace orvexa::system_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed time on the steady clock, so a change of the wall clock neither shortens nor stretches a
// deadline.
std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Variables the sandbox sets itself or that could lead a child off this
// machine; they are never inherited.
bool Replaced(const std::string& entry) {
  static const char* const kNames[] = {
      "PROGRAMDATA", "ORVEXA_PIPE_DIR", "SSL_CERT_FILE", "SSL_CERT_DIR", "ORVEXA_DIRECTORY_DIR",
      "ORVEXA_SIGNIN_PASSWORD", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
      "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "NOTIFY_SOCKET"};
  // An entry without '=' makes find return npos, and substr then takes the whole entry as the
  // name.
  std::string name = entry.substr(0, entry.find('='));
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Strips white space at both ends. The cast to unsigned char is needed because isspace is
// undefined for negative char values.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// The end of the text, found by stepping back over lines + 1 newlines, since the newline that ends
// the text uses up one of them. With "a\nb\nc\n" and lines = 1 the steps stop at offsets 5 and 3,
// which gives "\nc\n". A text with too few newlines comes back whole, and the at > 0 test keeps at
// - 1 from wrapping round.
std::string Tail(const std::string& text, std::size_t lines) {
  std::size_t at = text.size();
  for (std::size_t n = 0; n <= lines && at > 0; ++n) {
    std::size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at);
}

}  // namespace

// --- Encodings ---

std::string HexEncode(const std::string& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up shift to an index of 8 to 15 instead
  // of a negative one.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Decodes either letter case. An odd number of digits gets a leading zero, so "abc" is read as
// "0abc" and gives the bytes 0a bc. On a character that is no hex digit it returns false, and
// bytes then holds only what was decoded before it.
bool HexDecode(const std::string& text, std::string& bytes) {
  bytes.clear();
  std::string t = text.size() % 2 == 0 ? text : "0" + text;
  for (std::size_t i = 0; i < t.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(t[i]);
    int lo = nibble(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Twelve random bytes make 24 hex digits, 27 characters with the prefix. That is above the 8
// characters below which SecretsIn and Scrub ignore a form, so these passwords are searched for
// and masked.
std::string NewPassword() {
  std::random_device rd;
  std::string raw;
  for (int i = 0; i < 12; ++i) raw += static_cast<char>(rd() & 0xff);
  return "pw-" + HexEncode(raw);
}

// A file that is missing or cannot be opened reads as an empty string, not as an error. The
// polling checks rely on this: a status file that is not there yet simply does not match.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- Sandbox ---

void AgentSandbox::SetUp() {
  // A TMPDIR that is set but empty counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                      "/orvexa-system.XXXXXX";
  // mkdtemp writes the final name over the X's, hence the writable data(). If it fails, the
  // assertion returns before root_ is assigned, so TearDown has no directory of this run to
  // remove.
  ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
  root_ = templ;
  fs::create_directories(ProgramData());
  fs::create_directories(PipeDir());
  fs::create_directories(root_ + "/tool");
}

void AgentSandbox::TearDown() {
  // Both children are ended before their output is read, so a report written while stopping is
  // seen too. The agent is killed outright here; a test that wants its shutdown checked calls
  // StopAgent itself.
  if (agent_pid_ > 0) {
    ::kill(agent_pid_, SIGKILL);
    ::waitpid(agent_pid_, nullptr, 0);
    agent_pid_ = -1;
  }
  StopDirectory();
  // A sanitizer report of any child fails the test, also when the child
  // carried on (reports of the agent land in its stderr.txt).
  for (const std::string& path :
       {AgentOutputPath(), DirectoryOutputPath(), LogDir() + "/stderr.txt"}) {
    std::string text = ReadFile(path);
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << path << " holds a sanitizer report";
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << path << " holds a sanitizer report";
  }
  // This comes after the checks above so that their failures also cause a dump, and before the
  // removal below because both the dump and Scrub read files of the sandbox.
  if (HasFailure()) DumpOnFailure();
  const char* keep = std::getenv("ORVEXA_SYSTEM_TEST_KEEP");
  if (keep != nullptr && std::string(keep) == "1") {
    std::cerr << "the sandbox stays in " << root_ << "\n";
  } else if (!root_.empty()) {
    // With an error_code a failed removal does not throw out of the tear-down.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

void AgentSandbox::DumpOnFailure() {
  // Whatever is shown passes through Scrub first: test output holds no secret.
  std::cerr << "--- sandbox " << root_ << "\n";
  std::cerr << "--- device_status: " << Scrub(DeviceStatus()) << "\n";
  std::cerr << "--- last lines of service.log:\n" << Scrub(Tail(ServiceLog(), 40)) << "\n";
  std::cerr << "--- last lines of the agent's output:\n"
            << Scrub(Tail(ReadFile(AgentOutputPath()), 10)) << "\n";
  std::cerr << "--- last lines of the directory's output:\n"
            << Scrub(Tail(ReadFile(DirectoryOutputPath()), 20)) << "\n";
}

// Builds the environment of a child in three layers: the test's own variables without the replaced
// ones, the sandbox's paths, then extra. A name in extra first removes earlier entries of that
// name, so it overrides them instead of standing beside them as a duplicate.
std::vector<std::string> AgentSandbox::ChildEnvironment(const EnvVars& extra) const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!Replaced(*e)) env.emplace_back(*e);
  }
  env.push_back("PROGRAMDATA=" + ProgramData());
  env.push_back("ORVEXA_PIPE_DIR=" + PipeDir());
  env.push_back("SSL_CERT_FILE=" + DirectoryDir() + "/ca.pem");
  for (const auto& [name, value] : extra) {
    // The '=' belongs to the prefix, so that setting FOO leaves FOOBAR alone.
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    env.push_back(name + "=" + value);
  }
  return env;
}

pid_t AgentSandbox::Spawn(const std::vector<std::string>& argv, const EnvVars& extra,
                          const std::string& out_path, const std::string& err_path) {
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<std::string> env = ChildEnvironment(extra);
  // These arrays only point into argv and env, so neither may change before execve. The const_cast
  // is there for execve's signature, which takes pointers to non-const char.
  std::vector<char*> argp;
  for (const std::string& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // When both paths are equal the child uses one descriptor for both streams, as the two
  // long-running children do.
  const bool same = out_path == err_path;
  // Taken before the fork so that the child can tell whether its parent is still the test.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  // Also returns -1 when fork failed; the callers check for it.
  if (pid != 0) return pid;
  // A child never outlives the test binary, even when it is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl. If the test ended between fork
  // and prctl, the child already has another parent and must leave by itself.
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);  // a terminal's Ctrl-C reaches the test, which stops the children
  int in = ::open("/dev/null", O_RDONLY);
  // Appending keeps the output of earlier runs, so after a restart of the agent TearDown still
  // sees the reports of the first run. Mode 0600 keeps the output, which may hold a key, to the
  // owner.
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int err = same ? out : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || out < 0 || err < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::execve(argp[0], argp.data(), envp.data());
  ::_exit(127);
}

// Runs a program to its end and returns its exit code, output and duration. Output goes to files
// instead of pipes, so a child that prints a lot cannot block while this loop waits. A program
// past its deadline is killed and reported as a failure, and what it printed is still returned.
ToolRun AgentSandbox::RunTool(const std::vector<std::string>& argv, const EnvVars& extra,
                              std::chrono::milliseconds deadline) {
  ToolRun run;
  // A fresh number for each run gives it its own files, which matters because Spawn appends.
  int n = ++tool_runs_;
  std::string out_path = root_ + "/tool/" + std::to_string(n) + ".out";
  std::string err_path = root_ + "/tool/" + std::to_string(n) + ".err";
  auto start = Clock::now();
  pid_t pid = Spawn(argv, extra, out_path, err_path);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(errno);
    return run;
  }
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (Since(start) > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "")
                    << " did not end within " << deadline.count() << " ms";
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  run.took = Since(start);
  // A child ended by a signal, the SIGKILL at the deadline included, gives -1, which no normal
  // exit can produce.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  EXPECT_TRUE(run.err.find("Sanitizer") == std::string::npos &&
              run.err.find("runtime error:") == std::string::npos)
      << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << " reported:\n"
      << Scrub(run.err);
  // The output may hold a key: it does not stay on disk.
  fs::remove(out_path);
  fs::remove(err_path);
  return run;
}

// --- Directory server ---

void AgentSandbox::StartDirectory() {
  ASSERT_LT(directory_pid_, 0) << "the directory server runs already";
  std::string info = DirectoryDir() + "/server.json";
  // Without this, a server.json left by an earlier start would satisfy the wait below before the
  // new server is up.
  fs::remove(info);
  directory_pid_ = Spawn({ORVEXA_DIRECTORY_BIN, "serve", "--dir", DirectoryDir(), "--tenant", "acme"},
                         {}, DirectoryOutputPath(), DirectoryOutputPath());
  ASSERT_GT(directory_pid_, 0);
  // The size is tested as well because a file can exist before its content is written. The info
  // call after it shows that the server really answers.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(info) && fs::file_size(info) > 0; }, 30s))
      << "the directory server wrote no server.json";
  ASSERT_TRUE(Ctl({"info"}).ok()) << "the directory server does not answer";
}

void AgentSandbox::StopDirectory() {
  // Lets TearDown call this whether or not the test has stopped the directory already.
  if (directory_pid_ <= 0) return;
  ::kill(directory_pid_, SIGTERM);
  auto start = Clock::now();
  int status = 0;
  // waitpid gives 0 for as long as the child runs. A server that has to be killed after 15 s is
  // reported twice: by the failure here and by the exit check below, since a signalled child did
  // not exit normally.
  while (::waitpid(directory_pid_, &status, WNOHANG) == 0) {
    if (Since(start) > 15s) {
      ADD_FAILURE() << "the directory server did not stop within 15 s";
      ::kill(directory_pid_, SIGKILL);
      ::waitpid(directory_pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Back to -1, which is what StartDirectory requires before it starts another server.
  directory_pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the directory server ended with status " << status;
}

// One call of the directory's ctl tool. In the arguments built here, numbers and JSON are passed
// as name:=value and text as name=value. RunTool stops the tool after 90 s, so a wait_ms handed
// through must stay well below that.
CtlAnswer AgentSandbox::Ctl(const std::vector<std::string>& args, const EnvVars& extra) {
  std::vector<std::string> argv{ORVEXA_DIRECTORY_BIN, "ctl", "--dir", DirectoryDir()};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolRun run = RunTool(argv, extra, 90s);
  CtlAnswer answer;
  answer.exit_code = run.exit_code;
  answer.err = run.err;
  // Parsing without exceptions: output that is not JSON becomes a null doc, and the callers judge
  // the answer by ok() or by the fields they need.
  answer.doc = json::parse(run.out, nullptr, false);
  if (answer.doc.is_discarded()) answer.doc = nullptr;
  return answer;
}

// Marks a point in the directory's message sequence. Take it before the action under test and pass
// it as since, otherwise a quick message could fall before the mark and be missed. A failed call
// records a failure and returns 0.
std::int64_t AgentSandbox::LastSeq() {
  CtlAnswer a = Ctl({"info"});
  EXPECT_TRUE(a.ok()) << "info failed: " << a.err;
  return a.ok() ? a.doc.value("last_seq", std::int64_t{0}) : 0;
}

// What the directory holds now, without waiting. Empty channel or contains arguments are left out,
// so they do not narrow the list.
json AgentSandbox::Messages(const std::string& channel, std::int64_t since,
                            const std::string& contains) {
  std::vector<std::string> args{"messages", "since:=" + std::to_string(since)};
  if (!channel.empty()) args.push_back("channel=" + channel);
  if (!contains.empty()) args.push_back("contains=" + contains);
  CtlAnswer a = Ctl(args);
  EXPECT_TRUE(a.ok()) << "messages failed: " << a.err;
  return a.ok() ? a.doc["messages"] : json::array();
}

// Like Messages, but the directory holds the answer back for up to wait until min_count messages
// are there. The caller has to check the size, as fewer may come back.
json AgentSandbox::WaitMessages(const std::string& channel, std::int64_t since, int min_count,
                                std::chrono::milliseconds wait, const std::string& contains) {
  std::vector<std::string> args{"messages", "since:=" + std::to_string(since),
                                "min_count:=" + std::to_string(min_count),
                                "wait_ms:=" + std::to_string(wait.count())};
  if (!channel.empty()) args.push_back("channel=" + channel);
  if (!contains.empty()) args.push_back("contains=" + contains);
  CtlAnswer a = Ctl(args);
  // A time-out is a normal outcome here (the answer then holds what did
  // arrive); an answer without the list is not.
  if (!a.doc.is_object() || !a.doc.contains("messages") || !a.doc["messages"].is_array()) {
    ADD_FAILURE() << "messages failed: " << a.err;
    return json::array();
  }
  return a.doc["messages"];
}

bool AgentSandbox::WaitActivity(const std::string& contains, std::int64_t since,
                                std::chrono::milliseconds wait) {
  return Ctl({"activities", "contains=" + contains, "since:=" + std::to_string(since),
              "wait_ms:=" + std::to_string(wait.count())})
      .ok();
}

void AgentSandbox::AddUser(const std::string& username, const std::string& display_name,
                           const std::string& privilege) {
  // The password travels in an environment variable, named by --password-env, so it does not show
  // up in the tool's argument list.
  std::string password = NewPassword();
  CtlAnswer a = Ctl({"add-user", "username=" + username, "display_name=" + display_name,
                     "privilege=" + privilege, "--password-env", "SYSTEM_TEST_PASSWORD"},
                    {{"SYSTEM_TEST_PASSWORD", password}});
  ASSERT_TRUE(a.ok()) << "add-user " << username << ": " << a.err;
  // Remembered only once the directory has accepted the user. SignInForKey takes the password from
  // here, KnownSecrets searches for it, and UsersSynchronized compares the display name.
  passwords_[username] = password;
  display_names_[username] = display_name;
}

void AgentSandbox::Install(const std::vector<std::string>& extra) {
  std::vector<std::string> argv{ORVEXA_INSTALL_BIN, "--directory", DirectoryDir(),
                                "--report-status-period", "5", "--sync-period", "5"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ToolRun run = RunTool(argv);
  ASSERT_EQ(run.exit_code, 0) << "orvexa-install failed: " << run.err;
  auto asked = std::find(extra.begin(), extra.end(), "--device-status");
  ASSERT_EQ(DeviceStatus(), asked != extra.end() && asked + 1 != extra.end() ? *(asked + 1) : "init");
  ASSERT_NO_FATAL_FAILURE(ReadInstallSecrets());
}

void AgentSandbox::ReadInstallSecrets() {
  install_secrets_.clear();
  // The signing key, opened from private.key the way the agent opens it.
  const char* old = std::getenv("PROGRAMDATA");
  // Copied because setenv may invalidate the string that getenv returned. After this, old serves
  // only to tell an unset variable from an empty one.
  std::string saved = old != nullptr ? old : "";
  ::setenv("PROGRAMDATA", ProgramData().c_str(), 1);
  // The key is opened inside the test process, so its configuration has to point at the sandbox
  // for a moment. The cache is dropped after the variable changes and again after it is restored,
  // so that no path outlives its setting.
  utils::ResetConfigCache();
  Result<std::string> key = crypto::GetPrivateKey();
  if (old != nullptr) {
    ::setenv("PROGRAMDATA", saved.c_str(), 1);
  } else {
    ::unsetenv("PROGRAMDATA");
  }
  utils::ResetConfigCache();
  // Checked only after the environment is restored, since a failing assertion returns at once.
  ASSERT_TRUE(key) << "the installed signing key does not open: " << key.error().Text();
  Secret signing{"the signing key", {*key}};
  // Its PEM lines, and the DER itself.
  for (std::size_t at = 0; at + 64 <= key->size(); at += 64) signing.forms.push_back(key->substr(at, 64));
  if (auto der = utils::Base64Decode(*key)) signing.forms.push_back(*der);
  install_secrets_.push_back(std::move(signing));
  for (const char* item : {"key2_prefix", "key2_suffix"}) {
    std::string part = ReadFile(DataFile(item));
    if (!part.empty()) install_secrets_.push_back({"a device key part", {part}});
  }
}

void AgentSandbox::Push(const std::string& channel, const std::string& data_json) {
  CtlAnswer a = Ctl({"push", "channel=" + channel, "data:=" + data_json});
  ASSERT_TRUE(a.ok()) << "push " << channel << ": " << a.err;
  // An answer without "sent" reads as 0 and fails as well.
  ASSERT_EQ(a.doc.value("sent", 0), 1);
}

// --- Agent ---

void AgentSandbox::StartAgent(const std::vector<std::string>& launcher) {
  ASSERT_LT(agent_pid_, 0) << "the agent runs already";
  std::vector<std::string> argv = launcher;
  argv.push_back(ORVEXA_AGENT_BIN);
  agent_pid_ = Spawn(argv, {}, AgentOutputPath(), AgentOutputPath());
  ASSERT_GT(agent_pid_, 0);
}

// Asks the agent to stop with SIGTERM and expects a clean exit with code 0 within bound. Past the
// bound it is killed, ended stays unset and a failure is recorded. If no agent runs, the untouched
// outcome comes back without any check.
StopOutcome AgentSandbox::StopAgent(std::chrono::milliseconds bound) {
  StopOutcome outcome;
  if (agent_pid_ <= 0) return outcome;
  auto start = Clock::now();
  ::kill(agent_pid_, SIGTERM);
  while (true) {
    pid_t r = ::waitpid(agent_pid_, &outcome.wait_status, WNOHANG);
    if (r == agent_pid_) {
      outcome.ended = true;
      break;
    }
    if (Since(start) > bound) {
      ::kill(agent_pid_, SIGKILL);
      ::waitpid(agent_pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  outcome.took = Since(start);
  agent_pid_ = -1;
  EXPECT_TRUE(outcome.ended) << "the agent did not stop within " << bound.count() << " ms";
  if (outcome.ended) {
    EXPECT_TRUE(WIFEXITED(outcome.wait_status) && WEXITSTATUS(outcome.wait_status) == 0)
        << "the agent ended with wait status " << outcome.wait_status;
  }
  // Only the part of the log since the last start counts, so a slow stop of an earlier run in the
  // same sandbox is not blamed on this one.
  EXPECT_EQ(ServiceLogOfThisRun().find("stopping service timeout"), std::string::npos)
      << "a worker thread outlived the stop";
  return outcome;
}

// Ends the agent with SIGKILL, which gives it no chance to clean up, and checks nothing. Returns
// the raw wait status for the WIF macros, or 0 when no agent ran.
int AgentSandbox::KillAgent() {
  int status = 0;
  if (agent_pid_ <= 0) return status;
  ::kill(agent_pid_, SIGKILL);
  ::waitpid(agent_pid_, &status, 0);
  agent_pid_ = -1;
  return status;
}

void AgentSandbox::FirstStartAndReboot() {
  // The first run after Install: the agent reports, sets its status to "reboot_needed", and
  // stopping it stands for the reboot. The status has to be "init" straight after the stop; no
  // wait is needed because the process has already ended.
  std::int64_t seq = LastSeq();
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_FALSE(WaitMessages("systemInfo", seq).empty()) << "no reboot-needed report";
  ASSERT_TRUE(WaitFor([&] { return DeviceStatus() == "reboot_needed"; }));
  StopAgent();
  ASSERT_EQ(DeviceStatus(), "init");
}

void AgentSandbox::StartConnected(const std::string& status) {
  // Starts the agent and waits for it in stages, so that a failure names the stage that was not
  // reached: the start-up message, the socket, the device status, and last the connection as the
  // sign-in client sees it.
  std::int64_t seq = LastSeq();
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_FALSE(WaitMessages("deviceStatus", seq).empty()) << "no start-up exchange";
  ASSERT_TRUE(WaitFor([&] { return SocketExists(); })) << "no sign-in socket";
  ASSERT_TRUE(WaitFor([&] { return DeviceStatus() == status; }))
      << "the device status is '" << DeviceStatus() << "', not '" << status << "'";
  // Messages that arrive before the connection's final route table is in
  // place are dropped; the agent says it is connected once it is.
  ASSERT_TRUE(SigninSaysConnected(true)) << "the agent does not say it is connected";
}

void AgentSandbox::Approve() {
  CtlAnswer a = Ctl({"set-device-status", "status=approved"});
  ASSERT_TRUE(a.ok()) << a.err;
  ASSERT_EQ(a.doc["notified"], "approve");
  ASSERT_TRUE(WaitFor([&] { return DeviceStatus() == "approved"; })) << "not approved";
  ASSERT_TRUE(WaitFor([&] { return UsersSynchronized(); }))
      << "the directory users were not synchronized";
  ASSERT_TRUE(SigninSaysConnected(true)) << "the agent does not say it is connected";
}

bool AgentSandbox::UsersSynchronized() {
  // An account that does not exist yet does not hold this up; only an existing one whose full_name
  // differs from the display name given to AddUser does.
  for (const auto& [name, full] : display_names_) {
    json account = Account(name);
    if (account.is_object() && account.value("full_name", "") != full) return false;
  }
  return true;
}

void AgentSandbox::BringUpApproved() {
  if (DeviceStatus() == "newly_installed") {
    ASSERT_NO_FATAL_FAILURE(FirstStartAndReboot());
  }
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  ASSERT_NO_FATAL_FAILURE(Approve());
}

// --- Sign-in client ---

ToolRun AgentSandbox::Signin(const std::vector<std::string>& args, const std::string& password) {
  std::vector<std::string> argv{ORVEXA_SIGNIN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  EnvVars env;
  // Without a password the variable is absent from the child altogether, since Replaced also keeps
  // the test's own value out.
  if (!password.empty()) env.emplace_back("ORVEXA_SIGNIN_PASSWORD", password);
  return RunTool(argv, env, 60s);
}

ToolRun AgentSandbox::SignInForKey(const std::string& user, const std::string& password) {
  // at() throws for a user that AddUser did not add, unless the caller gives a password.
  std::string pw = password.empty() ? passwords_.at(user) : password;
  ToolRun run = Signin({"get-random-key", user}, pw);
  // The line end has to go before the key is stored, because KnownSecrets decodes the stored text
  // as base64. Failed runs are not stored, as their output is no key.
  run.out = Trim(run.out);
  if (run.exit_code == 0) random_keys_.push_back(run.out);
  return run;
}

bool AgentSandbox::SigninSaysConnected(bool connected) {
  std::string want = std::string("server connection ready: ") + (connected ? "yes" : "no");
  // Each poll starts the client anew. A run that fails counts as "not yet", so this can be called
  // while the agent is still coming up.
  return WaitFor([&] {
    ToolRun run = Signin({"status"});
    return run.exit_code == 0 && run.out.find(want) != std::string::npos;
  });
}

// --- Observation ---

std::string AgentSandbox::DeviceStatus() const { return ReadFile(DataFile("device_status")); }

json AgentSandbox::Accounts() const {
  json doc = json::parse(ReadFile(AccountsPath()), nullptr, false);
  // A file that is missing or caught half written gives null, which pollers treat as no data and
  // try again.
  return doc.is_discarded() ? json() : doc;
}

json AgentSandbox::Account(const std::string& name) const {
  json doc = Accounts();
  // doc is deliberately not const: operator[] on a mutable object turns a missing key into null,
  // which is_array then rejects, whereas on a const object a missing key is undefined behaviour.
  if (!doc.is_object() || !doc["accounts"].is_array()) return nullptr;
  for (const json& a : doc["accounts"]) {
    if (a.value("name", "") == name) return a;
  }
  return nullptr;
}

bool AgentSandbox::HasSession(const std::string& user) const {
  json doc = Accounts();
  if (!doc.is_object() || !doc["sessions"].is_array()) return false;
  for (const json& s : doc["sessions"]) {
    if (s.value("user", "") == user) return true;
  }
  return false;
}

std::string AgentSandbox::ServiceLog() const { return ReadFile(ServiceLogPath()); }

std::string AgentSandbox::ServiceLogOfThisRun() const {
  std::string log = ServiceLog();
  // Searches from the end for the last start line, as the log runs on over restarts. Without such
  // a line the whole log is returned.
  std::size_t at = log.rfind("====== Start service");
  return at == std::string::npos ? log : log.substr(at);
}

bool AgentSandbox::SocketExists() const {
  struct stat st {};
  // Checks the file type too, so an ordinary file at that path does not count as the socket.
  return ::stat(SocketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool AgentSandbox::WaitFor(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout) {
  auto start = Clock::now();
  while (true) {
    // The condition comes before the clock, so it is tried at least once even with a zero timeout.
    // With 250 ms and a quick condition it is tried at about 0, 100, 200 and 300 ms. Time is
    // looked at only between tries, so a slow condition can overrun the timeout.
    if (condition()) return true;
    if (Since(start) > timeout) return false;
    std::this_thread::sleep_for(100ms);
  }
}

bool AgentSandbox::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) {
  // Looks at the whole log, earlier runs included, so a needle that an earlier run has already
  // logged matches at once.
  return WaitFor([&] { return ServiceLog().find(needle) != std::string::npos; }, timeout);
}

// --- Secrets ---

std::vector<Secret> AgentSandbox::KnownSecrets(const std::vector<Secret>& extra) const {
  std::vector<Secret> secrets;
  // The ways a key may appear in text or memory: base64, hex in both cases, and the raw bytes.
  auto key_forms = [](const std::string& raw) {
    return std::vector<std::string>{utils::Base64Encode(raw), HexEncode(raw), HexEncode(raw, true), raw};
  };
  for (const auto& [user, password] : passwords_) secrets.push_back({"a user's password", {password}});
  // Read again at each call, since users, devices and keys are added while a test runs. If the
  // file is absent or unreadable as JSON, its secrets are left out and the rest still count.
  json state = json::parse(ReadFile(DirectoryDir() + "/state.json"), nullptr, false);
  if (state.is_object()) {
    std::string raw;
    if (auto master = utils::Base64Decode(state.value("master_key", "")); master && !master->empty()) {
      secrets.push_back({"the master key", key_forms(*master)});
    }
    for (const json& d : state.value("devices", json::array())) {
      if (auto key = utils::Base64Decode(d.value("device_key", "")); key && !key->empty()) {
        secrets.push_back({"the device key", key_forms(*key)});
      }
    }
    for (const json& u : state.value("users", json::array())) {
      for (const char* field : {"srp_verifier", "srp_salt"}) {
        std::string hex = u.value(field, "");
        if (hex.empty() || !HexDecode(hex, raw)) continue;
        // The stored text is kept beside the re-encoded forms because HexDecode pads it: "abc" is
        // searched for as "abc", "0abc" and "0ABC".
        Secret s{std::string(field) == "srp_verifier" ? "an SRP verifier" : "an SRP salt",
                 {hex, HexEncode(raw), HexEncode(raw, true), utils::Base64Encode(raw)}};
        // The minimal bytes of the number, as the sign-in exchange carries it.
        std::string minimal = raw.substr(std::min(raw.find_first_not_of('\0'), raw.size()));
        // Bytes 00 00 1f shrink to 1f, whose base64 differs from that of the padded value. For all
        // zero bytes the min() above yields an empty string instead of an out-of-range substr.
        if (minimal != raw) s.forms.push_back(utils::Base64Encode(minimal));
        secrets.push_back(s);
      }
    }
  }
  std::string k2 = ReadFile(DataFile("k2"));
  if (!k2.empty()) secrets.push_back({"the device key file", key_forms(k2)});
  for (const std::string& key : random_keys_) {
    if (auto raw = utils::Base64Decode(key); raw && !raw->empty()) {
      secrets.push_back({"the random key", key_forms(*raw)});
    }
  }
  secrets.insert(secrets.end(), install_secrets_.begin(), install_secrets_.end());
  secrets.insert(secrets.end(), extra.begin(), extra.end());
  return secrets;
}

std::vector<std::string> AgentSandbox::SecretsIn(const std::string& text,
                                                 const std::vector<Secret>& secrets) {
  // Returns kinds, not values, so a test can print the result. Each kind is listed once, and one
  // matching form is enough. Forms under 8 bytes are skipped because they could match by chance.
  std::vector<std::string> kinds;
  for (const Secret& s : secrets) {
    for (const std::string& form : s.forms) {
      if (form.size() >= 8 && text.find(form) != std::string::npos) {
        if (std::find(kinds.begin(), kinds.end(), s.kind) == kinds.end()) kinds.push_back(s.kind);
        break;
      }
    }
  }
  return kinds;
}

std::map<std::string, std::size_t> AgentSandbox::CountSecretsInFile(
    const std::string& path, const std::vector<Secret>& secrets) {
  // Starts at 1 so that longest - 1 is 0, not a wrapped value, when there are no secrets.
  std::size_t longest = 1;
  for (const Secret& s : secrets) {
    for (const std::string& form : s.forms) longest = std::max(longest, form.size());
  }
  std::map<std::string, std::size_t> counts;
  // A file that cannot be opened gives an empty map, the same as a file without hits, so the
  // caller has to make sure that it exists.
  std::ifstream in(path, std::ios::binary);
  // Each piece starts with the last (longest - 1) bytes of the one before,
  // so a form that straddles two pieces is found once, in the later one.
  const std::size_t piece = 8u << 20;
  std::string window;
  std::size_t carried = 0;
  while (in) {
    std::string chunk(piece, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read is usually short and ends the loop through the stream state, but its bytes
    // still have to be scanned; gcount says how many there are.
    chunk.resize(static_cast<std::size_t>(in.gcount()));
    if (chunk.empty()) break;
    window.append(chunk);
    for (const Secret& s : secrets) {
      for (const std::string& form : s.forms) {
        if (form.size() < 8) continue;
        // Only hits that end in the new bytes count: the carried part was scanned.
        std::size_t from = carried >= form.size() - 1 ? carried - (form.size() - 1) : 0;
        for (std::size_t at = window.find(form, from); at != std::string::npos;
             at = window.find(form, at + 1)) {
          // Hits are added up per kind over all forms, so the same key found as hex and as raw
          // bytes counts twice.
          ++counts[s.kind];
        }
      }
    }
    carried = std::min(window.size(), longest - 1);
    window.erase(0, window.size() - carried);
  }
  return counts;
}

// --- Core images ---

std::string AgentSandbox::GdbPath() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr && path[0] != '\0' ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH means the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/gdb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

namespace {

// One mapping of /proc/<pid>/smaps with what decides whether a core dump
// holds it.
struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool shared = false;
  std::string name;          // file path, "[heap]", "" for anonymous
  std::uint64_t anonymous_kb = 0;
  std::uint64_t rss_kb = 0;
  bool dont_dump = false;    // "dd": MADV_DONTDUMP
  bool io = false;           // "io": never dumped
};

// Parses smaps in one pass: a line that opens with an address range starts a new mapping, and the
// field lines after it belong to the last one started. "7f00a000-7f00c000 rw-p ..." gives a
// mapping of 0x2000 bytes.
std::vector<Mapping> ReadMappings(pid_t pid) {
  std::vector<Mapping> maps;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (std::size_t dash = first.find('-');
        dash != std::string::npos && first.back() != ':' &&
        std::all_of(first.begin(), first.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; })) {
      Mapping m;
      m.start = std::stoull(first.substr(0, dash), nullptr, 16);
      m.end = std::stoull(first.substr(dash + 1), nullptr, 16);
      std::string perms, offset, dev, inode;
      fields >> perms >> offset >> dev >> inode;
      // The fourth permission letter is 's' for a shared mapping and 'p' for a private one.
      m.shared = perms.size() > 3 && perms[3] == 's';
      // Takes the rest of the line, so a path with spaces stays whole; an anonymous mapping leaves
      // the name empty.
      std::getline(fields >> std::ws, m.name);
      maps.push_back(std::move(m));
    } else if (!maps.empty() && first == "Anonymous:") {
      fields >> maps.back().anonymous_kb;
    } else if (!maps.empty() && first == "Rss:") {
      fields >> maps.back().rss_kb;
    } else if (!maps.empty() && first == "VmFlags:") {
      for (std::string flag; fields >> flag;) {
        if (flag == "dd") maps.back().dont_dump = true;
        if (flag == "io") maps.back().io = true;
      }
    }
  }
  return maps;
}

// Whether a core dump holds the mapping, by the kernel's rules for the
// coredump_filter bits 0 (anonymous private), 1 (anonymous shared), 2 (file
// private) and 3 (file shared); a private file mapping's written pages count
// as anonymous.
bool Dumped(const Mapping& m, unsigned filter) {
  if (m.dont_dump || m.io || m.name == "[vsyscall]" || m.name == "[vvar]") return false;
  // Names such as "[heap]" and "[stack]" do not start with a slash and so count as anonymous.
  const bool file = !m.name.empty() && m.name.front() == '/';
  if (m.shared) return (filter & (file ? 0x8u : 0x2u)) != 0;
  if (!file) return (filter & 0x1u) != 0;
  // With the filter 0x33, bit 2 is clear and bit 0 set: a private file mapping is held if it has 8
  // kB of anonymous pages, and left out if it has none.
  return (filter & 0x4u) != 0 || (m.anonymous_kb > 0 && (filter & 0x1u) != 0);
}

}  // namespace

// Writes the memory of the running agent to path, for a search such as CountSecretsInFile makes.
// gcore is used while the selected mappings stay within 4 GiB; beyond that the present pages are
// copied from /proc. The second image is bare pages one after another, not a core file a debugger
// can load. how, if given, tells which way was taken.
void AgentSandbox::TakeAgentCore(const std::string& path, std::string* how) {
  ASSERT_GT(agent_pid_, 0) << "the agent does not run";
  const std::string proc = "/proc/" + std::to_string(agent_pid_);
  // The kernel's default, which stands if the file cannot be opened.
  unsigned filter = 0x33;
  {
    std::ifstream f(proc + "/coredump_filter");
    f >> std::hex >> filter;
  }
  std::vector<Mapping> maps = ReadMappings(agent_pid_);
  ASSERT_FALSE(maps.empty()) << "cannot read " << proc << "/smaps";
  std::uint64_t dumped = 0;
  for (const Mapping& m : maps) {
    // Adds up address space, not memory in use, because a large reservation is what makes the
    // gcore image too big.
    if (Dumped(m, filter)) dumped += m.end - m.start;
  }

  if (dumped <= (std::uint64_t{4} << 30)) {
    std::string gdb = GdbPath();
    ASSERT_FALSE(gdb.empty()) << "gdb is not installed";
    // gcore's own settings, spelt out: dump what coredump_filter selects and
    // leave out the mappings marked do-not-dump.
    ToolRun run = RunTool({gdb, "--batch", "--nx", "-ex", "set pagination off", "-ex",
                           "set use-coredump-filter on", "-ex", "set dump-excluded-mappings off",
                           "-ex", "attach " + std::to_string(agent_pid_), "-ex", "gcore " + path,
                           "-ex", "detach", "-ex", "quit"},
                          {}, 120s);
    ASSERT_EQ(run.exit_code, 0) << "gdb failed:\n" << Scrub(run.err);
    if (how != nullptr) *how = "gcore";
  } else {
    // A sanitizer build: present pages of the dumped mappings, read while
    // the agent stands still.
    ASSERT_EQ(::kill(agent_pid_, SIGSTOP), 0);
    int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::string buf(page, '\0');
    bool read_any = false;
    for (const Mapping& m : maps) {
      // Problems between the stop and SIGCONT are skipped over, not asserted: an assertion would
      // return early and leave the agent stopped. read_any carries the outcome to the check after
      // SIGCONT.
      if (mem < 0 || pagemap < 0 || !Dumped(m, filter) || m.rss_kb == 0) continue;
      for (std::uint64_t at = m.start; at < m.end; at += page) {
        std::uint64_t entry = 0;
        // pagemap holds one 8-byte entry per page, so with pages of 4096 bytes address 0x7000 is
        // page 7, at offset 56. Bit 63 of the entry says that the page is in memory.
        if (::pread(pagemap, &entry, sizeof entry, static_cast<off_t>(at / page * 8)) != 8) break;
        if ((entry & (std::uint64_t{1} << 63)) == 0) continue;  // not present
        if (::pread(mem, buf.data(), page, static_cast<off_t>(at)) != static_cast<ssize_t>(page)) continue;
        out.write(buf.data(), static_cast<std::streamsize>(page));
        read_any = true;
      }
    }
    out.close();
    if (mem >= 0) ::close(mem);
    if (pagemap >= 0) ::close(pagemap);
    ::kill(agent_pid_, SIGCONT);
    ASSERT_TRUE(read_any) << "cannot read the agent's memory through " << proc << "/mem";
    if (how != nullptr) {
      *how = "read from /proc (the sanitizer run-time reserves " + std::to_string(dumped >> 30) +
             " GiB that gcore would write out)";
    }
  }
  ASSERT_TRUE(fs::exists(path) && fs::file_size(path) > 0) << "no core image was written";
  ASSERT_EQ(::kill(agent_pid_, 0), 0) << "the agent did not survive the core image";
}

void AgentSandbox::ExpectHas(const std::string& text, const std::string& needle,
                             const std::string& why) {
  // The needle is printed as it is and only the text goes through Scrub, so the needle must not
  // itself be a secret.
  EXPECT_NE(text.find(needle), std::string::npos)
      << "missing \"" << needle << "\" " << why << "\n--- the end of the text:\n"
      << Scrub(Tail(text, 40));
}

void AgentSandbox::ExpectLacks(const std::string& text, const std::string& needle,
                               const std::string& why) {
  std::size_t at = text.find(needle);
  if (at == std::string::npos) return;
  // Cuts out the line of the first hit: in "a\nbad x\nc" the needle "bad" is at 2, the newlines
  // around it are at 1 and 7, and "bad x" is shown.
  std::size_t from = text.rfind('\n', at);
  std::size_t to = text.find('\n', at);
  from = from == std::string::npos ? 0 : from + 1;
  ADD_FAILURE() << "unexpected \"" << needle << "\" " << why << " in:\n"
                << Scrub(text.substr(from, to == std::string::npos ? std::string::npos : to - from));
}

std::string AgentSandbox::Scrub(std::string text) const {
  for (const Secret& s : KnownSecrets()) {
    for (const std::string& form : s.forms) {
      if (form.size() < 8) continue;
      for (std::size_t at = 0; (at = text.find(form, at)) != std::string::npos;) {
        text.replace(at, form.size(), "<" + s.kind + ">");
        // Steps over the marker just written, so the search goes on behind it and ends even if a
        // marker should contain the form. "<the device key>" moves it on by 14 + 2 characters.
        at += s.kind.size() + 2;
      }
    }
  }
  return text;
}

}  // namespace orvexa::system_test
