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
// SOCKS5 exchange (proxy_tunnel.cpp) opened on the TCP connection to the
// proxy.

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
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/websocket/connection.h"
#include "lib/websocket/dial_step.h"
#include "lib/websocket/internal.h"
#include "lib/websocket/log.h"
#include "lib/websocket/proxy.h"
#include "lib/websocket/proxy_tunnel.h"
#include "lib/websocket/sign.h"

namespace orvexa::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using detail::Handler;
using detail::HttpConnect;
using detail::RunStep;
using detail::Socks5Connect;
using detail::SteadyTime;
using detail::Step;
using detail::Target;
using detail::Timeout;

// Large answers (every user of a directory) fit easily.
constexpr std::size_t kReadMessageMax = 64u << 20;
// The read buffer kept between two messages at most.
constexpr std::size_t kKeptReadBuffer = 64u << 10;

bool IsIPAddress(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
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

  // Opens the connection: TLS settings, TCP to the server or the proxy, the
  // proxy's tunnel, the server's TLS and the websocket upgrade, all within
  // the one handshake deadline; then starts the I/O thread.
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
        // The buffer a large message grew is not kept for the small ones.
        if (read_buf_.capacity() > kKeptReadBuffer) read_buf_.shrink_to_fit();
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

  // The steps of Dial.
  Result<void> SetUpTls(const Target& target, const std::optional<ProxyAddress>& proxy,
                        const DialOptions& options);
  Result<tcp::resolver::results_type> Lookup(SteadyTime deadline, const std::string& host,
                                             const std::string& port);
  Result<void> ConnectTcp(SteadyTime deadline, const std::string& host, const std::string& port);
  // Through the proxy, when there is one, to the server.
  Result<void> OpenTunnel(SteadyTime deadline, const Target& target,
                          const std::optional<ProxyAddress>& proxy);
  // What a SOCKS5 proxy is asked to connect to: an address, or none for the
  // target's name.
  Result<std::optional<asio::ip::address>> SocksAddress(SteadyTime deadline, const Target& target,
                                                        const ProxyAddress& proxy);
  Result<void> Upgrade(SteadyTime deadline, const URL& url, const std::string& signature,
                       const std::string& user_info);
  static Error UpgradeError(const beast::error_code& ec, const ws::response_type& response);
  void StartIoThread();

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
  // Ends a pending dial step by dropping the TCP connection.
  const std::function<void()> drop_socket_ = [this] {
    beast::error_code ignored;
    Socket().close(ignored);
  };
};

template <class Inner>
Result<void> BeastConnection<Inner>::Dial(const URL& url, const Target& target,
                                          const std::optional<ProxyAddress>& proxy,
                                          const std::string& signature,
                                          const std::string& user_info,
                                          const DialOptions& options) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  if (Result<void> r = SetUpTls(target, proxy, options); !r) return r;
  // To the proxy when there is one.
  const std::string& dial_host = proxy ? proxy->host : target.host;
  const std::string& dial_port = proxy ? proxy->port : target.port;
  if (Result<void> r = ConnectTcp(deadline, dial_host, dial_port); !r) return r;
  if (Result<void> r = OpenTunnel(deadline, target, proxy); !r) return r;
  if (Result<void> r = TlsHandshake(ioc_, deadline, ws_->next_layer(), "", drop_socket_); !r) {
    return r;
  }
  if (Result<void> r = Upgrade(deadline, url, signature, user_info); !r) return r;
  StartIoThread();
  return Ok();
}

template <class Inner>
Result<void> BeastConnection<Inner>::SetUpTls(const Target& target,
                                              const std::optional<ProxyAddress>& proxy,
                                              const DialOptions& options) {
  // The trusted roots, the server's host name (SNI for names); with an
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
  return ExpectPeer(ws_->next_layer().native_handle(), target.host);
}

template <class Inner>
Result<tcp::resolver::results_type> BeastConnection<Inner>::Lookup(SteadyTime deadline,
                                                                   const std::string& host,
                                                                   const std::string& port) {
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
}

