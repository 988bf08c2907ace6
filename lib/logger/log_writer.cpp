/*
 * Appends whole entries to one file per path and shifts full files into numbered copies. Write
 * opens the file on first use, rotates it if it is already too large, queues the entry behind any
 * held-back bytes and then drains that queue. The methods ending in Locked expect the caller to
 * hold `lock_`. WriterFor hands the same writer to every caller with the same path, so they share
 * one lock and one queue.
 */
#include "lib/logger/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "lib/logger/logger.h"

namespace orvexa::logger {

namespace {

std::mutex& WritersMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::shared_ptr<RotateLogWriter>>& Writers() {
  static std::map<std::string, std::shared_ptr<RotateLogWriter>> writers;
  return writers;
}

// Writes as much of `bytes` as the file takes and drops that from the
// front of `bytes`; the error is the one that stopped it.
Result<void> WriteSome(int fd, std::string& bytes) {
  std::size_t done = 0;
  Result<void> result = Ok();
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as a full disk.
    if (n <= 0) {
      result = Fail(ErrnoError(n < 0 ? errno : ENOSPC));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Also after a failure, so that bytes the file took are not written twice: of 10 bytes with 4
  // taken, the last 6 stay.
  bytes.erase(0, done);
  return result;
}

}  // namespace

ToCRLF::Progress ToCRLF::Transform(char* dst, std::size_t dst_len, std::string_view src) const {
  Progress p{0, 0, false};
  while (p.read < src.size()) {
    char c = src[p.read];
    if (c == '\n') {
      if (dst_len - p.written < 2) {
        p.short_dst = true;
        break;
      }
      dst[p.written++] = '\r';
      dst[p.written++] = '\n';
    } else {
      if (dst_len - p.written < 1) {
        p.short_dst = true;
        break;
      }
      dst[p.written++] = c;
    }
    ++p.read;
  }
  return p;
}

RotateLogWriter::RotateLogWriter(std::string path) : path_(std::move(path)) {}

Result<void> RotateLogWriter::OpenLocked() {
  fd_.Reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd_) {
    // Saved first, because writing the note may change errno.
    int err = errno;
    WriteStderrFile("Failed to open log at '" + path_ + "'");
    return Fail(PathError("open", path_, err));
  }
  return Ok();
}

// Closes the full file, shifts the copies up by one (the oldest goes) and
// opens a new file.
Result<void> RotateLogWriter::RotateLocked() {
  if (auto closed = fd_.Close(); !closed) {
    WriteStderrFile("Failed to close log at '" + path_ + "'");
    return Fail(PathError("close", path_, closed.error()));
  }
  ::unlink(fmt::format("{}_{}", path_, kKeepLogNum).c_str());
  // From the top down, 15 to 16 first and 1 to 2 last; the other way round, _1 would overwrite _2
  // before _2 had moved.
  for (int i = kKeepLogNum - 1; i >= 1; --i) {
    ::rename(fmt::format("{}_{}", path_, i).c_str(), fmt::format("{}_{}", path_, i + 1).c_str());
  }
  ::rename(path_.c_str(), (path_ + "_1").c_str());
  return OpenLocked();
}

Result<std::size_t> RotateLogWriter::Write(std::string_view bytes) {
  std::lock_guard lock(lock_);
  if (!fd_) {
    if (auto r = OpenLocked(); !r) return Fail(r.error());
  }
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) {
    int err = errno;
    WriteStderrFile("Failed to stat log at '" + path_ + "'");
    return Fail(PathError("stat", path_, err));
  }
  // The entry's own length does not count, so a file of exactly kSingleLogSize bytes still takes
  // it and ends up larger.
  if (st.st_size > kSingleLogSize) {
    if (auto r = RotateLocked(); !r) return Fail(r.error());
  }
  // Bytes held back from earlier entries go first; an entry that does not
  // fit beside them is only counted.
  if (!held_back_.empty() && held_back_.size() + bytes.size() > kHeldBackLimit) {
    ++lost_entries_;
  } else {
    held_back_.append(bytes);
  }
  // An error here does not mean the entry is gone: its unwritten bytes wait in `held_back_`.
  if (auto r = WriteHeldBackLocked(); !r) return Fail(r.error());
  return bytes.size();
}

Result<void> RotateLogWriter::WriteHeldBackLocked() {
  if (auto written = WriteSome(fd_.Get(), held_back_); !written) {
    return Fail(PathError("write", path_, written.error()));
  }
  if (lost_entries_ == 0) return Ok();
  // The queue is empty at this point, so the note can replace it. The count is cleared before the
  // call below, which therefore ends after one more round; a note that does not fit waits like any
  // other bytes.
  held_back_ = fmt::format("({} log entries were lost: the file took no writes)\r\n", lost_entries_);
  lost_entries_ = 0;
  return WriteHeldBackLocked();
}

// Paths are compared as text, so two spellings of one file would get two writers.
std::shared_ptr<RotateLogWriter> WriterFor(const std::string& path) {
  std::lock_guard lock(WritersMutex());
  auto& w = Writers()[path];
  if (!w) w = std::make_shared<RotateLogWriter>(path);
  return w;
}

}  // namespace orvexa::logger
