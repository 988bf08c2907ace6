// The rotated log file: one writer per log path, shared by the loggers of
// that path, and the line-end converter their entries pass through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/fd.h"

namespace orvexa::logger {

inline constexpr std::int64_t kSingleLogSize = 1048576;
inline constexpr int kKeepLogNum = 16;
// The most a writer holds back while its file takes no writes (a full disk).
inline constexpr std::size_t kHeldBackLimit = 256 * 1024;

// The line-end converter: "\n" becomes "\r\n", never split across outputs.
class ToCRLF {
 public:
  struct Progress {
    std::size_t written;  // bytes of dst filled
    std::size_t read;     // bytes of src consumed
    bool short_dst;       // stopped because dst had no room
  };
  Progress Transform(char* dst, std::size_t dst_len, std::string_view src) const;
  void Reset() {}
};

// One writer per log path, shared by every logger of that path; rotates the
// file above kSingleLogSize bytes before a write, keeping kKeepLogNum copies.
// Bytes a failed write left unwritten (a full disk, say) are held back, up
// to kHeldBackLimit, and written ahead of the next entry, so the file gets
// the same stream of entries, only later; entries beyond the limit are
// counted and a line tells how many were lost.
// Thread rule: Write may be called from any thread; `lock_` orders them.
class RotateLogWriter {
 public:
  explicit RotateLogWriter(std::string path);
  RotateLogWriter(const RotateLogWriter&) = delete;
  RotateLogWriter& operator=(const RotateLogWriter&) = delete;

  // Writes `bytes` as one entry: the rotation is decided once, before it, so
  // the entry lands whole in one file. Loggers hand over whole entries.
  Result<std::size_t> Write(std::string_view bytes);
  const std::string& Path() const { return path_; }

 private:
  Result<void> OpenLocked();
  Result<void> RotateLocked();
  // Writes the held-back bytes, then the note of lost entries; what the
  // file does not take stays held back.
  Result<void> WriteHeldBackLocked();
  std::mutex lock_;
  std::string path_;
  UniqueFd fd_;
  std::string held_back_;
  std::size_t lost_entries_ = 0;
};

// The shared writer of `path`, made on first use.
std::shared_ptr<RotateLogWriter> WriterFor(const std::string& path);

}  // namespace orvexa::logger
