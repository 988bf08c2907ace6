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

#include "lib/utils/context.h"
#include "lib/utils/error.h"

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

// Opens "wss://" + domain + "/ws/v1/websocket" with the signed headers.
Result<std::shared_ptr<ConnectionInterface>> GetConnection(std::string_view uuid,
                                                           std::string_view tenant,
                                                           std::string_view domain,
                                                           std::string_view privateKey,
                                                           const DialOptions& options = {});

// --- Proxy selection (from https_proxy/HTTPS_PROXY and no_proxy/NO_PROXY) ---

struct ProxyAddress {
  std::string host;      // name or IP address, without brackets
  std::string port;      // "3128"
  std::string userinfo;  // "user:password" (decoded), or empty
};

// The proxy to reach host:port through, from the given variable values:
// none when `https_proxy` is empty, when `no_proxy` excludes the host, or for
// "localhost" and loopback addresses.
Result<std::optional<ProxyAddress>> ProxyFor(std::string_view host, std::string_view port,
                                             std::string_view https_proxy,
                                             std::string_view no_proxy);

// The same, with the values of the environment (HTTPS_PROXY before
// https_proxy, NO_PROXY before no_proxy).
Result<std::optional<ProxyAddress>> ProxyFromEnvironment(std::string_view host,
                                                         std::string_view port);

}  // namespace orvexa::websocket
