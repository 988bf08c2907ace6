// The choice of proxy: proxy URLs and no_proxy lists, as the environment
// gives them.

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "lib/websocket/proxy.h"
#include "lib/websocket/url.h"
#include "lib/base/text.h"
#include "lib/websocket/internal.h"

namespace orvexa::websocket {

namespace {

using detail::CheckHost;
using detail::IsDigits;
using detail::PercentDecode;

// An IP address in 16 bytes; an IPv4-mapped IPv6 address counts as its IPv4
// address.
struct IP {
  int family = 0;  // AF_INET or AF_INET6
  // IPv4 uses the first 4 bytes and keeps the other 12 at zero, which the defaulted comparison
  // relies on.
  std::array<unsigned char, 16> bytes{};
  friend bool operator==(const IP&, const IP&) = default;
};

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  ip.family = AF_INET6;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    // Clears the 0xff pair and the old copy of the address, which would otherwise make a mapped
    // address differ from the plain one.
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
    ip.family = AF_INET;
  }
  return ip;
}

bool IsLoopback(std::string_view host) {
  std::optional<IP> ip = ParseIP(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kV6Loopback;
}

// "10.0.0.0/8" or "fd00::/8": whether `ip` lies in the block. An entry that
// is no valid block matches nothing.
bool InCidr(const IP& ip, std::string_view cidr) {
  std::size_t slash = cidr.find('/');
  std::string_view bits_text = cidr.substr(slash + 1);
  std::optional<IP> net = ParseIP(cidr.substr(0, slash));
  // At most three digits keeps atoi within range, and the digit check rules out signs and spaces.
  if (!net || bits_text.empty() || bits_text.size() > 3 || !IsDigits(bits_text)) return false;
  int bits = std::atoi(std::string(bits_text).c_str());
  if (bits > (net->family == AF_INET ? 32 : 128) || ip.family != net->family) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((ip.bytes[i / 8] & mask) != (net->bytes[i / 8] & mask)) return false;
  }
  return true;
}

