// The tunnel through a proxy to the server: an HTTP CONNECT (over the plain
// or the TLS connection to the proxy) or a SOCKS5 exchange, each step
// bounded by the dial's deadline. Credentials of the proxy URL are sent
// and wiped, never logged: error texts name the proxy by its Display.
// Shared by the translation units of this package only.
#pragma once

#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "lib/base/error.h"
#include "lib/websocket/dial_step.h"
#include "lib/websocket/proxy.h"

namespace orvexa::websocket::detail {

// HTTP CONNECT to the target over the connection to the proxy, with Basic
// authorization when the proxy URL carries credentials; a plain connection
// for an "http" proxy, a TLS one for an "https" proxy.
Result<void> HttpConnect(boost::asio::io_context& ioc, SteadyTime deadline,
                         boost::asio::ip::tcp::socket& stream, const ProxyAddress& proxy,
                         const Target& target, const std::function<void()>& drop);
Result<void> HttpConnect(boost::asio::io_context& ioc, SteadyTime deadline,
                         boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                         const ProxyAddress& proxy, const Target& target,
                         const std::function<void()>& drop);

// The SOCKS5 exchange (RFC 1928, with RFC 1929 user name and password when
// the proxy URL carries credentials): CONNECT to `address` (an IP address,
// ATYP 1 or 4) or, when empty, to the target's name (ATYP 3).
Result<void> Socks5Connect(boost::asio::io_context& ioc, SteadyTime deadline,
                           boost::asio::ip::tcp::socket& sock, const ProxyAddress& proxy,
                           const Target& target,
                           const std::optional<boost::asio::ip::address>& address,
                           const std::function<void()>& drop);

}  // namespace orvexa::websocket::detail
