// The websocket client: Boost.Beast over Asio and OpenSSL.
//
// Dialing runs on the caller's thread, one asynchronous step at a time, each
// bounded by the one handshake deadline. Once open, the connection's own I/O
// thread runs every operation; ReadMessage, WriteMessage and Close hand their
// work to it and wait, which lets one read, one write and a Close proceed
// from different threads at the same time.
//
// Through a proxy the stack under the websocket is: the server's TLS over a
// tunnel that an HTTP CONNECT (plain, or inside TLS to an "https" proxy) or a
// SOCKS5 exchange opened on the TCP connection to the proxy.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/utils/base64.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/proxy.h"
#include "lib/websocket/sign.h"
#include "lib/websocket/internal.h"

namespace orvexa::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;
using Handler = std::function<void(beast::error_code)>;

logger::CLogger& log = detail::Log();

// Large answers (every user of a directory) fit easily.
constexpr std::size_t kReadMessageMax = 64u << 20;

bool IsIPAddress(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Runs one asynchronous step until it completes or the deadline passes; on
// time-out cancels it, lets it finish, and returns false.
bool RunStep(asio::io_context& ioc, SteadyTime deadline, const std::function<void(Handler)>& start,
             const std::function<void()>& cancel, beast::error_code& ec) {
  bool done = false;
  start([&](beast::error_code e) {
    ec = e;
    done = true;
  });
  ioc.restart();
  ioc.run_until(deadline);
  if (done) return true;
  cancel();
  ioc.restart();
  ioc.run();
  return false;
}

Error Timeout(std::string_view stage) { return WrapF(ErrDialTimeout, "{}: {}", stage, ErrDialTimeout); }

// Runs one step and turns its outcome into the dial's error texts: "<stage>:
// i/o timeout" or "<stage>: <cause>".
Result<void> Step(asio::io_context& ioc, SteadyTime deadline, std::string_view stage,
                  const std::function<void(Handler)>& start, const std::function<void()>& cancel) {
  beast::error_code ec;
  if (!RunStep(ioc, deadline, start, cancel, ec)) return Fail(Timeout(stage));
  if (ec) return Failf("{}: {}", stage, ec.message());
  return Ok();
}

// Loads the trusted roots: the system's (OpenSSL default paths) and the
// optional extra file; peers must present a chain up to one of them, with
// TLS 1.2 or later.
Result<void> LoadTrust(ssl::context& ctx, const DialOptions& options) {
  beast::error_code ec;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_default_verify_paths(ec);
  if (ec) return Failf("tls: loading the trusted roots failed: {}", ec.message());
  if (!options.extra_ca_file.empty()) {
    ctx.load_verify_file(options.extra_ca_file, ec);
    if (ec) return Failf("tls: loading '{}' failed: {}", options.extra_ca_file, ec.message());
  }
  ctx.set_verify_mode(ssl::verify_peer);
  return Ok();
}

// The name (with SNI) or address the peer's certificate must carry.
Result<void> ExpectPeer(SSL* ssl_handle, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (IsIPAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return Failf("tls: cannot verify address {}", host);
    }
    return Ok();
  }
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
      SSL_set_tlsext_host_name(ssl_handle, host.c_str()) != 1) {
    return Failf("tls: cannot verify host name {}", host);
  }
  return Ok();
}

// The TLS handshake of `stream` as a client; `prefix` names whose it is in
// the error texts ("" for the server, "proxy " for a TLS proxy).
template <class Stream>
Result<void> TlsHandshake(asio::io_context& ioc, SteadyTime deadline, Stream& stream,
                          std::string_view prefix, const std::function<void()>& drop) {
  beast::error_code ec;
  if (!RunStep(
          ioc, deadline, [&](Handler h) { stream.async_handshake(ssl::stream_base::client, h); },
          drop, ec)) {
    return Fail(Timeout(fmt::format("{}tls handshake", prefix)));
  }
  if (!ec) return Ok();
  long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    return Failf("{}tls: failed to verify certificate: {}", prefix,
                 X509_verify_cert_error_string(verify));
  }
  return Failf("{}tls handshake: {}", prefix, ec.message());
}

