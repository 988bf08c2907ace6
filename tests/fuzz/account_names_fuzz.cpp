// The account texts that come from the directory and from the machine's
// account files (user names, full names, GECOS, login.defs), and the small
// text helpers under them. The first byte picks the function, the rest is
// its input. Each is checked against the promise of its header: a name that
// CheckUserName takes holds nothing the account files cannot hold, a full
// name that CheckFullName takes comes back out of the GECOS field it was put
// into, login.defs numbers read as the account tools read them, and the
// UTF-8, decimal and hexadecimal helpers agree with plain readings of their
// standards.
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/text.h"
#include "lib/user/linux/text/account_text.h"
#include "tests/fuzz/testing/fuzz_support.h"

namespace {

namespace accounts = orvexa::user::linux_accounts;

using orvexa::fuzz::Check;

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool HoldsControl(std::string_view s) {
  for (char c : s) {
    if (IsControl(c)) return true;
  }
  return false;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

void UserName(std::string_view name) {
  auto r = accounts::CheckUserName(name);
  if (!r) {
    // The refusal shows the name only as printable text.
    Check(Contains(r.error().Text(), "cannot be a user name on this system"));
    Check(orvexa::IsUtf8(r.error().Text()) && !HoldsControl(r.error().Text()));
    return;
  }
  Check(!name.empty() && name.size() <= 32 && orvexa::IsUtf8(name));
  Check(name != "." && name != "..");
  Check(name.front() != '-' && name.front() != '+' && name.front() != '~');
  bool digits_only = true;
  for (char c : name) {
    Check(!IsControl(c) && !orvexa::IsSpace(c) && c != ':' && c != ',' && c != '/');
    digits_only = digits_only && c >= '0' && c <= '9';
  }
  Check(!digits_only);
}

// A GECOS field and a full name, separated by the first NUL.
void FullName(std::string_view input) {
  const std::size_t nul = input.find('\0');
  const std::string_view gecos = input.substr(0, nul);
  const std::string_view full_name = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  auto r = accounts::CheckFullName(full_name);
  const std::string changed = accounts::WithFullName(gecos, full_name);
  // The fields after the first are kept.
  const std::size_t comma = gecos.find(',');
  if (comma != std::string_view::npos) {
    Check(changed.size() >= gecos.size() - comma && changed.ends_with(gecos.substr(comma)));
  }
  if (!r) {
    Check(orvexa::Is(r.error(), accounts::ErrUnfitFullName));
    Check(!HoldsControl(r.error().Text()));
    return;
  }
  for (char c : full_name) Check(c != ':' && c != ',' && c != '=' && c != '\n' && c != '\r' && c != '\0');
  Check(accounts::FullNameOf(changed) == full_name);
  if (!Contains(gecos, ":") && !Contains(gecos, "\n")) Check(!Contains(changed, ":") && !Contains(changed, "\n"));
  Check(accounts::FullNameOf(gecos).size() <= gecos.size());
}

// A login.defs number: 0x hexadecimal, 0 octal or decimal, and nothing else.
std::optional<unsigned long long> DefsNumber(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    int d = orvexa::HexDigitValue(c);
    if (d < 0 || d >= base) return std::nullopt;
    if (v > (std::numeric_limits<unsigned long long>::max() - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
      return std::nullopt;
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  return v;
}

void UidRange(std::string_view text) {
  accounts::UidRange want;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = orvexa::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::size_t gap = 0;
    while (gap < line.size() && !orvexa::IsSpace(line[gap])) ++gap;
    const std::string_view key = line.substr(0, gap);
    if (key != "UID_MIN" && key != "UID_MAX") continue;
    // The tools read the value as a C string: it ends at a NUL.
    const std::string_view value = orvexa::TrimSpace(line.substr(gap));
    std::optional<unsigned long long> n = DefsNumber(value.substr(0, value.find('\0')));
    if (!n || *n > std::numeric_limits<uid_t>::max()) continue;
    (key == "UID_MIN" ? want.min : want.max) = static_cast<uid_t>(*n);
  }
  const accounts::UidRange got = accounts::ParseUidRange(text);
  Check(got.min == want.min && got.max == want.max);
}

// Well-formed UTF-8 read by code points, as RFC 3629 defines it.
bool Utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    static constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void TextHelpers(std::string_view s) {
  Check(orvexa::IsUtf8(s) == Utf8(s));

  // A decimal integer: the same text written back, but for a '+' sign,
  // leading zeros and "-0".
  std::optional<std::int64_t> n = orvexa::ParseDecimal(s);
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) {
    Check(!n);
  } else {
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    std::string canonical = (negative && digits != "0" ? "-" : "") + std::string(digits);
    const bool fits = digits.size() < 19 || (digits.size() == 19 && (negative ? digits <= "9223372036854775808"
                                                                              : digits <= "9223372036854775807"));
    Check(n.has_value() == fits);
    if (n) Check(std::to_string(*n) == canonical);
  }

  const std::string hex = orvexa::HexEncode(s);
  Check(hex.size() == 2 * s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int hi = orvexa::HexDigitValue(hex[2 * i]);
    const int lo = orvexa::HexDigitValue(hex[2 * i + 1]);
    Check(hi >= 0 && lo >= 0 && (hex[2 * i] < 'A' || hex[2 * i] > 'F') && (hex[2 * i + 1] < 'A' || hex[2 * i + 1] > 'F'));
    Check(static_cast<unsigned char>(s[i]) == hi * 16 + lo);
  }

  const std::size_t half = s.size() / 2;
  const std::string_view a = s.substr(0, half);
  const std::string_view b = s.substr(half);
  Check(orvexa::EqualFold(a, b) == (orvexa::ToLower(a) == orvexa::ToLower(b)));
  const std::string_view trimmed = orvexa::TrimSpace(s);
  Check(trimmed.empty() || (!orvexa::IsSpace(trimmed.front()) && !orvexa::IsSpace(trimmed.back())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: UserName(input); break;
    case 1: FullName(input); break;
    case 2: UidRange(input); break;
    default: TextHelpers(input); break;
  }
  return 0;
}
