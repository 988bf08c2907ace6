#include "lib/user/linux/user_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "lib/base/fd.h"
#include "lib/user/context/user_interface.h"

namespace orvexa::user::linux_accounts {

namespace {

// At most this many processes are watched at once; the wait looks again
// when one of them ends.
constexpr std::size_t kMaxWatched = 256;
// How soon a wait looks again at processes it could not watch (no pidfd:
// an old kernel, or a descriptor limit reached).
constexpr std::chrono::milliseconds kUnwatchableRecheck{100};

// A descriptor that becomes readable when the process ends (the C
// library's own declaration lacks C linkage in this release).
int OpenPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::optional<pid_t> PidOf(std::string_view entry) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
  if (ec != std::errc() || end != entry.data() + entry.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The value of the `key` line of a status file ("Uid:\t0\t0\t0\t0").
std::string_view Field(std::string_view status, std::string_view key) {
  for (std::size_t at = 0; at < status.size();) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.starts_with(key)) return line.substr(key.size());
    at = end + 1;
  }
  return {};
}

// Whether a status file tells of a live process of `uid`.
bool IsLiveProcessOf(std::string_view status, uid_t uid) {
  std::string_view state = Field(status, "State:");
  if (state.find('Z') != std::string_view::npos || state.find('X') != std::string_view::npos) return false;
  std::string_view ids = Field(status, "Uid:");
  for (int i = 0; i < 3; ++i) {  // real, effective, saved
    std::size_t start = ids.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    ids.remove_prefix(start);
    std::size_t len = std::min(ids.find_first_of(" \t"), ids.size());
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(ids.data(), ids.data() + len, value);
    if (ec == std::errc() && value == uid) return true;
    ids.remove_prefix(len);
  }
  return false;
}

}  // namespace

std::vector<pid_t> ProcessesOf(uid_t uid, const std::string& proc_dir) {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_dir.c_str()), ::closedir);
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::optional<pid_t> pid = PidOf(entry->d_name);
    if (!pid) continue;
    const std::string path = proc_dir + "/" + entry->d_name + "/status";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;  // gone meanwhile
    Result<std::string> status = ReadAll(fd.Get());
    if (status && IsLiveProcessOf(*status, uid)) pids.push_back(*pid);
  }
  return pids;
}

Result<void> WaitForNoProcesses(uid_t uid, Duration timeout, const Context* stop) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::max(timeout, Duration::zero());
  UniqueFd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopped) return Fail(ErrnoError(errno));
  const int stopped_fd = stopped.Get();
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop != nullptr) {
    on_stop.emplace(stop->Token(), std::function<void()>([stopped_fd] {
                      const std::uint64_t one = 1;
                      (void)!::write(stopped_fd, &one, sizeof one);
                    }));
  }
  while (true) {
    std::vector<pid_t> pids = ProcessesOf(uid);
    if (pids.empty()) return Ok();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || (stop != nullptr && stop->Done())) return Fail(ErrProcessesRemain);
    std::vector<UniqueFd> watched;
    std::vector<pollfd> fds{{stopped_fd, POLLIN, 0}};
    bool ended = false;        // a process ended between the listing and its pidfd
    bool unwatchable = false;  // the kernel gives no pidfd for a process
    for (pid_t pid : pids) {
      if (watched.size() == kMaxWatched) break;
      UniqueFd fd(OpenPidFd(pid));
      if (!fd) {
        (errno == ESRCH ? ended : unwatchable) = true;
        continue;
      }
      fds.push_back({fd.Get(), POLLIN, 0});
      watched.push_back(std::move(fd));
    }
    if (ended) continue;  // look again at once
    // A process that cannot be watched is looked at again after a while.
    const auto wait = unwatchable ? std::min(left, kUnwatchableRecheck) : left;
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      return Fail(ErrnoError(errno));
    }
  }
}

}  // namespace orvexa::user::linux_accounts
