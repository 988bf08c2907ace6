// Test support: real proxies on 127.0.0.1 (HTTP CONNECT, the same over TLS,
// SOCKS5 with or without user name and password), each on a port chosen by
// the system and run by a thread of its own. Every tunnel goes to 127.0.0.1
// at the port the client asks for, whatever host or address it names; so a
// test can dial a name that does not resolve, or an address that is not
// this machine's, and still reach its own server. Every method may be
// called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvexa::websocket::testing {

struct ProxyOptions {
  enum class Protocol { kHttpConnect, kSocks5 };
  Protocol protocol = Protocol::kHttpConnect;
  // HTTP CONNECT inside TLS with this certificate (PEM) and key when set.
  std::string cert_pem;
  std::string key_pem;
  // The credentials the proxy insists on (Basic proxy authorization, or
  // SOCKS5 user name and password); none when `username` is empty.
  std::string username;
  std::string password;
};

// One SOCKS5 CONNECT request as the proxy received it.
struct SocksRequest {
  std::vector<int> methods;  // the authentication methods the client offered
  int atyp = 0;              // 1 (IPv4), 3 (name) or 4 (IPv6)
  std::string address;       // the address as text, or the name
  int port = 0;
};

class TestProxy {
 public:
  explicit TestProxy(ProxyOptions options = {});
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int Port() const;
  // The HTTP request heads received so far (request line and headers,
  // "\r\n" separated), in order.
  std::vector<std::string> Requests() const;
  // The SOCKS5 CONNECT requests received so far, in order.
  std::vector<SocksRequest> SocksRequests() const;
  // How many clients were refused for missing or wrong credentials.
  int AuthFailures() const;
  // How many TLS handshakes with clients failed.
  int TlsFailures() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvexa::websocket::testing
