// What a running process holds, read from /proc: its threads, its open
// descriptors and its resident memory. Tests of many connections compare
// two readings to find what was left behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvexa::system_test {

struct ProcessStats {
  int threads = 0;
  int descriptors = 0;
  std::int64_t rss_kb = 0;

  // "threads 12, descriptors 30, resident 41236 KiB"
  std::string Text() const;
};

// A reading of process `pid`; nullopt when it does not run (any more).
std::optional<ProcessStats> ReadProcessStats(pid_t pid);

}  // namespace orvexa::system_test