// Where the server is: its host (name or address, no brackets), port and
// "host:port" authority (IPv6 in brackets).
struct Target {
  std::string host;
  std::string port;
  std::string authority;
};

// HTTP CONNECT to the target over `stream` (the plain or the TLS connection
// to the proxy), with Basic authorization when the proxy URL carries
// credentials.
template <class Stream>
Result<void> HttpConnect(asio::io_context& ioc, SteadyTime deadline, Stream& stream,
                         const ProxyAddress& proxy, const Target& target,
                         const std::function<void()>& drop) {
  http::request<http::empty_body> req{http::verb::connect, target.authority, 11};
  req.set(http::field::host, target.authority);
  if (proxy.has_credentials) {
    std::string credentials = proxy.username + ":" + proxy.password;
    req.set(http::field::proxy_authorization, "Basic " + utils::Base64Encode(credentials));
    OPENSSL_cleanse(credentials.data(), credentials.size());
  }
  Result<void> sent = Step(
      ioc, deadline, "proxy CONNECT",
      [&](Handler h) {
        http::async_write(stream, req, [h](beast::error_code e, std::size_t) { h(e); });
      },
      drop);
  if (!sent) return sent;
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  Result<void> read = Step(
      ioc, deadline, "proxy CONNECT",
      [&](Handler h) {
        http::async_read(stream, buf, parser, [h](beast::error_code e, std::size_t) { h(e); });
      },
      drop);
  if (!read) return read;
  const int status = parser.get().result_int();
  const std::string reason(parser.get().reason());
  if (status == 407) {
    return Fail(WrapF(ErrProxyAuth, "{}: {} answered {} {}", ErrProxyAuth, proxy.Display(),
                      status, reason));
  }
  if (status != 200) return Failf("proxy CONNECT: {} {}", status, reason);
  if (buf.size() != 0) return Fail(std::string("proxy CONNECT: unexpected data after answer"));
  return Ok();
}

// Exact reads and writes of the SOCKS5 exchange.
Result<void> WriteBytes(asio::io_context& ioc, SteadyTime deadline, tcp::socket& sock,
                        const std::string& bytes, const std::function<void()>& drop) {
  return Step(
      ioc, deadline, "socks5",
      [&](Handler h) {
        asio::async_write(sock, asio::buffer(bytes),
                          [h](beast::error_code e, std::size_t) { h(e); });
      },
      drop);
}

Result<std::string> ReadBytes(asio::io_context& ioc, SteadyTime deadline, tcp::socket& sock,
                              std::size_t n, const std::function<void()>& drop) {
  std::string bytes(n, '\0');
  Result<void> read = Step(
      ioc, deadline, "socks5",
      [&](Handler h) {
        asio::async_read(sock, asio::buffer(bytes),
                         [h](beast::error_code e, std::size_t) { h(e); });
      },
      drop);
  if (!read) return Fail(read.error());
  return bytes;
}

// The texts of the SOCKS5 reply codes.
std::string SocksReplyText(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return fmt::format("unknown reply {}", code);
  }
}

