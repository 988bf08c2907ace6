// Tells when one of a few files changed, through inotify on their folders:
// a file replaced by rename (IN_MOVED_TO), written and closed
// (IN_CLOSE_WRITE), removed or moved away. The account table and the
// machine's passwd and group files are replaced by rename, so both reach
// here; nothing is polled.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/fd.h"

namespace orvexa::nss::agent {

class FileWatcher {
 public:
  // Watches `paths`; `changed` runs on the watcher's thread after events
  // about one of them (once for the events read together). A folder that
  // cannot be watched (it does not exist) is logged and skipped; only a
  // failure of inotify itself, or of the thread's start, fails.
  [[nodiscard]] static Result<std::unique_ptr<FileWatcher>> Start(const std::vector<std::string>& paths,
                                                                  std::function<void()> changed);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  void Stop();

 private:
  FileWatcher(UniqueFd inotify, UniqueFd wake, std::map<int, std::set<std::string>> names,
              std::function<void()> changed);
  void Loop();
  // Whether the events in `bytes` name a watched file.
  bool Concerns(const char* bytes, std::size_t size) const;

  UniqueFd inotify_;
  UniqueFd wake_;
  const std::map<int, std::set<std::string>> names_;  // by watch descriptor
  const std::function<void()> changed_;
  std::thread thread_;
};

}  // namespace orvexa::nss::agent
