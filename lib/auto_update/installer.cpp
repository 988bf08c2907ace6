// RunInstaller: dpkg on the package, started detached from the agent.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/internal.h"
#include "lib/auto_update/log.h"
#include "lib/utils/run_program.h"

extern char** environ;

namespace orvexa::auto_update {

namespace {

// The installer asks nothing: it runs with nobody to answer.
constexpr const char* kFrontendVariable = "DEBIAN_FRONTEND";
constexpr const char* kNoninteractive = "DEBIAN_FRONTEND=noninteractive";

std::vector<std::string> InstallerArgs(const std::string& path, const Options& options) {
  return {options.installer, "--force-confdef", "--force-confold", "-i", path};
}

bool SystemdRunsTheMachine(const Options& options) {
  struct stat st {};
  return ::stat(options.systemd_runtime_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The installer as a transient unit of its own, outside the agent's unit,
// its sandbox and its stop. systemd-run returns once the unit has started
// the installer (or failed to); the installer's own end is not waited for.
Result<void> StartInUnit(const std::string& path, const Options& options, const Context* stop) {
  const std::string unit = "orvexa-agent-upgrade-" + RandomTag();
  utils::ProgramRun run;
  run.argv = {options.systemd_run,
              "--unit=" + unit,
              "--description=Orvexa agent upgrade",
              "--collect",
              "--quiet",
              "--property=Type=exec",
              std::string("--setenv=") + kNoninteractive,
              "--"};
  for (std::string& arg : InstallerArgs(path, options)) run.argv.push_back(std::move(arg));
  run.timeout = ProgramTimeout(options.systemd_run_timeout);
  run.stop = stop;
  auto outcome = utils::RunProgram(run);
  if (!outcome) {
    // systemd may still start the unit that systemd-run asked for.
    if (Is(outcome.error(), utils::ErrProgramTimedOut) || Is(outcome.error(), utils::ErrProgramStopped)) {
      return Fail(Errorf("{}; the unit '{}' may still start", outcome.error(), unit).WithCause(ErrInstallerMayRun));
    }
    return Fail(outcome.error());
  }
  if (!outcome->Succeeded()) {
    return Failf("'{}' did not start the unit '{}': {}", options.systemd_run, unit, outcome->Describe());
  }
  log.Info("installer started as the transient unit '{}'", unit);
  return Ok();
}

// The attributes and file actions that start a program clean: a new
// session, no blocked signal, every signal at its default, and no descriptor
// but 0, 1 and 2.
class CleanSpawn {
 public:
  CleanSpawn() {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    rc_ = posix_spawnattr_init(&attr_);
    if (rc_ != 0) return;
    attr_ok_ = true;
    rc_ = posix_spawn_file_actions_init(&actions_);
    if (rc_ != 0) return;
    actions_ok_ = true;
    rc_ = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc_ == 0) rc_ = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc_ == 0) {
      rc_ = posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc_ == 0) rc_ = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~CleanSpawn() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  CleanSpawn(const CleanSpawn&) = delete;
  CleanSpawn& operator=(const CleanSpawn&) = delete;

  // 0, or the error number of the failed set-up.
  int SetupError() const { return rc_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
  int rc_ = 0;
};

// The agent's environment with the installer's frontend set.
std::vector<std::string> InstallerEnvironment() {
  std::vector<std::string> env;
  const std::size_t name_length = std::strlen(kFrontendVariable);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, kFrontendVariable, name_length) == 0 && (*e)[name_length] == '=') continue;
    env.emplace_back(*e);
  }
  env.emplace_back(kNoninteractive);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The installer in a new session of its own, without a shell, not waited for.
Result<void> StartInSession(const std::string& path, const Options& options) {
  CleanSpawn spawn;
  if (spawn.SetupError() != 0) {
    return Fail(Wrap(ErrnoError(spawn.SetupError()), fmt::format("exec: \"{}\"", options.installer)));
  }
  std::vector<std::string> args = InstallerArgs(path, options);
  std::vector<std::string> env = InstallerEnvironment();
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, options.installer.c_str(), spawn.Actions(), spawn.Attr(),
                          argv.data(), envp.data());
  if (rc != 0) return Fail(Wrap(ErrnoError(rc), fmt::format("exec: \"{}\"", options.installer)));
  // Nobody looks at the installer's result; reap it so it leaves no zombie.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  log.Info("installer started in a new session (process {}), systemd does not run this machine", pid);
  return Ok();
}

}  // namespace

Result<void> RunInstaller(const std::string& path, const Options& options, const Context* stop) {
  if (SystemdRunsTheMachine(options)) return StartInUnit(path, options, stop);
  return StartInSession(path, options);
}

}  // namespace orvexa::auto_update
