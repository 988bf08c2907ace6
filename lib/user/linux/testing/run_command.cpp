/*
 * Starts a program with posix_spawnp, waits for it and reads both of its outputs back from
 * in-memory files. RunCommand creates the two captures, Spawn puts them in place of the child's
 * descriptors 1 and 2, and WaitExit has to return before ReadCapture runs, or the text could be
 * incomplete. A failed step ends the run with its error.
 */
#include "lib/user/linux/testing/run_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/fd.h"

extern char** environ;

namespace orvexa::user::linux_accounts::testing {

namespace {

// An anonymous in-memory file that collects one output of the child; read
// after the child ended, so a talkative child never blocks on a full pipe.
Result<UniqueFd> NewCapture(const char* name) {
  // Close-on-exec keeps this descriptor out of the child; the duplicates made at 1 and 2 do not
  // carry the flag and stay open there.
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return Fail(Wrap(ErrnoError(errno), "memfd_create"));
  return UniqueFd(fd);
}

Result<std::string> ReadCapture(const UniqueFd& fd) {
  // Parent and child share one file offset, which stands after the child's last write, so reading
  // starts with a rewind.
  if (::lseek(fd.Get(), 0, SEEK_SET) < 0) return Fail(Wrap(ErrnoError(errno), "lseek"));
  return ReadAll(fd.Get());
}

// Spawns argv with stdin from /dev/null and stdout/stderr into the captures.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const UniqueFd& out,
                    const UniqueFd& err) {
  std::vector<char*> args;
  // Only pointers are stored, so argv must stay unchanged until the spawn call returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out.Get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err.Get(), 2);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so `rc` and not errno goes into the error.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Wrap(ErrnoError(rc), "start " + argv[0]));
  return pid;
}

Result<int> WaitExit(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait while the child still runs; only then is it repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Wrap(ErrnoError(errno), "waitpid"));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<CommandOutput> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no program to run");
  auto out = NewCapture("stdout");
  if (!out) return Fail(out.error());
  auto err = NewCapture("stderr");
  if (!err) return Fail(err.error());
  auto pid = Spawn(argv, *out, *err);
  if (!pid) return Fail(pid.error());
  auto code = WaitExit(*pid);
  if (!code) return Fail(code.error());

  CommandOutput result;
  result.exit_code = *code;
  auto out_text = ReadCapture(*out);
  if (!out_text) return Fail(out_text.error());
  result.out = std::move(*out_text);
  auto err_text = ReadCapture(*err);
  if (!err_text) return Fail(err_text.error());
  result.err = std::move(*err_text);
  return result;
}

}  // namespace orvexa::user::linux_accounts::testing
