#include "lib/nss/agent/file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "lib/nss/agent/log.h"
#include "lib/nss/agent/start_thread.h"

namespace orvexa::nss::agent {

namespace {

constexpr std::uint32_t kEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM;

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(const std::vector<std::string>& paths,
                                                        std::function<void()> changed) {
  UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify) return Fail(Wrap(ErrnoError(errno), "inotify_init1"));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Wrap(ErrnoError(errno), "eventfd"));
  std::map<int, std::set<std::string>> names;
  for (const std::string& path : paths) {
    const std::filesystem::path p(path);
    const std::string folder = p.parent_path().empty() ? "." : p.parent_path().string();
    const int wd = ::inotify_add_watch(inotify.Get(), folder.c_str(), kEvents | IN_ONLYDIR);
    if (wd < 0) {
      log.Warning("changes of '{}' are not watched ({})", path, PathError("watch", folder, errno));
      continue;
    }
    names[wd].insert(p.filename().string());
  }
  std::unique_ptr<FileWatcher> watcher(
      new FileWatcher(std::move(inotify), std::move(wake), std::move(names), std::move(changed)));
  auto thread = StartThread("the file watcher", [w = watcher.get()] { w->Loop(); });
  if (!thread) return Fail(thread.error());
  watcher->thread_ = std::move(*thread);
  return watcher;
}

FileWatcher::FileWatcher(UniqueFd inotify, UniqueFd wake, std::map<int, std::set<std::string>> names,
                         std::function<void()> changed)
    : inotify_(std::move(inotify)), wake_(std::move(wake)), names_(std::move(names)), changed_(std::move(changed)) {}

FileWatcher::~FileWatcher() { Stop(); }

void FileWatcher::Stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof(one));
  thread_.join();
}

bool FileWatcher::Concerns(const char* bytes, std::size_t size) const {
  bool concerns = false;
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    inotify_event e;
    std::memcpy(&e, bytes + at, sizeof(e));
    const char* name = bytes + at + sizeof(inotify_event);
    at += sizeof(inotify_event) + e.len;
    // Events were lost: any file may have changed.
    if ((e.mask & IN_Q_OVERFLOW) != 0) concerns = true;
    if (e.len == 0 || at > size) continue;
    auto it = names_.find(e.wd);
    if (it != names_.end() && it->second.contains(std::string(name, ::strnlen(name, e.len)))) concerns = true;
  }
  return concerns;
}

void FileWatcher::Loop() {
  alignas(inotify_event) char buf[16 * 1024];
  while (true) {
    pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {inotify_.Get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log.Error("watching the account files failed ({})", ErrnoError(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    bool concerns = false;
    while (true) {
      const ssize_t got = ::read(inotify_.Get(), buf, sizeof(buf));
      if (got <= 0) break;
      concerns = Concerns(buf, static_cast<std::size_t>(got)) || concerns;
    }
    if (concerns) changed_();
  }
}

}  // namespace orvexa::nss::agent
