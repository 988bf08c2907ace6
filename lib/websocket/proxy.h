// The choice of proxy for the server connection: proxy URLs and no_proxy
// lists as the environment gives them (https_proxy/HTTPS_PROXY and
// no_proxy/NO_PROXY).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace orvexa::websocket {

// How the connection reaches the server through a proxy.
enum class ProxyScheme {
  kHttp,     // plain HTTP CONNECT
  kHttps,    // HTTP CONNECT over TLS to the proxy; the server's TLS runs inside
  kSocks5,   // SOCKS5, the server's name looked up here and sent as an address
  kSocks5h,  // SOCKS5, the server's name sent to the proxy to look up
};

// A proxy URL taken apart. The credentials are secrets: only Display is
// ever logged or put into an error text.
struct ProxyAddress {
  ProxyScheme scheme = ProxyScheme::kHttp;
  std::string host;      // name or IP address, without brackets
  std::string port;      // "3128"; the scheme's default when the URL names none
  std::string username;  // percent-decoded; empty when the URL has none
  std::string password;  // percent-decoded
  bool has_credentials = false;  // the URL carries user information

  // "scheme://host:port", without the credentials.
  std::string Display() const;
};

// Parses a proxy URL: "[scheme://][user[:password]@]host[:port][/]" with the
// schemes "http" (also when none is given; port 80 by default), "https"
// (443), "socks5" and "socks5h" (1080). Error texts never carry the
// credentials.
Result<ProxyAddress> ParseProxyURL(std::string_view raw);

// Whether a no_proxy list sends host:port directly. Entries are separated by
// commas or white space and compared without regard to letter case: "*"
// (every host); a name, with or without a leading "." or "*.", matching the
// name itself and every name below it; an IP address (IPv6 with or without
// brackets) or a CIDR block matching addresses only; any of these with
// ":port" (IPv6 in brackets) matching that port only.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);

// The proxy to reach host:port through, from the given variable values:
// none when `https_proxy` is empty, when `no_proxy` excludes the host, or for
// "localhost" and loopback addresses.
Result<std::optional<ProxyAddress>> ProxyFor(std::string_view host, std::string_view port,
                                             std::string_view https_proxy,
                                             std::string_view no_proxy);

// The same, with the values of the environment: the first non-empty of
// https_proxy and HTTPS_PROXY, and of no_proxy and NO_PROXY (lower case
// first, as curl reads them).
Result<std::optional<ProxyAddress>> ProxyFromEnvironment(std::string_view host,
                                                         std::string_view port);

}  // namespace orvexa::websocket
