// The proxies run as coroutines on their one I/O thread: one per client for
// the proxy's side of the exchange, then one per direction of the tunnel.

#include "lib/websocket/testing/test_proxy.h"

#include <utility>  // before asio's awaitable, which needs std::exchange

#include <array>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "lib/utils/base64.h"

namespace orvexa::websocket::testing {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using error_code = boost::system::error_code;

// Everything the proxy's thread and the test's threads share.
struct ProxyCore {
  explicit ProxyCore(ProxyOptions o) : options(std::move(o)) {}

  ProxyOptions options;
  // Declared ahead of the acceptor, which is built on it and must be destroyed before it.
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};

  // Guards the recorded heads and requests and the two counters. The options are set before the
  // thread starts and only read afterwards, so they need no lock.
  mutable std::mutex mu;
  std::vector<std::string> heads;
  std::vector<SocksRequest> socks;
  int auth_failures = 0;
  int tls_failures = 0;
  std::vector<std::weak_ptr<tcp::socket>> sockets;  // I/O thread only: to close at the end

  // Registers the socket for the final close without owning it: a finished session frees its
  // socket, and its expired entry is skipped at the end.
  std::shared_ptr<tcp::socket> NewSocket(tcp::socket s) {
    auto p = std::make_shared<tcp::socket>(std::move(s));
    sockets.push_back(p);
    return p;
  }
  // Takes the lock itself, so the caller must not hold it.
  void CountAuthFailure() {
    std::lock_guard l(mu);
    ++auth_failures;
  }
};

