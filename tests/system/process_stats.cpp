/*
 * Takes one reading of a process from /proc: threads and resident size from its status file,
 * descriptors by counting the entries of its fd folder. Without a thread count or a complete fd
 * listing there is no reading.
 */
#include "tests/system/process_stats.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvexa::system_test {

namespace fs = std::filesystem;

std::string ProcessStats::Text() const {
  std::ostringstream out;
  out << "threads " << threads << ", descriptors " << descriptors << ", resident " << rss_kb
      << " KiB";
  return out.str();
}

std::optional<ProcessStats> ReadProcessStats(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  if (!status) return std::nullopt;
  ProcessStats stats;
  bool threads_seen = false;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Threads:") threads_seen = static_cast<bool>(fields >> stats.threads);
    if (key == "VmRSS:") fields >> stats.rss_kb;
  }
  // A process that ended but was not waited for has no threads left.
  if (!threads_seen) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++stats.descriptors;
  }
  // An error also ends the iteration, so a folder that vanished midway would otherwise pass for a
  // small count.
  if (ec) return std::nullopt;
  return stats;
}

}  // namespace orvexa::system_test
