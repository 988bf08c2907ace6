// The tunnel through a proxy to the server.

#include "lib/websocket/proxy_tunnel.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <string>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/utils/base64.h"
#include "lib/websocket/connection.h"

namespace orvexa::websocket::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// HTTP CONNECT to the target over `stream` (the plain or the TLS connection
// to the proxy), with Basic authorization when the proxy URL carries
// credentials.
template <class Stream>
Result<void> HttpConnectOver(asio::io_context& ioc, SteadyTime deadline, Stream& stream,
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

}  // namespace

Result<void> HttpConnect(asio::io_context& ioc, SteadyTime deadline, tcp::socket& stream,
                         const ProxyAddress& proxy, const Target& target,
                         const std::function<void()>& drop) {
  return HttpConnectOver(ioc, deadline, stream, proxy, target, drop);
}

Result<void> HttpConnect(asio::io_context& ioc, SteadyTime deadline,
                         asio::ssl::stream<tcp::socket>& stream, const ProxyAddress& proxy,
                         const Target& target, const std::function<void()>& drop) {
  return HttpConnectOver(ioc, deadline, stream, proxy, target, drop);
}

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

}  // namespace orvexa::websocket::detail
