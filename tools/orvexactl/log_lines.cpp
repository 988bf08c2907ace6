#include "tools/orvexactl/log_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "lib/base/fd.h"

namespace orvexa::ctl {

namespace {

std::string_view WithoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Compares whole names, not parts of them. A file of "connection.cpp:483" is tried as
// "connection.cpp" and then as "connection".
bool MatchesComponent(const logger::LogEntry& entry, const std::string& name) {
  if (entry.Field("component") == name || entry.Field("func") == name) return true;
  std::string file = entry.Field("file");
  if (auto colon = file.rfind(':'); colon != std::string::npos) file.resize(colon);
  if (file.empty()) return false;
  if (file == name) return true;
  if (auto dot = file.rfind('.'); dot != std::string::npos) file.resize(dot);
  return file == name;
}

// Hands every line of `text` (without its line end) to `fn`.
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    fn(WithoutLineEnd(text.substr(start, end - start)));
    start = end + 1;
  }
}

// Hands the whole lines of `pending` to the sink and keeps the unfinished rest.
void EmitLines(std::string& pending, const LogFilter& filter,
               const std::function<void(std::string_view)>& sink) {
  std::size_t start = 0;
  for (std::size_t nl = pending.find('\n'); nl != std::string::npos;
       nl = pending.find('\n', start)) {
    std::string_view line = WithoutLineEnd(std::string_view(pending).substr(start, nl - start));
    if (Matches(filter, line)) sink(line);
    start = nl + 1;
  }
  // Erased once, after the loop, because the lines given to the sink are views into `pending`; a
  // sink that wants to keep one must copy it.
  pending.erase(0, start);
}

// Appends what the descriptor holds beyond its offset.
Result<bool> ReadMore(int fd, std::string& pending) {
  std::array<char, 65536> buf{};
  bool got = false;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(errno));
    // End of the file for now. False tells ReadLog that this call added nothing.
    if (n == 0) return got;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    got = true;
  }
}

}  // namespace

bool Matches(const LogFilter& filter, std::string_view line) {
  if (!filter.max_level && !filter.component) return true;
  std::optional<logger::LogEntry> entry = logger::ParseLogLine(line);
  if (!entry) return false;
  // Lower numbers are more severe: a limit of 3 passes error (2) and hides info (4). A negative
  // level is hidden under a level filter but can still pass a component filter alone.
  if (filter.max_level && (entry->level < 0 || entry->level > *filter.max_level)) return false;
  if (filter.component && !MatchesComponent(*entry, *filter.component)) return false;
  return true;
}

bool IsErrorEntry(const logger::LogEntry& entry) { return entry.level >= 0 && entry.level <= 2; }

std::string LastErrorLine(std::string_view log_text) {
  std::string last;
  ForEachLine(log_text, [&](std::string_view line) {
    if (std::optional<logger::LogEntry> entry = logger::ParseLogLine(line); entry && IsErrorEntry(*entry)) {
      last = std::string(line);
    }
  });
  return last;
}

std::vector<std::string> LastRunProblemsHolding(std::string_view log_text, std::string_view needle) {
  constexpr int kWarningLevel = 3;
  std::vector<std::string> found;
  ForEachLine(log_text, [&](std::string_view line) {
    std::optional<logger::LogEntry> entry = logger::ParseLogLine(line);
    if (!entry) return;
    if (entry->Field("msg").starts_with(kStartBanner)) {
      found.clear();
    } else if (entry->level >= 0 && entry->level <= kWarningLevel &&
               line.find(needle) != std::string_view::npos) {
      found.emplace_back(line);
    }
  });
  return found;
}

Result<void> ReadLog(const std::string& path, const LogFilter& filter, const FollowOptions& options,
                     const Context& stop, const std::function<void(std::string_view)>& sink) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  std::string pending;
  if (auto r = ReadMore(fd.Get(), pending); !r) return Fail(WrapF(r.error(), "read {}: {}", path, r.error()));
  EmitLines(pending, filter, sink);
  if (!options.follow) {
    // No further read follows, so a last line without a newline is judged now instead of waiting
    // in `pending`.
    if (!pending.empty() && Matches(filter, WithoutLineEnd(pending))) sink(WithoutLineEnd(pending));
    return Ok();
  }
  while (!stop.WaitFor(options.poll)) {
    auto more = ReadMore(fd.Get(), pending);
    if (!more) return Fail(WrapF(more.error(), "read {}: {}", path, more.error()));
    EmitLines(pending, filter, sink);
    // The path is looked at only after an empty read, so lines this read found in the old file
    // come out before any switch.
    if (*more) continue;
    struct stat open_st{};
    struct stat path_st{};
    if (::fstat(fd.Get(), &open_st) != 0) return Fail(PathError("stat", path, errno));
    if (::stat(path.c_str(), &path_st) != 0) continue;  // between rotation's renames
    if (path_st.st_dev != open_st.st_dev || path_st.st_ino != open_st.st_ino) {
      // Rotated: the old file was read to its end above; on to the new one.
      UniqueFd next(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!next) continue;
      fd = std::move(next);
      // An unfinished rest of the old file must not be joined to the first line of the new one.
      pending.clear();
    } else if (::lseek(fd.Get(), 0, SEEK_CUR) > path_st.st_size) {
      // Truncated in place: what it holds now is new.
      if (::lseek(fd.Get(), 0, SEEK_SET) < 0) return Fail(PathError("seek", path, errno));
      pending.clear();
    }
  }
  return Ok();
}

}  // namespace orvexa::ctl
