#include "lib/user/linux/text/account_text.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "lib/base/text.h"

namespace orvexa::user::linux_accounts {

namespace {

// Counted in bytes, not characters: "zoë" takes 4 of the 32.
constexpr std::size_t kMaxUserNameBytes = 32;

bool IsControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// Why `name` cannot be a user name, or nothing.
std::optional<std::string> UserNameFault(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name.size() > kMaxUserNameBytes) return fmt::format("it is longer than {} bytes", kMaxUserNameBytes);
  if (!IsUtf8(name)) return "it is not UTF-8 text";
  if (name == "." || name == "..") return "it names a folder";
  if (name.front() == '-' || name.front() == '+' || name.front() == '~') {
    return fmt::format("it starts with '{}'", name.front());
  }
  // Cleared by the first byte that is no digit, so "1abc" passes while "12345" is refused.
  bool digits_only = true;
  for (char c : name) {
    // Tested before white space, so a tab is reported as a control character.
    if (IsControl(c)) return "it holds a control character";
    if (IsSpace(c)) return "it holds white space";
    if (c == ':' || c == ',' || c == '/') return fmt::format("it holds '{}'", c);
    if (c < '0' || c > '9') digits_only = false;
  }
  if (digits_only) return "it is a number";
  return std::nullopt;
}

// A number as login.defs writes it (strtoul with base 0), or nothing.
std::optional<unsigned long> ParseDefsNumber(std::string_view text) {
  std::string s(text);
  // strtoul would take a sign and turn "-5" into a huge positive number.
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "0x7530" gives 30000, "0100" gives 64 and "1000" stays 1000.
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  // Refuses overflow, a text without digits and anything left after the number, such as "10x".
  if (errno != 0 || end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace

Result<void> CheckUserName(std::string_view name) {
  if (auto fault = UserNameFault(name)) {
    // The name is shown only when it is printable text.
    std::string shown = IsUtf8(name) ? std::string(name) : std::string("?");
    // Replacing single bytes cannot break a character here: in UTF-8 the bytes of a multi-byte
    // character are all 0x80 or higher.
    for (char& c : shown) {
      if (IsControl(c)) c = '?';
    }
    return Failf("the name '{}' cannot be a user name on this system ({})", shown, *fault);
  }
  return Ok();
}

Result<void> CheckFullName(std::string_view full_name) {
  for (char c : full_name) {
    std::string_view what;
    switch (c) {
      case ':':
        what = "':'";
        break;
      case ',':
        what = "','";
        break;
      case '=':
        what = "'='";
        break;
      case '\n':
      case '\r':
        what = "a line end";
        break;
      case '\0':
        what = "a NUL character";
        break;
      default:
        // usermod refuses every other control character too (a TAB, say).
        if (!IsControl(c)) continue;
        what = "a control character";
        break;
    }
    std::string shown(full_name);
    for (char& s : shown) {
      if (IsControl(s)) s = ' ';
    }
    return Fail(Error(fmt::format("the full name '{}' cannot be stored in the account database (it holds {})",
                                  shown, what))
                    .WithCause(ErrUnfitFullName));
  }
  return Ok();
}

std::string FullNameOf(std::string_view gecos) {
  // Without a comma find gives npos, and substr then takes the whole text.
  return std::string(gecos.substr(0, gecos.find(',')));
}

std::string WithFullName(std::string_view gecos, std::string_view full_name) {
  std::size_t comma = gecos.find(',');
  if (comma == std::string_view::npos) return std::string(full_name);
  // The tail starts at the comma itself, so "Old,Room 4" with "Alice" becomes "Alice,Room 4".
  return std::string(full_name) + std::string(gecos.substr(comma));
}

UidRange ParseUidRange(std::string_view login_defs) {
  UidRange range;
  while (!login_defs.empty()) {
    std::size_t nl = login_defs.find('\n');
    std::string_view line = login_defs.substr(0, nl);
    // A last line without a newline is still handled, and the emptied view then ends the loop.
    login_defs = nl == std::string_view::npos ? std::string_view() : login_defs.substr(nl + 1);
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    std::size_t gap = 0;
    while (gap < line.size() && !IsSpace(line[gap])) ++gap;
    std::string_view key = line.substr(0, gap);
    std::string_view value = TrimSpace(line.substr(gap));
    // The whole key has to match, which leaves out SYS_UID_MIN. When a key is repeated, the last
    // usable line wins.
    if (key != "UID_MIN" && key != "UID_MAX") continue;
    auto n = ParseDefsNumber(value);
    // A larger number would be cut to a different uid by the cast below.
    if (!n || *n > static_cast<unsigned long>(static_cast<uid_t>(-1))) continue;
    (key == "UID_MIN" ? range.min : range.max) = static_cast<uid_t>(*n);
  }
  return range;
}

}  // namespace orvexa::user::linux_accounts