// The SOCKS5 exchange (RFC 1928, with RFC 1929 user name and password when
// the proxy URL carries credentials): CONNECT to `address` (an IP address,
// ATYP 1 or 4) or, when empty, to the target's name (ATYP 3).
Result<void> Socks5Connect(asio::io_context& ioc, SteadyTime deadline, tcp::socket& sock,
                           const ProxyAddress& proxy, const Target& target,
                           const std::optional<asio::ip::address>& address,
                           const std::function<void()>& drop) {
  const std::string proxy_name = proxy.Display();
  auto auth_failed = [&](std::string_view why) {
    return Fail(WrapF(ErrProxyAuth, "{}: {} {}", ErrProxyAuth, proxy_name, why));
  };

  // Methods: 0 (none), and 2 (user name and password) when we have them.
  std::string greeting = proxy.has_credentials ? std::string("\x05\x02\x00\x02", 4)
                                               : std::string("\x05\x01\x00", 3);
  if (Result<void> r = WriteBytes(ioc, deadline, sock, greeting, drop); !r) return r;
  Result<std::string> choice = ReadBytes(ioc, deadline, sock, 2, drop);
  if (!choice) return Fail(choice.error());
  if ((*choice)[0] != 0x05) return Fail(std::string("socks5: the proxy does not speak SOCKS5"));
  const auto method = static_cast<unsigned char>((*choice)[1]);
  if (method == 0xff) return auth_failed("accepts none of the offered authentication methods");
  if (method == 0x02 && proxy.has_credentials) {
    if (proxy.username.size() > 255 || proxy.password.size() > 255) {
      return Fail(std::string("socks5: user name or password longer than 255 bytes"));
    }
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(proxy.username.size());
    auth += proxy.username;
    auth += static_cast<char>(proxy.password.size());
    auth += proxy.password;
    Result<void> sent = WriteBytes(ioc, deadline, sock, auth, drop);
    OPENSSL_cleanse(auth.data(), auth.size());
    if (!sent) return sent;
    Result<std::string> status = ReadBytes(ioc, deadline, sock, 2, drop);
    if (!status) return Fail(status.error());
    if ((*status)[1] != 0x00) return auth_failed("refused the user name and password");
  } else if (method != 0x00) {
    return Failf("socks5: the proxy chose an authentication method we did not offer ({})",
                 method);
  }

  // CONNECT.
  std::string request("\x05\x01\x00", 3);
  if (address && address->is_v4()) {
    request += '\x01';
    auto bytes = address->to_v4().to_bytes();
    request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if (address) {
    request += '\x04';
    auto bytes = address->to_v6().to_bytes();
    request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    if (target.host.size() > 255) return Fail(std::string("socks5: host name too long"));
    request += '\x03';
    request += static_cast<char>(target.host.size());
    request += target.host;
  }
  const int port = std::atoi(target.port.c_str());
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  if (Result<void> r = WriteBytes(ioc, deadline, sock, request, drop); !r) return r;

  // The reply: VER REP RSV ATYP, then the bound address and port, which we
  // read past.
  Result<std::string> head = ReadBytes(ioc, deadline, sock, 4, drop);
  if (!head) return Fail(head.error());
  const auto rep = static_cast<unsigned char>((*head)[1]);
  if ((*head)[0] != 0x05) return Fail(std::string("socks5: the proxy does not speak SOCKS5"));
  if (rep != 0x00) {
    return Failf("socks5: connect to {} failed: {}", target.authority, SocksReplyText(rep));
  }
  std::size_t rest = 0;
  switch ((*head)[3]) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
      Result<std::string> len = ReadBytes(ioc, deadline, sock, 1, drop);
      if (!len) return Fail(len.error());
      rest = static_cast<unsigned char>((*len)[0]) + 2u;
      break;
    }
    default: return Fail(std::string("socks5: malformed reply"));
  }
  Result<std::string> bound = ReadBytes(ioc, deadline, sock, rest, drop);
  if (!bound) return Fail(bound.error());
  return Ok();
}

// The shapes of the stack under the server's TLS: the TCP socket itself
// (directly, or tunnelled by an HTTP or SOCKS5 proxy), or a TLS connection
// to an HTTPS proxy that carries the tunnel.
using PlainLayer = tcp::socket;
using ProxyTlsLayer = ssl::stream<tcp::socket>;

template <class Inner>
class BeastConnection final : public ConnectionInterface {
  static constexpr bool kTlsToProxy = std::is_same_v<Inner, ProxyTlsLayer>;
  using WsStream = ws::stream<ssl::stream<Inner>>;

