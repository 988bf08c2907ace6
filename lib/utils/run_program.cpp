#include "lib/utils/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "lib/base/fd.h"
#include "lib/base/text.h"

namespace orvexa::utils {

namespace {

using Clock = std::chrono::steady_clock;

// The program's path: argv[0] itself when it names a path, else the first
// executable file of that name in the search folders.
std::optional<std::string> Resolve(const std::string& name, const std::string& search_path) {
  // A name with a slash is not checked here; a bad path comes back as an error from posix_spawn.
  if (name.find('/') != std::string::npos) return name;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string folder = search_path.substr(start, end - start);
    // Empty entries are skipped, so a stray ':' does not stand for the current folder as it would
    // in a shell's PATH.
    if (!folder.empty()) {
      std::string candidate = folder + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// A socket pair stands in for the input pipe, so that writing to a program
// that has already ended fails with EPIPE instead of raising SIGPIPE.
struct Channels {
  // The parent writes to in_parent and reads from out_parent and err_parent; the child ends become
  // the program's 0, 1 and 2.
  UniqueFd in_parent, in_child;
  UniqueFd out_parent, out_child;
  UniqueFd err_parent, err_child;
};

// Each descriptor gets its owner right after the call that made it, so a later failure closes the
// earlier ones. Close-on-exec keeps them out of programs that other threads start in the meantime.
Result<Channels> OpenChannels() {
  Channels c;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Fail(WrapF(ErrnoError(errno), "socketpair: {}", ErrnoError(errno)));
  }
  c.in_parent.Reset(sv[0]);
  c.in_child.Reset(sv[1]);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(WrapF(ErrnoError(errno), "pipe: {}", ErrnoError(errno)));
  c.out_parent.Reset(fds[0]);
  c.out_child.Reset(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(WrapF(ErrnoError(errno), "pipe: {}", ErrnoError(errno)));
  c.err_parent.Reset(fds[0]);
  c.err_child.Reset(fds[1]);
  return c;
}

// The environment entry that keeps the name service module of a program
// the agent runs from asking the agent (which may be waiting for that very
// program): the module answers from its cache alone.
std::string CacheOnlyEntry() { return std::string(kNameServiceCacheOnlyEnv) + "=1"; }

bool SetsVariable(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return true;
  }
  return false;
}

// Starts the program with the three channels as its 0, 1 and 2 and every
// other descriptor closed; the signal mask and dispositions start clean.
Result<pid_t> Spawn(const std::string& path, const ProgramRun& run, const Channels& c) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return Fail(ErrnoError(rc));
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Fail(ErrnoError(rc));
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawn_file_actions_adddup2(&actions, c.in_child.Get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, c.out_child.Get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, c.err_child.Get(), 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> argv;
    for (const std::string& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : run.env) envp.push_back(const_cast<char*>(e.c_str()));
    std::string cache_only = CacheOnlyEntry();
    if (!SetsVariable(run.env, kNameServiceCacheOnlyEnv)) envp.push_back(cache_only.data());
    envp.push_back(nullptr);
    rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(ErrnoError(rc));
  return pid;
}

// Appends what is there to read (up to the limit; the rest is read and
// dropped); at the end of the stream the descriptor is closed.
void Drain(UniqueFd& fd, std::string& into) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
    if (n > 0) {
      // With 65,000 bytes kept, a read of 4,096 has room for 536 and the rest is dropped. Reading
      // on past the limit keeps the program from blocking on a full pipe.
      std::size_t room = kProgramOutputLimit - std::min(into.size(), kProgramOutputLimit);
      into.append(buf, std::min(static_cast<std::size_t>(n), room));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Empty for now, so the descriptor stays open for the next round. End of stream or another
    // error closes it below, which takes it out of the poll loop.
    if (n < 0 && errno == EAGAIN) return;
    fd.Reset();
    return;
  }
}

// Drain reads until nothing is left, so on a blocking descriptor its last read would stall the
// whole loop.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// "30s" for whole seconds, else "200ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The descriptor turns readable when the process ends, so one poll can watch it together with the
// channels.
int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::string ProgramOutcome::Describe() const {
  std::string what = exit_status >= 0 ? fmt::format("exit status {}", exit_status)
                                      : fmt::format("killed by signal {}", signal);
  std::string_view text = TrimSpace(err);
  if (text.empty()) text = TrimSpace(out);
  if (!text.empty()) what += fmt::format(": {}", text);
  return what;
}

Result<ProgramOutcome> RunProgram(const ProgramRun& run) {
  if (run.argv.empty()) return Fail("unable to start a program: no program named");
  const std::string& name = run.argv[0];
  std::optional<std::string> path = Resolve(name, run.search_path);
  if (!path) return Failf("unable to start '{}': not found in {}", name, run.search_path);
  auto channels = OpenChannels();
  if (!channels) return Fail(WrapF(channels.error(), "unable to start '{}': {}", name, channels.error()));
  auto pid = Spawn(*path, run, *channels);
  if (!pid) return Fail(WrapF(pid.error(), "unable to start '{}': {}", name, pid.error()));
  channels->in_child.Reset();
  channels->out_child.Reset();
  channels->err_child.Reset();
  UniqueFd pidfd(PidFd(*pid));

  ProgramOutcome outcome;
  UniqueFd& in = channels->in_parent;
  UniqueFd& out = channels->out_parent;
  UniqueFd& err = channels->err_parent;
  SetNonBlocking(in.Get());
  SetNonBlocking(out.Get());
  SetNonBlocking(err.Get());
  std::size_t written = 0;
  if (run.input.empty()) in.Reset();
  const Clock::time_point deadline = Clock::now() + run.timeout;
  bool exited = !pidfd.Valid();  // without a process descriptor: wait for the outputs' end
  bool timed_out = false;
  bool stopped = false;
  std::optional<Error> watch_error;
  // With a stop to watch, the waits are short enough to notice it soon.
  const std::int64_t longest_wait_ms = run.stop != nullptr ? 100 : 1000;
  while (out.Valid() || err.Valid() || (!exited && pidfd.Valid())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (run.stop != nullptr && run.stop->Done()) {
      stopped = true;
      break;
    }
    pollfd fds[4];
    nfds_t n = 0;
    auto add = [&](UniqueFd& fd, short events) {
      if (fd.Valid()) fds[n++] = {fd.Get(), events, 0};
    };
    add(in, POLLOUT);
    add(out, POLLIN);
    add(err, POLLIN);
    if (!exited) add(pidfd, POLLIN);
    int ready = ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(left.count(), longest_wait_ms)));
    if (ready < 0 && errno != EINTR) {
      // Nothing more can be watched: the program is stopped, not waited for.
      watch_error = ErrnoError(errno);
      break;
    }
    if (in.Valid()) {
      ssize_t w = ::send(in.Get(), run.input.data() + written, run.input.size() - written,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == run.input.size()) in.Reset();
    }
    if (out.Valid()) Drain(out, outcome.out);
    if (err.Valid()) Drain(err, outcome.err);
    if (!exited && pidfd.Valid()) {
      pollfd p{pidfd.Get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        exited = true;
        // A descendant may keep the outputs open: read what is there and stop.
        if (out.Valid()) Drain(out, outcome.out);
        if (err.Valid()) Drain(err, outcome.err);
        break;
      }
    }
  }
  if (timed_out || stopped || watch_error) ::kill(*pid, SIGKILL);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(*pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    // Reaped elsewhere (or SIGCHLD ignored): how it ended is unknown, which
    // is no success.
    Error cause = ErrnoError(errno);
    return Fail(WrapF(cause, "unable to learn how '{}' ended: {}", name, cause));
  }
  if (timed_out) {
    return Fail(Errorf("'{}' did not end within {} and was stopped", name, DurationText(run.timeout))
                    .WithCause(ErrProgramTimedOut));
  }
  if (stopped) return Fail(Errorf("'{}' was stopped before it ended", name).WithCause(ErrProgramStopped));
  if (watch_error) {
    return Fail(WrapF(*watch_error, "unable to watch '{}', which was stopped: {}", name, *watch_error));
  }
  if (WIFEXITED(status)) {
    outcome.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace orvexa::utils