// The overloads with an error code keep this from throwing on a socket that is unconnected or
// already closed. Closing also makes pending reads and writes on the socket fail, which is how
// waiting coroutines are woken.
void CloseSocket(tcp::socket& s) {
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

tcp::endpoint Loopback(int port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
}

// One client and, once the tunnel is open, its upstream connection.
// `Stream` is the client's socket (a reference to it), or a TLS stream over
// it.
template <class Stream>
struct Session {
  // The extra arguments go to the client stream: none for a plain socket reference, the TLS
  // context for a TLS stream. The stream refers to the socket, so `socket` has to stay declared
  // before `client`.
  template <class... Extra>
  Session(ProxyCore& c, std::shared_ptr<tcp::socket> s, Extra&... extra)
      : core(c), socket(std::move(s)), client(*socket, extra...) {}

  // May run more than once, as each direction of the tunnel calls it when it ends. The upstream
  // pointer is null until a connection is attempted.
  void CloseAll() {
    CloseSocket(*socket);
    if (upstream) CloseSocket(*upstream);
  }

  ProxyCore& core;
  std::shared_ptr<tcp::socket> socket;  // the client's TCP connection
  Stream client;
  std::shared_ptr<tcp::socket> upstream;
};

// Copies one direction until a read or write fails; end of stream arrives as an exception too.
// Each block is written in full before the next read, so a slow receiver holds back the sender.
// `from` and `to` are references into the session, and `keep` holds that session alive while the
// coroutine is suspended.
template <class From, class To>
awaitable<void> Pipe(From& from, To& to, std::shared_ptr<void> keep, std::function<void()> end) {
  std::array<char, 16384> buf;
  try {
    for (;;) {
      std::size_t n = co_await from.async_read_some(asio::buffer(buf), use_awaitable);
      co_await asio::async_write(to, asio::buffer(buf.data(), n), use_awaitable);
    }
  } catch (const std::exception&) {
  }
  end();
}

// Opens the upstream connection to 127.0.0.1:port; false when nothing
// listens there.
awaitable<bool> ConnectUpstream(ProxyCore& core, std::shared_ptr<tcp::socket>& upstream, int port) {
  // The socket is registered before the connect starts, so the destructor can close it even while
  // the connect is pending.
  upstream = core.NewSocket(tcp::socket(core.ioc));
  error_code ec;
  // Turns a failed connect into an error code instead of an exception, so the caller can still
  // send its own refusal.
  co_await upstream->async_connect(Loopback(port),
                                   asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

template <class Stream>
void StartRelay(const std::shared_ptr<Session<Stream>>& s) {
  // The first direction to end closes both sockets, which makes the other one fail and end as
  // well. The session is freed once both have let go of it.
  auto end = [s] { s->CloseAll(); };
  asio::co_spawn(s->core.ioc, Pipe(s->client, *s->upstream, s, end), asio::detached);
  asio::co_spawn(s->core.ioc, Pipe(*s->upstream, s->client, s, end), asio::detached);
}

// The value of a header in a request head, or nothing.
std::optional<std::string> HeaderValue(const std::string& head, std::string_view name) {
  // Starting at the first CR LF skips the request line. Each round takes the line up to the next
  // CR LF, and the loop stops at the one that ends the head, where nothing follows.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end - start);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos && boost::algorithm::iequals(line.substr(0, colon), name)) {
      // Only spaces before the value are dropped. A header that is present but blank gives an
      // empty string, which differs from no value at all.
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
    pos = end;
  }
  return std::nullopt;
}

template <class Stream>
awaitable<void> ServeHttpConnect(std::shared_ptr<Session<Stream>> s) {
  ProxyCore& core = s->core;
  asio::streambuf buf;
  // The read may take in more than the head. `n` counts up to and including the blank line, and
  // the bytes after it are already tunnel data that must be passed on.
  std::size_t n = co_await asio::async_read_until(s->client, buf, "\r\n\r\n", use_awaitable);
  std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  std::string head = all.substr(0, n);
  std::string leftover = all.substr(n);
  {
    // The lock is confined to this block so that it is not held across a suspension.
    std::lock_guard l(core.mu);
    core.heads.push_back(head);
  }
  // `text` is taken by value, so it lives in the coroutine's frame until the write is done.
  auto answer = [&](std::string text) -> awaitable<void> {
    co_await asio::async_write(s->client, asio::buffer(text), use_awaitable);
  };

  // "CONNECT host:port HTTP/1.1"
  std::string line = head.substr(0, head.find("\r\n"));
  // For "CONNECT h:443 HTTP/1.1" the spaces are at 7 and 13, so the target is the 5 characters
  // "h:443" and the port is 443.
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.find(' ', sp1 + 1);
  std::string method = line.substr(0, sp1);
  std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The last colon is used because an IPv6 host has colons of its own. A missing or non-numeric
  // port becomes 0 and is refused below.
  std::size_t colon = target.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
  if (method != "CONNECT" || port <= 0 || port > 65535) {
    co_await answer("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    s->CloseAll();
    co_return;
  }
  if (!core.options.username.empty()) {
    std::string want =
        "Basic " + utils::Base64Encode(core.options.username + ":" + core.options.password);
    // A missing header compares unequal to any string, so it is refused and counted just like
    // wrong credentials.
    if (HeaderValue(head, "Proxy-Authorization") != want) {
      core.CountAuthFailure();
      co_await answer(
          "HTTP/1.1 407 Proxy Authentication Required\r\n"
          "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
      s->CloseAll();
      co_return;
    }
  }
  if (!co_await ConnectUpstream(core, s->upstream, port)) {
    co_await answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    s->CloseAll();
    co_return;
  }
  co_await answer("HTTP/1.1 200 Connection established\r\n\r\n");
  // Early bytes go upstream before the relay starts, otherwise later client data could overtake
  // them.
  if (!leftover.empty()) {
    co_await asio::async_write(*s->upstream, asio::buffer(leftover), use_awaitable);
  }
  StartRelay(s);
}

// Completes only with exactly n bytes. If the client hangs up earlier it throws, and Serve closes
// the connection.
awaitable<std::string> ReadN(tcp::socket& sock, std::size_t n) {
  std::string bytes(n, '\0');
  co_await asio::async_read(sock, asio::buffer(bytes), use_awaitable);
  co_return bytes;
}

awaitable<void> Send(tcp::socket& sock, std::string bytes) {
  co_await asio::async_write(sock, asio::buffer(bytes), use_awaitable);
}

// The text of a 4- or 16-byte address.
std::string AddressText(const std::string& raw) {
  if (raw.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(raw.begin(), raw.end(), b.begin());
    return asio::ip::address_v4(b).to_string();
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(raw.begin(), raw.end(), b.begin());
  return asio::ip::address_v6(b).to_string();
}

// A SOCKS5 reply with the given code and bound address 127.0.0.1:port.
std::string SocksReply(char code, unsigned short port = 0) {
  // The length 8 is explicit because the literal contains zero bytes. The port follows with its
  // high byte first: 8443 is added as 0x20 0xfb.
  std::string r("\x05\x00\x00\x01\x7f\x00\x00\x01", 8);
  r[1] = code;
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xff);
  return r;
}

// RFC 1928, with RFC 1929 user name and password when the options ask for
// credentials.
awaitable<void> ServeSocks5(std::shared_ptr<Session<tcp::socket&>> s) {
  ProxyCore& core = s->core;
  tcp::socket& c = s->client;
  SocksRequest req;
  std::string greeting = co_await ReadN(c, 2);
  if (greeting[0] != 0x05) {
    s->CloseAll();
    co_return;
  }
  // The cast matters for counts above 127, which a signed char would turn negative and then into a
  // huge size.
  std::string methods = co_await ReadN(c, static_cast<unsigned char>(greeting[1]));
  for (char m : methods) req.methods.push_back(static_cast<unsigned char>(m));
  const bool need_auth = !core.options.username.empty();
  const char wanted = need_auth ? 0x02 : 0x00;
  // Just one method is acceptable for given options. With credentials configured, a client that
  // offers only "no authentication" is refused and counted as an authentication failure.
  if (methods.find(wanted) == std::string::npos) {
    if (need_auth) core.CountAuthFailure();
    co_await Send(c, std::string("\x05\xff", 2));
    s->CloseAll();
    co_return;
  }
  co_await Send(c, std::string("\x05", 1) + wanted);
  if (need_auth) {
    // The name and the password each follow a length byte, so the four reads must stay in this
    // order. Both are read before being checked, so a wrong name and a wrong password get the same
    // answer.
    std::string ver_ulen = co_await ReadN(c, 2);
    std::string user = co_await ReadN(c, static_cast<unsigned char>(ver_ulen[1]));
    std::string plen = co_await ReadN(c, 1);
    std::string password = co_await ReadN(c, static_cast<unsigned char>(plen[0]));
    if (ver_ulen[0] != 0x01 || user != core.options.username ||
        password != core.options.password) {
      core.CountAuthFailure();
      co_await Send(c, std::string("\x01\x01", 2));
      s->CloseAll();
      co_return;
    }
    co_await Send(c, std::string("\x01\x00", 2));
  }

  std::string head = co_await ReadN(c, 4);  // VER CMD RSV ATYP
  // The address type decides how many bytes follow: 4, 16, or a length byte and a name. With an
  // unknown type the length can't be told, so the exchange ends there.
  req.atyp = static_cast<unsigned char>(head[3]);
  if (req.atyp == 1) {
    req.address = AddressText(co_await ReadN(c, 4));
  } else if (req.atyp == 4) {
    req.address = AddressText(co_await ReadN(c, 16));
  } else if (req.atyp == 3) {
    std::string len = co_await ReadN(c, 1);
    // The name is recorded as sent and not resolved.
    req.address = co_await ReadN(c, static_cast<unsigned char>(len[0]));
  } else {
    co_await Send(c, SocksReply(0x08));
    s->CloseAll();
    co_return;
  }
  std::string port = co_await ReadN(c, 2);
  // High byte first: 0x20 and 0xfb give 32 * 256 + 251 = 8443.
  req.port = static_cast<unsigned char>(port[0]) * 256 + static_cast<unsigned char>(port[1]);
  {
    // Recorded before the upstream is dialled, so a request whose port nobody listens on is listed
    // too.
    std::lock_guard l(core.mu);
    core.socks.push_back(req);
  }
  if (head[1] != 0x01) {
    co_await Send(c, SocksReply(0x07));
    s->CloseAll();
    co_return;
  }
  if (!co_await ConnectUpstream(core, s->upstream, req.port)) {
    co_await Send(c, SocksReply(0x05));
    s->CloseAll();
    co_return;
  }
  // Bound address 127.0.0.1 and the upstream's local port.
  unsigned short bound = s->upstream->local_endpoint().port();
  // The reply must go out before the relay starts, or upstream data could reach the client ahead
  // of it.
  co_await Send(c, SocksReply(0x00, bound));
  StartRelay(s);
}

// Picks the protocol for one client and is the last stop for exceptions from the exchange, such as
// a client that leaves halfway. The session keeps itself alive through the relay coroutines, so
// this one may end once they have started.
awaitable<void> Serve(ProxyCore& core, std::shared_ptr<tcp::socket> sock) {
  using Plain = Session<tcp::socket&>;
  using Tls = Session<ssl::stream<tcp::socket&>>;
  try {
    if (core.options.protocol == ProxyOptions::Protocol::kSocks5) {
      co_await ServeSocks5(std::make_shared<Plain>(core, sock));
    } else if (core.options.cert_pem.empty()) {
      co_await ServeHttpConnect(std::make_shared<Plain>(core, sock));
    } else {
      auto s = std::make_shared<Tls>(core, sock, core.tls);
      error_code ec;
      // A failed handshake is reported through `ec`, so that it can be counted apart from other
      // broken connections.
      co_await s->client.async_handshake(ssl::stream_base::server,
                                         asio::redirect_error(use_awaitable, ec));
      if (ec) {
        {
          std::lock_guard l(core.mu);
          ++core.tls_failures;
        }
        s->CloseAll();
        co_return;
      }
      co_await ServeHttpConnect(s);
    }
  } catch (const std::exception&) {
    CloseSocket(*sock);
  }
}

// Gives each client its own coroutine and goes straight back to accepting, so clients don't wait
// for each other. Closing the acceptor makes the pending accept fail, which ends the loop.
awaitable<void> AcceptLoop(ProxyCore& core) {
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await core.acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(core.ioc, Serve(core, core.NewSocket(std::move(sock))), asio::detached);
  }
}

}  // namespace

struct TestProxy::Impl {
  explicit Impl(ProxyOptions o) : core(std::move(o)) {}
  ProxyCore core;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

TestProxy::TestProxy(ProxyOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // The certificate is loaded and the acceptor is listening before the thread starts. The port is
  // therefore known, and clients can connect, as soon as the constructor returns.
  ProxyCore& core = impl_->core;
  if (!core.options.cert_pem.empty()) {
    core.tls.use_certificate_chain(asio::buffer(core.options.cert_pem));
    core.tls.use_private_key(asio::buffer(core.options.key_pem), ssl::context::pem);
  }
  core.acceptor.open(tcp::v4());
  core.acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Port 0 lets the system pick a free port, which Port() reads back from the acceptor.
  core.acceptor.bind(Loopback(0));
  core.acceptor.listen();
  asio::co_spawn(core.ioc, AcceptLoop(core), asio::detached);
  // The guard keeps run() from returning for lack of work until the destructor drops it.
  impl_->work.emplace(asio::make_work_guard(core.ioc));
  impl_->thread = std::thread([&core] { core.ioc.run(); });
}

TestProxy::~TestProxy() {
  ProxyCore& core = impl_->core;
  // The close is posted because the sockets belong to the I/O thread. It makes the pending
  // operations fail, their coroutines end, and with the guard gone run() returns. Only after the
  // join may the core be destroyed, since the coroutines refer to it.
  asio::post(core.ioc, [&core] {
    error_code ignored;
    core.acceptor.close(ignored);
    for (auto& weak : core.sockets) {
      if (auto s = weak.lock()) CloseSocket(*s);
    }
  });
  impl_->work.reset();
  impl_->thread.join();
}

int TestProxy::Port() const { return impl_->core.acceptor.local_endpoint().port(); }

// Returns a copy made under the lock, so the caller can keep it while clients go on adding to the
// original.
std::vector<std::string> TestProxy::Requests() const {
  std::lock_guard l(impl_->core.mu);
  return impl_->core.heads;
}

std::vector<SocksRequest> TestProxy::SocksRequests() const {
  std::lock_guard l(impl_->core.mu);
  return impl_->core.socks;
}

int TestProxy::AuthFailures() const {
  std::lock_guard l(impl_->core.mu);
  return impl_->core.auth_failures;
}

int TestProxy::TlsFailures() const {
  std::lock_guard l(impl_->core.mu);
  return impl_->core.tls_failures;
}

}  // namespace orvexa::websocket::testing
