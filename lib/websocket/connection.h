// The signed websocket connection to the directory server.
//
// The server learns who is calling from two headers of the opening
// handshake: "X-Orvexa-User-Info" (tenant and device) and
// "X-Orvexa-Signature" (the device's RSA signature over the request line).
// The connection always runs over TLS, verified against the system's trusted
// roots and the host name of the address.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace orvexa::websocket {

// Message types of ReadMessage and WriteMessage (RFC 6455 opcodes).
inline constexpr int TextMessage = 1;
inline constexpr int BinaryMessage = 2;
inline constexpr int CloseMessage = 8;
inline constexpr int PingMessage = 9;
inline constexpr int PongMessage = 10;

inline constexpr const char* kWebsocketPath = "/ws/v1/websocket";
inline constexpr const char* kSignatureHeader = "X-Orvexa-Signature";
inline constexpr const char* kUserInfoHeader = "X-Orvexa-User-Info";
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(45);

// The dial failed because the server answered the upgrade with anything but
// 101; the returned error wraps this one and names the status.
inline const Error ErrBadHandshake = Error::Named("websocket: bad handshake");
// The dial did not finish within its handshake time-out.
inline const Error ErrDialTimeout = Error::Named("i/o timeout");
// The proxy refused the credentials of its URL, or wants credentials that the
// URL does not carry.
inline const Error ErrProxyAuth = Error::Named("proxy authentication failed");
// An operation on a connection that was closed by Close.
inline const Error ErrConnectionClosed = Error::Named("use of closed network connection");

struct ReadResult {
  int type = 0;
  std::string data;
};

// One open connection. Safe for one reading thread, one writing thread and
// Close from any thread at the same time; Close ends a pending read or write.
class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;
  // The next data message; pings are answered while reading.
  virtual Result<ReadResult> ReadMessage() = 0;
  // Writes one message of type TextMessage or BinaryMessage.
  virtual Result<void> WriteMessage(int type, std::string_view data) = 0;
  // Closes the network connection at once. Closing again does nothing.
  virtual Result<void> Close() = 0;
};

// --- The request description and its signature ---

// The parts of a parsed address.
struct URL {
  std::string Scheme;
  std::string Host;      // host name or bracketed IPv6 address, with ":port" when given
  std::string Path;      // decoded path
  std::string RawPath;   // path as written
  std::string RawQuery;  // without "?"

  std::string Hostname() const;  // Host without port and brackets
  std::string Port() const;      // the port, or "" when none was given
  std::string RequestURI() const;
};

// Parses an absolute address ("wss://host[:port][/path][?query]").
Result<URL> ParseURL(std::string_view raw);

struct Request {
  std::string Method;
  URL Url;
  std::string Body;
};

// A request description for `method` on `address`; fails when the address
// does not parse.
Result<Request> NewRequest(std::string_view method, std::string_view address,
                           std::string body = "");

// Method, path, raw query and body, joined by single spaces.
Result<std::string> GetSignString(const Request& request);

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`, with the key given as standard
// base64 of PKCS#1 DER. Deterministic.
Result<std::string> RsaSignWithSha256(std::string_view privateKeyString, std::string_view data);

// The value of "X-Orvexa-Signature": base64 of the signature over the
// request's sign string.
Result<std::string> getSignData(std::string_view privateKeyString, const Request& request);

// The client information sent in "X-Orvexa-User-Info".
struct WebsocketClientInfo {
  static constexpr const char* kTypeName = "WebsocketClientInfo";
  std::string Company;
  std::string Role;
  std::string ID;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("tenant", s.Company);
    v("role", s.Role);
    v("uuid", s.ID);
  }
};

// The value of "X-Orvexa-User-Info": base64 of {"tenant":..,"role":"device","uuid":..}.
Result<std::string> getClientInfoHeader(std::string_view uuid, std::string_view tenant);

// --- Dialing ---

struct DialOptions {
  // Covers everything up to the open websocket: name lookup, connect, proxy,
  // TLS and the upgrade.
  Duration handshake_timeout = kHandshakeTimeout;
  // A PEM file of further trusted roots, besides the system's (the system's
  // come from OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR
  // apply). Empty: none.
  std::string extra_ca_file;
};

// Opens "wss://" + domain + "/ws/v1/websocket" with the signed headers,
// through the proxy that ProxyFromEnvironment names for the server. Each
// message is written as one frame.
Result<std::shared_ptr<ConnectionInterface>> GetConnection(std::string_view uuid,
                                                           std::string_view tenant,
                                                           std::string_view domain,
                                                           std::string_view privateKey,
                                                           const DialOptions& options = {});

// --- Proxy selection (https_proxy/HTTPS_PROXY and no_proxy/NO_PROXY) ---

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
