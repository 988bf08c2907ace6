/*
 * Writes and reads log lines made of key=value fields parted by spaces. AppendField grows a line
 * field by field and quotes a value that holds a byte outside the bare set. ParseLogLine walks a
 * line once from left to right, undoes the quoting, collects the fields in line order and last
 * derives the level from the "level" field. Both directions share one escape table, so a change
 * there alters writing and reading together. A malformed field gives no entry at all, not a
 * partial one.
 */
#include "lib/logger/log_line.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "lib/base/text.h"

namespace orvexa::logger {

namespace {

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// The bytes a quoted value writes as a backslash and a letter; the other
// control bytes are written as \xHH.
struct Escape {
  char byte;
  char letter;
};
// No letter here may be x, because UnquoteAt takes x as the start of a hex pair before it looks in
// this table.
constexpr std::array<Escape, 9> kEscapes = {{{'"', '"'},
                                             {'\\', '\\'},
                                             {'\n', 'n'},
                                             {'\r', 'r'},
                                             {'\t', 't'},
                                             {'\a', 'a'},
                                             {'\b', 'b'},
                                             {'\f', 'f'},
                                             {'\v', 'v'}}};

// The escape of `byte`, or of `letter`; null when there is none.
const Escape* EscapeOf(char byte) {
  const auto* it = std::find_if(kEscapes.begin(), kEscapes.end(), [&](const Escape& k) { return k.byte == byte; });
  return it == kEscapes.end() ? nullptr : it;
}
const Escape* EscapeByLetter(char letter) {
  const auto* it = std::find_if(kEscapes.begin(), kEscapes.end(), [&](const Escape& k) { return k.letter == letter; });
  return it == kEscapes.end() ? nullptr : it;
}

void AppendValue(std::string& out, std::string_view value) {
  // An empty value passes this test too: the field then ends at its equals sign and parses back as
  // empty.
  if (std::all_of(value.begin(), value.end(), [](char c) { return IsBareChar(static_cast<unsigned char>(c)); })) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (char ch : value) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare below 0x20 and are
    // copied unescaped.
    auto c = static_cast<unsigned char>(ch);
    if (const auto* e = EscapeOf(ch)) {
      out.push_back('\\');
      out.push_back(e->letter);
    } else if (c < 0x20 || c == 0x7f) {
      out.append(fmt::format("\\x{:02x}", c));
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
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
    if (e == 'x') {
      if (pos + 2 > line.size()) return std::nullopt;
      int hi = HexDigitValue(line[pos]);
      int lo = HexDigitValue(line[pos + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For \x1b this is 1 * 16 + 11 = 27.
      out.push_back(static_cast<char>(hi * 16 + lo));
      pos += 2;
      continue;
    }
    const Escape* known = EscapeByLetter(e);
    out.push_back(known != nullptr ? known->byte : e);  // anything else stands for itself
  }
  return std::nullopt;
}

// Takes off at most one \n and then one \r, in that order, so that \r\n goes whole. Left on, they
// would join an unquoted last value, which runs to the next space.
std::string_view WithoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// The key is written as given, so it must be non-empty and hold only IsKeyChar bytes for
// ParseLogLine to read the line back.
void AppendField(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line.push_back(' ');
  line.append(key);
  line.push_back('=');
  AppendValue(line, value);
}

// For a repeated key the first field wins; a missing key and an empty value look the same.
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
      // A closing quote must end the field: a="b"c is rejected.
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
  // An unknown level does not fail the line; entry.level keeps its initial value.
  if (auto level = ParseLevelName(entry.Field("level"))) entry.level = *level;
  return entry;
}

// A name's index in kLevelNames is its level, and numbers count only from 0 to 6: "Warn" gives 3,
// "4" gives 4, "7" gives nothing.
std::optional<int> ParseLevelName(std::string_view text) {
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

}  // namespace orvexa::logger
