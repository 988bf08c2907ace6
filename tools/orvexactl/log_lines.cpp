#include "tools/orvexactl/log_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "lib/base/fd.h"
#include "lib/base/text.h"

namespace orvexa::ctl {

namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// The value of a quoted field from just after its opening quote; `pos` ends
// after the closing quote. Nothing when the quote is not closed.
std::optional<std::string> UnquoteAt(std::string_view line, std::size_t& pos) {
  std::string out;
  while (pos < line.size()) {
    char c = line[pos++];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos >= line.size()) return std::nullopt;
    char e = line[pos++];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        if (pos + 2 > line.size()) return std::nullopt;
        int hi = HexDigitValue(line[pos]);
        int lo = HexDigitValue(line[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        pos += 2;
        break;
      }
      default: out.push_back(e);  // \" and \\ and anything else stand for themselves
    }
  }
  return std::nullopt;
}

std::string_view WithoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool MatchesComponent(const LogEntry& entry, const std::string& name) {
  if (entry.Field("component") == name || entry.Field("func") == name) return true;
  std::string file = entry.Field("file");
  if (auto colon = file.rfind(':'); colon != std::string::npos) file.resize(colon);
  if (file.empty()) return false;
  if (file == name) return true;
  if (auto dot = file.rfind('.'); dot != std::string::npos) file.resize(dot);
  return file == name;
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
    if (n == 0) return got;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    got = true;
  }
}

}  // namespace

std::string LogEntry::Field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return "";
}

std::optional<LogEntry> ParseLogLine(std::string_view line) {
  line = WithoutLineEnd(line);
  LogEntry entry;
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (line[pos] == ' ') {
      ++pos;
      continue;
    }
    std::size_t key_start = pos;
    while (pos < line.size() && IsKeyChar(line[pos])) ++pos;
    if (pos == key_start || pos >= line.size() || line[pos] != '=') return std::nullopt;
    std::string key(line.substr(key_start, pos - key_start));
    ++pos;
    std::string value;
    if (pos < line.size() && line[pos] == '"') {
      ++pos;
      auto unquoted = UnquoteAt(line, pos);
      if (!unquoted) return std::nullopt;
      value = std::move(*unquoted);
      if (pos < line.size() && line[pos] != ' ') return std::nullopt;
    } else {
      std::size_t end = line.find(' ', pos);
      if (end == std::string_view::npos) end = line.size();
      value = std::string(line.substr(pos, end - pos));
      pos = end;
    }
    entry.fields.emplace_back(std::move(key), std::move(value));
  }
  if (entry.fields.empty()) return std::nullopt;
  if (auto level = ParseLevel(entry.Field("level"))) entry.level = *level;
  return entry;
}

std::optional<int> ParseLevel(std::string_view text) {
  std::string lower = ToLower(TrimSpace(text));
  if (lower == "warn") return 3;
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (lower == kLevelNames[i]) return static_cast<int>(i);
  }
  if (std::optional<std::int64_t> n = ParseDecimal(lower); n && *n >= 0 && *n <= 6) {
    return static_cast<int>(*n);
  }
  return std::nullopt;
}

bool Matches(const LogFilter& filter, std::string_view line) {
  if (!filter.max_level && !filter.component) return true;
  std::optional<LogEntry> entry = ParseLogLine(line);
  if (!entry) return false;
  if (filter.max_level && (entry->level < 0 || entry->level > *filter.max_level)) return false;
  if (filter.component && !MatchesComponent(*entry, *filter.component)) return false;
  return true;
}

bool IsErrorEntry(const LogEntry& entry) { return entry.level >= 0 && entry.level <= 2; }

std::string LastErrorLine(std::string_view log_text) {
  std::string last;
  std::size_t start = 0;
  while (start < log_text.size()) {
    std::size_t nl = log_text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? log_text.size() : nl;
    std::string_view line = WithoutLineEnd(log_text.substr(start, end - start));
    if (std::optional<LogEntry> entry = ParseLogLine(line); entry && IsErrorEntry(*entry)) {
      last = std::string(line);
    }
    start = end + 1;
  }
  return last;
}

Result<void> ReadLog(const std::string& path, const LogFilter& filter, const FollowOptions& options,
                     const Context& stop, const std::function<void(std::string_view)>& sink) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  std::string pending;
  if (auto r = ReadMore(fd.Get(), pending); !r) return Fail(WrapF(r.error(), "read {}: {}", path, r.error()));
  EmitLines(pending, filter, sink);
  if (!options.follow) {
    if (!pending.empty() && Matches(filter, WithoutLineEnd(pending))) sink(WithoutLineEnd(pending));
    return Ok();
  }
  while (!stop.WaitFor(options.poll)) {
    auto more = ReadMore(fd.Get(), pending);
    if (!more) return Fail(WrapF(more.error(), "read {}: {}", path, more.error()));
    EmitLines(pending, filter, sink);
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
