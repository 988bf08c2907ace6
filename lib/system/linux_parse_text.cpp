// Text helpers shared by the parsers of the Linux inventory sources.

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/text.h"
#include "lib/system/linux_parse.h"

namespace orvexa::system::parse {

// The result is a view into `s`, so the text behind it must live as long. Text of white space
// alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Removes a single newline and leaves other white space alone.
std::string StripNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the whole rest.
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Splits at spaces only, so a tab stays inside its field. Runs of spaces make no empty fields.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    fields.push_back(line.substr(i, j - i));
    i = j;
  }
  return fields;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr shortens the count when `s` is shorter than the prefix, so the comparison is then
  // simply false.
  return s.substr(0, prefix.size()) == prefix;
}

// "/dev/sda2/" gives "sda2", while "/" alone gives an empty name.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsHex(char c) { return HexDigitValue(c) >= 0; }

// Negative for a character that is no hex digit, so check with IsHex first.
int HexValue(char c) { return HexDigitValue(c); }

}  // namespace orvexa::system::parse