// The host as no_proxy entries compare it: lower case, without brackets and
// without a trailing dot.
std::string NormalHost(std::string_view host) {
  // "Example.COM." becomes "example.com" and "[::1]" becomes "::1", a form that ParseIP accepts.
  std::string h = ToLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// Whether one no_proxy entry (lower case, not empty) matches.
bool EntryMatches(std::string_view entry, const std::string& host,
                  const std::optional<IP>& host_ip, std::string_view port) {
  if (entry == "*") return true;
  // Host names are not resolved here, so a block can match only a host given as an address.
  if (entry.find('/') != std::string_view::npos) return host_ip && InCidr(*host_ip, entry);
  // Comes before the port is split off, because the last colon of a bare "::1" would be taken for
  // the start of a port.
  if (std::optional<IP> ip = ParseIP(entry)) return host_ip && *host_ip == *ip;

  // The rest may carry ":port".
  std::string_view name = entry;
  std::string_view want_port;
  if (entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = entry.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    if (!after.empty()) want_port = after.substr(1);
    // For "[::1]:443" the bracket closes at index 4, which gives the name "::1" and the port
    // "443".
    name = entry.substr(1, close - 1);
  } else if (std::size_t colon = entry.rfind(':'); colon != std::string_view::npos) {
    want_port = entry.substr(colon + 1);
    name = entry.substr(0, colon);
  }
  // An entry without a port, or with nothing after its colon, applies to every port.
  if (!want_port.empty() && want_port != port) return false;
  if (std::optional<IP> ip = ParseIP(name)) return host_ip && *host_ip == *ip;
  if (host_ip) return false;  // names never match an address

  // A name: the name itself and every name below it, on a label boundary.
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (name.starts_with(".")) name.remove_prefix(1);
  if (name.ends_with(".")) name.remove_suffix(1);
  // Entries such as "." or "*." are stripped to nothing and match no host.
  if (name.empty()) return false;
  if (host == name) return true;
  // With the name "example.com" (11 characters), "api.example.com" (15) has a dot at index 15 - 11
  // - 1 = 3 and matches, while "badexample.com" (14) has "d" at index 2 and does not.
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

std::string FirstSet(const char* first, const char* second) {
  for (const char* name : {first, second}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset, so the second name still gets its turn.
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

const char* SchemeName(ProxyScheme scheme) {
  switch (scheme) {
    case ProxyScheme::kHttp: return "http";
    case ProxyScheme::kHttps: return "https";
    case ProxyScheme::kSocks5: return "socks5";
    case ProxyScheme::kSocks5h: return "socks5h";
  }
  return "http";
}

}  // namespace

std::string ProxyAddress::Display() const {
  // An IPv6 host contains colons, so it needs brackets to keep the port apart.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{}://{}:{}", SchemeName(scheme), h, port);
}

Result<ProxyAddress> ParseProxyURL(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  // An address without "://", such as "proxy:3128", is taken as an HTTP proxy.
  std::string scheme = "http";
  std::string_view rest = text;
  if (std::size_t sep = text.find("://"); sep != std::string_view::npos) {
    scheme = ToLower(text.substr(0, sep));
    rest = text.substr(sep + 3);
  }
  // The user information ends at the last "@", so that an unescaped "/" or
  // "#" in a password does not end it early.
  std::string_view userinfo;
  bool has_userinfo = false;
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    // In "bob:p@s/1@proxy:3128" the last "@" leaves "bob:p@s/1" here and "proxy:3128" as the rest.
    userinfo = rest.substr(0, at);
    has_userinfo = true;
    rest.remove_prefix(at + 1);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // What an error may show: never the user information.
  const std::string shown = fmt::format("{}://{}{}", scheme, has_userinfo ? "***@" : "", authority);
  auto invalid = [&shown](std::string_view why) {
    return Failf("invalid proxy address \"{}\": {}", shown, why);
  };

  ProxyAddress out;
  std::string default_port;
  if (scheme == "http") {
    out.scheme = ProxyScheme::kHttp;
    default_port = "80";
  } else if (scheme == "https") {
    out.scheme = ProxyScheme::kHttps;
    default_port = "443";
  } else if (scheme == "socks5") {
    out.scheme = ProxyScheme::kSocks5;
    default_port = "1080";
  } else if (scheme == "socks5h") {
    out.scheme = ProxyScheme::kSocks5h;
    default_port = "1080";
  } else {
    return invalid(fmt::format("unsupported proxy scheme \"{}\"", scheme));
  }

  if (has_userinfo) {
    // Splits at the first colon, so a password may contain further colons. Decoding follows the
    // split, which lets a user name carry a colon as "%3A". Without any colon the password is
    // empty, yet the credentials still count as given.
    std::size_t colon = userinfo.find(':');
    Result<std::string> user = PercentDecode(userinfo.substr(0, colon));
    Result<std::string> password = colon == std::string_view::npos
                                       ? Result<std::string>("")
                                       : PercentDecode(userinfo.substr(colon + 1));
    if (!user || !password) return invalid("invalid URL escape in the user information");
    out.username = std::move(*user);
    out.password = std::move(*password);
    out.has_credentials = true;
  }

  if (Result<void> r = CheckHost(authority); !r) return invalid(r.error().Text());
  URL u;
  u.Host = std::string(authority);
  out.host = u.Hostname();
  if (out.host.empty()) return invalid("missing host");
  out.port = u.Port().empty() ? default_port : u.Port();
  // The length is checked first, so atoi sees at most five characters and cannot overflow.
  if (out.port.size() > 5 || std::atoi(out.port.c_str()) < 1 ||
      std::atoi(out.port.c_str()) > 65535) {
    return invalid(fmt::format("invalid port \"{}\"", out.port));
  }
  return out;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  const std::string h = NormalHost(host);
  // Parsed once for all entries; it is empty when the host is a name.
  const std::optional<IP> host_ip = ParseIP(h);
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    auto separator = [](char c) { return c == ',' || IsSpace(c); };
    if (separator(no_proxy[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < no_proxy.size() && !separator(no_proxy[end])) ++end;
    if (EntryMatches(ToLower(no_proxy.substr(i, end - i)), h, host_ip, port)) return true;
    // The entry holds at least one character, so the loop always advances.
    i = end;
  }
  return false;
}

// Has three outcomes: an error, an empty optional for a direct connection, or the proxy to use.
Result<std::optional<ProxyAddress>> ProxyFor(std::string_view host, std::string_view port,
                                             std::string_view https_proxy,
                                             std::string_view no_proxy) {
  if (TrimSpace(https_proxy).empty()) return std::optional<ProxyAddress>();
  std::string h = NormalHost(host);
  if (h == "localhost" || IsLoopback(h)) return std::optional<ProxyAddress>();
  if (NoProxyMatches(no_proxy, host, port)) return std::optional<ProxyAddress>();
  // Parsed only after the bypass checks, so a malformed proxy address does not fail a host that is
  // reached directly.
  Result<ProxyAddress> proxy = ParseProxyURL(https_proxy);
  if (!proxy) return Fail(proxy.error());
  return std::optional<ProxyAddress>(std::move(*proxy));
}

Result<std::optional<ProxyAddress>> ProxyFromEnvironment(std::string_view host,
                                                         std::string_view port) {
  // The lower-case name takes precedence when both spellings are set.
  return ProxyFor(host, port, FirstSet("https_proxy", "HTTPS_PROXY"),
                  FirstSet("no_proxy", "NO_PROXY"));
}

}  // namespace orvexa::websocket