 public:
  BeastConnection() : ssl_ctx_(ssl::context::tls_client) {}

  ~BeastConnection() override {
    if (io_thread_.joinable()) {
      asio::post(ioc_, [this] { Shutdown(); });
      work_.reset();
      io_thread_.join();
    }
  }

  Result<void> Dial(const URL& url, const Target& target, const std::optional<ProxyAddress>& proxy,
                    const std::string& signature, const std::string& user_info,
                    const DialOptions& options);

  Result<ReadResult> ReadMessage() override {
    std::promise<Result<ReadResult>> done;
    std::future<Result<ReadResult>> result = done.get_future();
    asio::post(ioc_, [this, &done] {
      if (closed_) {
        done.set_value(Fail(ErrConnectionClosed));
        return;
      }
      read_buf_.clear();
      ws_->async_read(read_buf_, [this, &done](beast::error_code ec, std::size_t) {
        if (ec) {
          done.set_value(Fail(IoError(ec)));
          return;
        }
        ReadResult r{ws_->got_text() ? TextMessage : BinaryMessage,
                     beast::buffers_to_string(read_buf_.data())};
        read_buf_.clear();
        done.set_value(std::move(r));
      });
    });
    return result.get();
  }

  Result<void> WriteMessage(int type, std::string_view data) override {
    if (type != TextMessage && type != BinaryMessage) {
      return Fail(std::string("websocket: bad write message type"));
    }
    std::promise<Result<void>> done;
    std::future<Result<void>> result = done.get_future();
    asio::post(ioc_, [this, &done, type, data] {
      if (closed_) {
        done.set_value(Fail(ErrConnectionClosed));
        return;
      }
      ws_->text(type == TextMessage);
      ws_->async_write(asio::buffer(data.data(), data.size()),
                       [this, &done](beast::error_code ec, std::size_t) {
                         done.set_value(ec ? Result<void>(Fail(IoError(ec))) : Ok());
                       });
    });
    return result.get();
  }

  Result<void> Close() override {
    if (!io_thread_.joinable()) return Ok();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    asio::post(ioc_, [this, &done] {
      Shutdown();
      done.set_value();
    });
    finished.wait();
    return Ok();
  }

 private:
  tcp::socket& Socket() { return beast::get_lowest_layer(*ws_); }

  // I/O thread only: drops the network connection, which ends every pending
  // operation.
  void Shutdown() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

  Error IoError(const beast::error_code& ec) const {
    if (closed_) return ErrConnectionClosed;
    if (ec == ws::error::closed) {
      const ws::close_reason& why = ws_->reason();
      std::string text = fmt::format("websocket: close {}", static_cast<int>(why.code));
      if (!why.reason.empty()) text += fmt::format(": {}", why.reason.c_str());
      return Error(std::move(text));
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return Error("unexpected EOF");
    }
    return Error(ec.message());
  }

  // Members in construction order: the stream needs the context and the
  // TLS settings, and goes first.
  asio::io_context ioc_;
  ssl::context ssl_ctx_;
  std::unique_ptr<WsStream> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;
  beast::flat_buffer read_buf_;
  bool closed_ = false;  // I/O thread only
};

