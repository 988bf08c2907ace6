// The websocket client: Boost.Beast over Asio and OpenSSL.
//
// Dialing runs on the caller's thread, one asynchronous step at a time, each
// bounded by the one handshake deadline. Once open, the connection's own I/O
// thread runs every operation; ReadMessage, WriteMessage and Close hand their
// work to it and wait, which lets one read, one write and a Close proceed
// from different threads at the same time.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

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

#include "lib/utils/base64.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/internal.h"

namespace orvexa::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
using WsStream = ws::stream<TlsStream>;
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

class BeastConnection final : public ConnectionInterface {
 public:
  BeastConnection() : ssl_ctx_(ssl::context::tls_client) {}

  ~BeastConnection() override {
    if (io_thread_.joinable()) {
      asio::post(ioc_, [this] { Shutdown(); });
      work_.reset();
      io_thread_.join();
    }
  }

  Result<void> Dial(const URL& url, const std::string& signature, const std::string& user_info,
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
  // I/O thread only: drops the network connection, which ends every pending
  // operation.
  void Shutdown() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    tcp::socket& sock = beast::get_lowest_layer(*ws_);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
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

Result<void> BeastConnection::Dial(const URL& url, const std::string& signature,
                                   const std::string& user_info, const DialOptions& options) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  const std::string host = url.Hostname();
  const std::string port = url.Port().empty() ? "443" : url.Port();
  if (url.Scheme != "wss") return Failf("websocket: unsupported scheme \"{}\"", url.Scheme);
  if (host.empty()) return Fail(std::string("websocket: malformed ws or wss URL"));
  const bool host_is_ip = IsIPAddress(host);
  const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                ":" + port;

  // TLS: the system's roots (OpenSSL default paths), the address's host
  // name, SNI for names, TLS 1.2 or later.
  beast::error_code ec;
  SSL_CTX_set_min_proto_version(ssl_ctx_.native_handle(), TLS1_2_VERSION);
  ssl_ctx_.set_default_verify_paths(ec);
  if (ec) return Failf("tls: loading the trusted roots failed: {}", ec.message());
  if (!options.extra_ca_file.empty()) {
    ssl_ctx_.load_verify_file(options.extra_ca_file, ec);
    if (ec) return Failf("tls: loading '{}' failed: {}", options.extra_ca_file, ec.message());
  }
  ssl_ctx_.set_verify_mode(ssl::verify_peer);
  ws_ = std::make_unique<WsStream>(ioc_, ssl_ctx_);
  SSL* ssl_handle = ws_->next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return Failf("tls: cannot verify address {}", host);
    }
  } else {
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl_handle, host.c_str()) != 1) {
      return Failf("tls: cannot verify host name {}", host);
    }
  }

  Result<std::optional<ProxyAddress>> proxy = ProxyFromEnvironment(host, port);
  if (!proxy) return Fail(proxy.error());

  // Name lookup and connect, to the proxy when there is one.
  const std::string dial_host = *proxy ? (*proxy)->host : host;
  const std::string dial_port = *proxy ? (*proxy)->port : port;
  tcp::socket& sock = beast::get_lowest_layer(*ws_);
  auto drop_socket = [&sock] {
    beast::error_code ignored;
    sock.close(ignored);
  };
  tcp::resolver resolver(ioc_);
  tcp::resolver::results_type endpoints;
  std::string lookup_stage = fmt::format("dial tcp: lookup {}", dial_host);
  if (!RunStep(
          ioc_, deadline,
          [&](Handler h) {
            resolver.async_resolve(dial_host, dial_port,
                                   [&, h](beast::error_code e, tcp::resolver::results_type r) {
                                     endpoints = std::move(r);
                                     h(e);
                                   });
          },
          [&] { resolver.cancel(); }, ec)) {
    return Fail(Timeout(lookup_stage));
  }
  if (ec) return Failf("{}: {}", lookup_stage, ec.message());

  std::string connect_stage = fmt::format("dial tcp {}:{}", dial_host, dial_port);
  if (!RunStep(
          ioc_, deadline,
          [&](Handler h) {
            asio::async_connect(sock, endpoints,
                                [h](beast::error_code e, const tcp::endpoint&) { h(e); });
          },
          drop_socket, ec)) {
    return Fail(Timeout(connect_stage));
  }
  if (ec) return Failf("{}: {}", connect_stage, ec.message());

  if (*proxy) {
    http::request<http::empty_body> connect_req{http::verb::connect, authority, 11};
    connect_req.set(http::field::host, authority);
    if (!(*proxy)->userinfo.empty()) {
      connect_req.set(http::field::proxy_authorization,
                      "Basic " + utils::Base64Encode((*proxy)->userinfo));
    }
    if (!RunStep(
            ioc_, deadline,
            [&](Handler h) {
              http::async_write(sock, connect_req,
                                [h](beast::error_code e, std::size_t) { h(e); });
            },
            drop_socket, ec)) {
      return Fail(Timeout("proxy CONNECT"));
    }
    if (ec) return Failf("proxy CONNECT: {}", ec.message());
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    if (!RunStep(
            ioc_, deadline,
            [&](Handler h) {
              http::async_read(sock, buf, parser, [h](beast::error_code e, std::size_t) { h(e); });
            },
            drop_socket, ec)) {
      return Fail(Timeout("proxy CONNECT"));
    }
    if (ec) return Failf("proxy CONNECT: {}", ec.message());
    if (parser.get().result_int() != 200) {
      return Failf("proxy CONNECT: {} {}", parser.get().result_int(),
                   std::string(parser.get().reason()));
    }
    if (buf.size() != 0) return Fail(std::string("proxy CONNECT: unexpected data after answer"));
  }

  if (!RunStep(
          ioc_, deadline,
          [&](Handler h) { ws_->next_layer().async_handshake(ssl::stream_base::client, h); },
          drop_socket, ec)) {
    return Fail(Timeout("tls handshake"));
  }
  if (ec) {
    long verify = SSL_get_verify_result(ssl_handle);
    if (verify != X509_V_OK) {
      return Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    }
    return Failf("tls handshake: {}", ec.message());
  }

  // The upgrade, with our two headers and nothing else of ours; no
  // compression.
  ws::permessage_deflate no_deflate;
  no_deflate.client_enable = false;
  no_deflate.server_enable = false;
  ws_->set_option(no_deflate);
  ws_->set_option(ws::stream_base::decorator([signature, user_info](ws::request_type& req) {
    req.set(kSignatureHeader, signature);
    req.set(kUserInfoHeader, user_info);
  }));
  ws_->read_message_max(kReadMessageMax);
  ws::response_type response;
  const std::string target = url.RequestURI();
  if (!RunStep(
          ioc_, deadline,
          [&](Handler h) { ws_->async_handshake(response, url.Host, target, h); }, drop_socket,
          ec)) {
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

  auto conn = std::make_shared<BeastConnection>();
  Result<void> dialed;
  try {
    dialed = conn->Dial(request->Url, *signature, *user_info, options);
  } catch (const std::exception& e) {
    dialed = Fail(std::string(e.what()));
  }
  if (!dialed) {
    log.WarningWithFields({{"error", dialed.error().Text()}}, "Fail to dial");
    return Fail(dialed.error());
  }
  return std::shared_ptr<ConnectionInterface>(std::move(conn));
}

}  // namespace orvexa::websocket
