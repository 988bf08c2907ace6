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

}  // namespace orvexa::websocket