template <class Inner>
Result<void> BeastConnection<Inner>::Dial(const URL& url, const Target& target,
                                          const std::optional<ProxyAddress>& proxy,
                                          const std::string& signature,
                                          const std::string& user_info,
                                          const DialOptions& options) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + options.handshake_timeout;

  // TLS: the trusted roots, the server's host name (SNI for names); with an
  // HTTPS proxy, the same roots and the proxy's host name for the proxy.
  if (Result<void> r = LoadTrust(ssl_ctx_, options); !r) return r;
  if constexpr (kTlsToProxy) {
    ws_ = std::make_unique<WsStream>(ProxyTlsLayer(ioc_, ssl_ctx_), ssl_ctx_);
    if (Result<void> r = ExpectPeer(ws_->next_layer().next_layer().native_handle(), proxy->host);
        !r) {
      return r;
    }
  } else {
    ws_ = std::make_unique<WsStream>(ioc_, ssl_ctx_);
  }
  if (Result<void> r = ExpectPeer(ws_->next_layer().native_handle(), target.host); !r) return r;
  const std::function<void()> drop_socket = [this] {
    beast::error_code ignored;
    Socket().close(ignored);
  };

  // Name lookup and connect, to the proxy when there is one.
  auto lookup = [&](const std::string& host,
                    const std::string& port) -> Result<tcp::resolver::results_type> {
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    Result<void> looked_up = Step(
        ioc_, deadline, fmt::format("dial tcp: lookup {}", host),
        [&](Handler h) {
          resolver.async_resolve(host, port,
                                 [&, h](beast::error_code e, tcp::resolver::results_type r) {
                                   endpoints = std::move(r);
                                   h(e);
                                 });
        },
        [&] { resolver.cancel(); });
    if (!looked_up) return Fail(looked_up.error());
    return endpoints;
  };
  const std::string dial_host = proxy ? proxy->host : target.host;
  const std::string dial_port = proxy ? proxy->port : target.port;
  Result<tcp::resolver::results_type> endpoints = lookup(dial_host, dial_port);
  if (!endpoints) return Fail(endpoints.error());
  Result<void> connected = Step(
      ioc_, deadline, fmt::format("dial tcp {}:{}", dial_host, dial_port),
      [&](Handler h) {
        asio::async_connect(Socket(), *endpoints,
                            [h](beast::error_code e, const tcp::endpoint&) { h(e); });
      },
      drop_socket);
  if (!connected) return connected;

  // Through the proxy to the server.
  if constexpr (kTlsToProxy) {
    ProxyTlsLayer& to_proxy = ws_->next_layer().next_layer();
    if (Result<void> r = TlsHandshake(ioc_, deadline, to_proxy, "proxy ", drop_socket); !r) {
      return r;
    }
    if (Result<void> r = HttpConnect(ioc_, deadline, to_proxy, *proxy, target, drop_socket); !r) {
      return r;
    }
  } else if (proxy && proxy->scheme == ProxyScheme::kHttp) {
    if (Result<void> r = HttpConnect(ioc_, deadline, Socket(), *proxy, target, drop_socket); !r) {
      return r;
    }
  } else if (proxy) {
    // socks5 looks the name up here and sends an address; socks5h sends the
    // name. An address stays an address either way.
    std::optional<asio::ip::address> address;
    if (IsIPAddress(target.host)) {
      address = asio::ip::make_address(target.host);
    } else if (proxy->scheme == ProxyScheme::kSocks5) {
      Result<tcp::resolver::results_type> found = lookup(target.host, target.port);
      if (!found) return Fail(found.error());
      if (found->empty()) return Failf("dial tcp: lookup {}: no such host", target.host);
      address = found->begin()->endpoint().address();
    }
    if (Result<void> r =
            Socks5Connect(ioc_, deadline, Socket(), *proxy, target, address, drop_socket);
        !r) {
      return r;
    }
  }

  if (Result<void> r = TlsHandshake(ioc_, deadline, ws_->next_layer(), "", drop_socket); !r) {
    return r;
  }

  // The upgrade, with our two headers and nothing else of ours; no
  // compression. Each message goes out as one frame.
  ws::permessage_deflate no_deflate;
  no_deflate.client_enable = false;
  no_deflate.server_enable = false;
  ws_->set_option(no_deflate);
  ws_->set_option(ws::stream_base::decorator([signature, user_info](ws::request_type& req) {
    req.set(kSignatureHeader, signature);
    req.set(kUserInfoHeader, user_info);
  }));
  ws_->auto_fragment(false);
  ws_->read_message_max(kReadMessageMax);
  ws::response_type response;
  const std::string request_target = url.RequestURI();
  beast::error_code ec;
  if (!RunStep(
          ioc_, deadline,
          [&](Handler h) { ws_->async_handshake(response, url.Host, request_target, h); },
          drop_socket, ec)) {
    return Fail(Timeout("websocket handshake"));
  }
  if (ec) {
    if (response.result_int() != 0 && response.result_int() != 101) {
      return Fail(WrapF(ErrBadHandshake, "{} (HTTP status {})", ErrBadHandshake,
                        response.result_int()));
    }
    // Any other fault of the server's answer (missing upgrade headers, a
    // wrong Sec-WebSocket-Accept, ...).
    if (ec.category() == ws::make_error_code(ws::error::upgrade_declined).category()) {
      return Fail(WrapF(ErrBadHandshake, "{} ({})", ErrBadHandshake, ec.message()));
    }
    return Failf("websocket handshake: {}", ec.message());
  }

  // Open: from here on the I/O thread runs the connection.
  ioc_.restart();
  work_.emplace(asio::make_work_guard(ioc_));
  io_thread_ = std::thread([this] { ioc_.run(); });
  return Ok();
}

