// Addresses taken apart: the server's URL and the text helpers that proxy
// URLs share with it (letter case, escapes, host names).

#include "lib/websocket/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lib/base/text.h"
#include "lib/websocket/internal.h"

namespace orvexa::websocket {

namespace detail {

// An empty string passes, so a host ending in a bare colon such as "example:" is accepted with an
// empty port. Only the characters are checked, not the numeric range.
bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Copies bytes through and turns each "%XX" into one byte. A '+' stays a '+', and the result may
// hold any byte value, NUL included.
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The length test comes first so that both digits exist before they are read: in "a%4", i is 1
    // and i + 2 equals the size 3, so the escape is refused.
    if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
      return Failf("invalid URL escape \"{}\"", bad);
    }
    out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// strchr also matches the terminating NUL of its list, hence the separate test for '\0'.
static bool ValidHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::strchr("-._~!$&'()*+,;=", c) != nullptr && c != '\0';
}

// Validates "host", "host:port", "[v6]" or "[v6]:port".
Result<void> CheckHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(std::string("missing ']' in host"));
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return Failf("invalid port \"{}\" after host", after);
      }
      port = after.substr(1);
      if (!IsDigits(port)) return Failf("invalid port \"{}\" after host", after);
    }
    // With "[::1]" close is 4, so three characters from index 1 give "::1". The copy supplies the
    // terminating NUL that inet_pton needs.
    std::string v6(host.substr(1, close - 1));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, v6.c_str(), &addr) != 1) {
      return Failf("invalid IPv6 address \"{}\" in host", v6);
    }
    return Ok();
  }
  // Splitting at the last colon leaves earlier ones in the name, where ValidHostChar refuses them.
  // An IPv6 address without brackets, such as "::1", therefore fails.
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!IsDigits(port)) return Failf("invalid port \"{}\" after host", host.substr(colon));
  }
  for (char c : name) {
    if (!ValidHostChar(c)) return Failf("invalid character \"{}\" in host name", std::string(1, c));
  }
  return Ok();
}

}  // namespace detail

using detail::CheckHost;
using detail::PercentDecode;

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    std::size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  if (std::size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    return std::string(h.substr(0, colon));
  }
  return std::string(h);
}

// For a bracketed host the search starts at ']', which skips the colons inside the address:
// "[::1]:443" gives "443".
std::string URL::Port() const {
  std::string_view h = Host;
  std::size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return "";
  }
  std::size_t colon = h.find(':', from);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

// Built from the raw parts, so escapes go out exactly as written. An empty path becomes "/", and
// an empty query leaves no trailing '?'.
std::string URL::RequestURI() const {
  std::string uri = RawPath.empty() ? "/" : RawPath;
  if (!RawQuery.empty()) {
    uri += '?';
    uri += RawQuery;
  }
  return uri;
}

Result<URL> ParseURL(std::string_view raw) {
  auto fail = [raw](std::string_view why) {
    return Failf("parse \"{}\": {}", raw, why);
  };
  // RawPath and RawQuery are later used undecoded by RequestURI, so a raw line break has to be
  // refused here.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  std::string_view rest = raw;
  // The fragment goes first, so that a ':', '?' or '/' behind the '#' cannot be taken for a
  // separator.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  URL u;
  std::size_t colon = rest.find(':');
  if (colon == 0 || colon == std::string_view::npos) return fail("missing protocol scheme");
  for (std::size_t i = 0; i < colon; ++i) {
    char c = rest[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                         c == '.'));
    if (!ok) return fail("first path segment in URL cannot contain colon");
  }
  u.Scheme = ToLower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);

  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") return fail("missing host");
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) {
    return fail("user information is not supported");
  }
  if (Result<void> r = CheckHost(authority); !r) return fail(r.error().Text());
  u.Host = std::string(authority);
  // A bad escape in the path fails the whole parse; the query's escapes are not checked.
  Result<std::string> decoded = PercentDecode(path);
  if (!decoded) return fail(decoded.error().Text());
  u.Path = std::move(*decoded);
  // Kept beside Path because decoding loses information: "%2F" and "/" both decode to '/'.
  u.RawPath = std::string(path);
  return u;
}

}  // namespace orvexa::websocket