template <class Inner>
Result<void> BeastConnection<Inner>::ConnectTcp(SteadyTime deadline, const std::string& host,
                                                const std::string& port) {
  Result<tcp::resolver::results_type> endpoints = Lookup(deadline, host, port);
  if (!endpoints) return Fail(endpoints.error());
  return Step(
      ioc_, deadline, fmt::format("dial tcp {}:{}", host, port),
      [&](Handler h) {
        asio::async_connect(Socket(), *endpoints,
                            [h](beast::error_code e, const tcp::endpoint&) { h(e); });
      },
      drop_socket_);
}

template <class Inner>
Result<void> BeastConnection<Inner>::OpenTunnel(SteadyTime deadline, const Target& target,
                                                const std::optional<ProxyAddress>& proxy) {
  if constexpr (kTlsToProxy) {
    ProxyTlsLayer& to_proxy = ws_->next_layer().next_layer();
    if (Result<void> r = TlsHandshake(ioc_, deadline, to_proxy, "proxy ", drop_socket_); !r) {
      return r;
    }
    return HttpConnect(ioc_, deadline, to_proxy, *proxy, target, drop_socket_);
  } else {
    if (!proxy) return Ok();
    if (proxy->scheme == ProxyScheme::kHttp) {
      return HttpConnect(ioc_, deadline, Socket(), *proxy, target, drop_socket_);
    }
    Result<std::optional<asio::ip::address>> address = SocksAddress(deadline, target, *proxy);
    if (!address) return Fail(address.error());
    return Socks5Connect(ioc_, deadline, Socket(), *proxy, target, *address, drop_socket_);
  }
}

template <class Inner>
Result<std::optional<asio::ip::address>> BeastConnection<Inner>::SocksAddress(
    SteadyTime deadline, const Target& target, const ProxyAddress& proxy) {
  // socks5 looks the name up here and sends an address; socks5h sends the
  // name. An address stays an address either way.
  if (IsIPAddress(target.host)) {
    return std::optional<asio::ip::address>(asio::ip::make_address(target.host));
  }
  if (proxy.scheme != ProxyScheme::kSocks5) return std::optional<asio::ip::address>();
  Result<tcp::resolver::results_type> found = Lookup(deadline, target.host, target.port);
  if (!found) return Fail(found.error());
  if (found->empty()) return Failf("dial tcp: lookup {}: no such host", target.host);
  return std::optional<asio::ip::address>(found->begin()->endpoint().address());
}

template <class Inner>
Result<void> BeastConnection<Inner>::Upgrade(SteadyTime deadline, const URL& url,
                                             const std::string& signature,
                                             const std::string& user_info) {
  // Our two headers and nothing else of ours; no compression. Each message
  // goes out as one frame.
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
          drop_socket_, ec)) {
    return Fail(Timeout("websocket handshake"));
  }
  if (ec) return Fail(UpgradeError(ec, response));
  return Ok();
}

template <class Inner>
Error BeastConnection<Inner>::UpgradeError(const beast::error_code& ec,
                                           const ws::response_type& response) {
  if (response.result_int() != 0 && response.result_int() != 101) {
    return WrapF(ErrBadHandshake, "{} (HTTP status {})", ErrBadHandshake, response.result_int());
  }
  // Any other fault of the server's answer (missing upgrade headers, a
  // wrong Sec-WebSocket-Accept, ...).
  if (ec.category() == ws::make_error_code(ws::error::upgrade_declined).category()) {
    return WrapF(ErrBadHandshake, "{} ({})", ErrBadHandshake, ec.message());
  }
  return Error(fmt::format("websocket handshake: {}", ec.message()));
}

template <class Inner>
void BeastConnection<Inner>::StartIoThread() {
  // Open: from here on the I/O thread runs the connection.
  ioc_.restart();
  work_.emplace(asio::make_work_guard(ioc_));
  io_thread_ = std::thread([this] { ioc_.run(); });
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