// Dials the server of `url`, directly or through the environment's proxy,
// with the stack that the proxy needs.
Result<std::shared_ptr<ConnectionInterface>> Dial(const URL& url, const std::string& signature,
                                                  const std::string& user_info,
                                                  const DialOptions& options) {
  if (url.Scheme != "wss") return Failf("websocket: unsupported scheme \"{}\"", url.Scheme);
  Target target;
  target.host = url.Hostname();
  target.port = url.Port().empty() ? "443" : url.Port();
  if (target.host.empty()) return Fail(std::string("websocket: malformed ws or wss URL"));
  target.authority = (target.host.find(':') != std::string::npos ? "[" + target.host + "]"
                                                                  : target.host) +
                     ":" + target.port;

  Result<std::optional<ProxyAddress>> proxy = ProxyFromEnvironment(target.host, target.port);
  if (!proxy) return Fail(proxy.error());
  if (*proxy) log.Info("proxy is '{}'", (*proxy)->Display());

  auto open = [&]<class Inner>() -> Result<std::shared_ptr<ConnectionInterface>> {
    auto conn = std::make_shared<BeastConnection<Inner>>();
    Result<void> dialed = conn->Dial(url, target, *proxy, signature, user_info, options);
    if (!dialed) return Fail(dialed.error());
    return std::shared_ptr<ConnectionInterface>(std::move(conn));
  };
  if (*proxy && (*proxy)->scheme == ProxyScheme::kHttps) {
    return open.template operator()<ProxyTlsLayer>();
  }
  return open.template operator()<PlainLayer>();
}

}  // namespace

Result<std::shared_ptr<ConnectionInterface>> GetConnection(std::string_view uuid,
                                                           std::string_view tenant,
                                                           std::string_view domain,
                                                           std::string_view privateKey,
                                                           const DialOptions& options) {
  const std::string serverAddr = fmt::format("wss://{}{}", domain, kWebsocketPath);
  log.Info("serverAddr is '{}'", serverAddr);
  Result<Request> request = NewRequest("GET", serverAddr);
  if (!request) return Fail(request.error());
  Result<std::string> signature = getSignData(privateKey, *request);
  if (!signature) return Fail(signature.error());
  Result<std::string> user_info = getClientInfoHeader(uuid, tenant);
  if (!user_info) return Fail(user_info.error());

  Result<std::shared_ptr<ConnectionInterface>> dialed;
  try {
    dialed = Dial(request->Url, *signature, *user_info, options);
  } catch (const std::exception& e) {
    dialed = Fail(std::string(e.what()));
  }
  if (!dialed) {
    log.WarningWithFields({{"error", dialed.error().Text()}}, "Fail to dial");
    return Fail(dialed.error());
  }
  return dialed;
}

}  // namespace orvexa::websocket
