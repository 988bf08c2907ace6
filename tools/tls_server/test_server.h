// A TLS websocket server on 127.0.0.1, on a port chosen by the system and
// run by a thread of its own. The development directory server runs on it,
// and tests use it as the agent's server (the test proxies are in
// lib/websocket/testing/test_proxy.h). Every method may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvexa::websocket::testing {

using Millis = std::chrono::milliseconds;

// The opening request of a websocket connection as the server received it.
struct HandshakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // The value of the first header of that name (any letter case), or "".
  std::string Header(std::string_view name) const;
  // How many headers of that name (any letter case) there are.
  int Count(std::string_view name) const;
};

// One accepted websocket, seen from the server.
class ServerSession {
 public:
  virtual ~ServerSession() = default;
  virtual const HandshakeRequest& Request() const = 0;
  // Each write returns once the frame went out; false when it failed.
  virtual bool SendText(std::string_view text) = 0;
  virtual bool SendBinary(std::string_view bytes) = 0;
  virtual bool Ping(std::string_view payload = "") = 0;
  // Sends a close frame with `code` and waits up to `timeout` for the answer.
  virtual bool CloseGracefully(std::uint16_t code, Millis timeout) = 0;
  // Drops the network connection at once.
  virtual void Close() = 0;
  // The next data message from the client (text or binary), if one arrives
  // within `timeout`.
  virtual std::optional<std::string> Receive(Millis timeout) = 0;
  // True once the connection ended (the client closed it or it failed).
  virtual bool WaitClosed(Millis timeout) = 0;
  // True once at least `n` pongs arrived.
  virtual bool WaitPongs(int n, Millis timeout) = 0;
};

// The answer to a plain HTTP request: a file streamed from the disk with
// its length (status 200), or `status` with no file.
struct FileAnswer {
  int status = 200;
  std::string path;
};

struct ServerOptions {
  std::string cert_pem;  // server certificate (and chain), PEM
  std::string key_pem;   // its private key, PEM
  // Decides the answer to an upgrade request: 101 accepts it, any other
  // status is sent as a plain HTTP answer. Null: accept everything.
  std::function<int(const HandshakeRequest&)> check;
  // Asked first about every request: an answer is sent as it is (then the
  // connection closes), nothing lets the request go on to `check`. Null:
  // every request goes to `check`.
  std::function<std::optional<FileAnswer>(const HandshakeRequest&)> serve_file;
  // Completes TLS and reads the upgrade request, then never answers.
  bool stall = false;
  // The port on 127.0.0.1 to listen on; 0: one chosen by the system.
  int port = 0;
};

class TestServer {
 public:
  explicit TestServer(ServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const;
  // "host:port" for the given host name.
  std::string Domain(std::string_view host = "127.0.0.1") const;

  // The next accepted websocket.
  std::shared_ptr<ServerSession> WaitSession(Millis timeout);
  // The next upgrade request, accepted or not.
  std::optional<HandshakeRequest> WaitRequest(Millis timeout);
  // How many TLS handshakes failed so far (a client refusing the
  // certificate, for example).
  int TlsFailures() const;
  // True once at least `n` TLS handshakes failed.
  bool WaitTlsFailures(int n, Millis timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One frame of a websocket message as it travelled on the wire.
struct WireFrame {
  int opcode = 0;  // 0 continuation, 1 text, 2 binary
  bool fin = false;
  bool masked = false;
  std::size_t size = 0;  // payload bytes
};

// A TLS websocket server for one connection that looks below the websocket
// layer: it records the frames of the client's first data message as they
// arrive (after TLS), without joining them.
class FrameServer {
 public:
  FrameServer(std::string cert_pem, std::string key_pem);
  ~FrameServer();
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  int Port() const;
  // The frames of the first data message, once its last frame arrived.
  std::optional<std::vector<WireFrame>> WaitFrames(Millis timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvexa::websocket::testing
