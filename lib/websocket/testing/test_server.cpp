#include "lib/websocket/testing/test_server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace orvexa::websocket::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using WsStream = ws::stream<ssl::stream<tcp::socket>>;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// Compares names without regard to case. The casts are needed because std::tolower is undefined
// for negative values.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

class Peer;

// What the server's thread and the test's threads share.
struct Core {
  // Declared first so that it is destroyed last; the acceptor and the sockets are built on it.
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  // Written before the thread starts and only read afterwards, hence without the lock.
  ServerOptions options;

  // Guards the members below it. `cv` is notified when a session, a request or a TLS failure is
  // added.
  std::mutex mu;
  std::condition_variable cv;
  // Checked under the same lock that covers posting. A session's operation is thus either refused
  // or queued ahead of the shutdown that the destructor posts after clearing this.
  bool running = true;
  // Holds every accepted connection until the server is destroyed, including those that failed or
  // are left unanswered. Peers point back to the core, so this forms a cycle that the destructor
  // has to break.
  std::vector<std::shared_ptr<Peer>> peers;
  std::deque<std::shared_ptr<ServerSession>> sessions;
  std::deque<HandshakeRequest> requests;
  int tls_failures = 0;
};

// One client connection. The stream, the operation queue and the `writing_` and `dead_` flags
// belong to the I/O thread, while the inbox, the closed flag and the pong count are shared with
// test threads under `mu_`. Handlers capture a shared pointer to the peer, so it outlives its
// pending operations.
class Peer final : public ServerSession, public std::enable_shared_from_this<Peer> {
 public:
  // `core_` is declared before `ws_`, so it is already set when the stream takes its TLS context.
  Peer(std::shared_ptr<Core> core, tcp::socket sock)
      : core_(std::move(core)), ws_(std::make_unique<WsStream>(std::move(sock), core_->tls)) {}

  void Start();  // I/O thread
  void Shutdown();  // I/O thread
  void Release() { ws_.reset(); }  // after the I/O thread ended

  const HandshakeRequest& Request() const override { return request_; }
  bool SendText(std::string_view text) override { return Enqueue(MakeOp(kText, text)); }
  bool SendBinary(std::string_view bytes) override { return Enqueue(MakeOp(kBinary, bytes)); }
  bool Ping(std::string_view payload) override { return Enqueue(MakeOp(kPing, payload)); }
  // The timeout limits only the wait. When it runs out the call returns false, but the close stays
  // queued or under way.
  bool CloseGracefully(std::uint16_t code, Millis timeout) override {
    Op op = MakeOp(kClose, "");
    op.code = code;
    return Enqueue(std::move(op), timeout);
  }
  // Only posts the shutdown, so it may return before the socket is closed; WaitClosed tells when
  // that has happened.
  void Close() override {
    std::lock_guard l(core_->mu);
    if (!core_->running) return;
    asio::post(core_->ioc, [self = shared_from_this()] { self->Shutdown(); });
  }
  // Takes the oldest message. Messages that arrived before the connection closed can still be
  // fetched, and closing does not cut the wait short.
  std::optional<std::string> Receive(Millis timeout) override {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
    std::string msg = std::move(inbox_.front());
    inbox_.pop_front();
    return msg;
  }
  bool WaitClosed(Millis timeout) override {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return closed_; });
  }
  // The count covers the whole connection and is not used up: after two pongs, waiting for 2
  // returns at once, and waiting for the next one takes n = 3.
  bool WaitPongs(int n, Millis timeout) override {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return pongs_ >= n; });
  }

 private:
  enum Kind { kText, kBinary, kPing, kClose };
  struct Op {
    Kind kind = kText;
    std::string payload;
    std::uint16_t code = 1000;
    // To be called once per operation, since it sets a promise and a second call would throw.
    std::function<void(bool)> done;
  };

  static Op MakeOp(Kind kind, std::string_view payload) {
    Op op;
    op.kind = kind;
    op.payload = std::string(payload);
    return op;
  }

  // Hands an operation to the I/O thread and blocks until it is finished, fails or times out. It
  // must not be called on the I/O thread, which would then wait for itself.
  bool Enqueue(Op op, Millis timeout = Millis(10000)) {
    // The promise is shared because the caller may time out and leave before the I/O thread sets
    // the result, and because std::function needs a copyable callable.
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> f = result->get_future();
    op.done = [result](bool ok) { result->set_value(ok); };
    {
      std::lock_guard l(core_->mu);
      if (!core_->running) return false;
      asio::post(core_->ioc, [self = shared_from_this(), op = std::move(op)]() mutable {
        self->ops_.push_back(std::move(op));
        self->Pump();
      });
    }
    // The wait happens after the lock is released, as the I/O thread needs that lock for its own
    // work.
    if (f.wait_for(timeout) != std::future_status::ready) return false;
    return f.get();
  }

  // I/O thread: writes the queued frames one after another.
  void Pump() {
    // One write at a time: while one is in flight new operations just queue up, and its completion
    // calls this again.
    if (writing_ || ops_.empty()) return;
    // Fails everything queued, so that the waiting callers get false at once instead of running
    // into their timeouts.
    if (!ws_ || dead_) {
      while (!ops_.empty()) {
        ops_.front().done(false);
        ops_.pop_front();
      }
      return;
    }
    writing_ = true;
    // The operation stays at the front of the queue while it is written, because the write uses
    // its payload in place. Adding to the back of a deque leaves this reference valid.
    Op& op = ops_.front();
    auto finish = [self = shared_from_this()](beast::error_code ec) {
      // The operation is taken off the queue and `writing_` cleared before Pump runs again,
      // otherwise it would return at once and the queue would stall.
      Op done = std::move(self->ops_.front());
      self->ops_.pop_front();
      self->writing_ = false;
      done.done(!ec);
      self->Pump();
    };
    switch (op.kind) {
      case kText:
      case kBinary:
        // Sets the type of the message written next, so it has to be set for each one.
        ws_->text(op.kind == kText);
        ws_->async_write(asio::buffer(op.payload),
                         [finish](beast::error_code ec, std::size_t) { finish(ec); });
        break;
      case kPing:
        ws_->async_ping(ws::ping_data(op.payload.c_str()), finish);
        break;
      case kClose:
        ws_->async_close(ws::close_reason(op.code), finish);
        break;
    }
  }

  // Keeps one read pending at all times. Beast handles incoming pings, pongs and close frames only
  // inside a read, so the pong count and the closing handshake depend on this loop too.
  void ReadLoop() {
    ws_->async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // A close by the client and a broken connection both end the loop here and release
      // WaitClosed.
      if (ec) {
        self->MarkClosed();
        return;
      }
      {
        std::lock_guard l(self->mu_);
        self->inbox_.push_back(beast::buffers_to_string(self->rbuf_.data()));
      }
      self->cv_.notify_all();
      // The message is removed before the next read, which would otherwise append to it.
      self->rbuf_.consume(self->rbuf_.size());
      self->ReadLoop();
    });
  }

  void MarkClosed() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::shared_ptr<Core> core_;
  std::unique_ptr<WsStream> ws_;
  // Used for the HTTP request alone; WebSocket messages go to `rbuf_`.
  beast::flat_buffer buf_;
  beast::flat_buffer rbuf_;
  http::request<http::string_body> req_;
  HandshakeRequest request_;
  std::deque<Op> ops_;  // I/O thread
  bool writing_ = false;
  bool dead_ = false;

  // Guards the inbox, the closed flag and the pong count. It is not held together with the core's
  // mutex, so no lock order has to be kept.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
  int pongs_ = 0;
};

// Drops the TCP connection without a close frame or a TLS shutdown, so the client sees it break
// off. It may run more than once. The stream object is kept, because aborted operations still have
// handlers to run; a write in flight fails, and its completion then fails the rest of the queue.
void Peer::Shutdown() {
  dead_ = true;
  if (ws_) {
    beast::error_code ignored;
    tcp::socket& sock = beast::get_lowest_layer(*ws_);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }
  MarkClosed();
}

// The steps are nested, each starting in the completion of the one before, and each captures
// `self` to keep the peer alive in between.
void Peer::Start() {
  auto self = shared_from_this();
  ws_->next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
    if (ec) {
      {
        std::lock_guard l(self->core_->mu);
        ++self->core_->tls_failures;
      }
      self->core_->cv.notify_all();
      self->Shutdown();
      return;
    }
    // The request is read from the TLS layer, not by the WebSocket stream, so that it can be
    // recorded, stalled or rejected before any upgrade.
    http::async_read(
        self->ws_->next_layer(), self->buf_, self->req_,
        [self](beast::error_code ec, std::size_t) {
          if (ec) {
            self->Shutdown();
            return;
          }
          HandshakeRequest& hr = self->request_;
          hr.method = std::string(self->req_.method_string());
          hr.target = std::string(self->req_.target());
          // Fields are copied one by one, repeated names included, which is what lets Count see
          // duplicates.
          for (const auto& field : self->req_) {
            hr.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
          }
          Core& core = *self->core_;
          {
            std::lock_guard l(core.mu);
            // Recorded before any answer, so WaitRequest also sees requests that are stalled or
            // rejected.
            core.requests.push_back(hr);
          }
          core.cv.notify_all();
          if (core.options.stall) return;  // the peer stays in core.peers, unanswered

          // The check runs on the I/O thread without the lock held; while it runs, no other
          // connection makes progress. 101 means upgrade, and any other status is sent as a plain
          // HTTP response.
          int status = core.options.check ? core.options.check(hr) : 101;
          if (status != 101) {
            // Shared with the completion handler because the response must stay alive until the
            // write has finished.
            auto res = std::make_shared<http::response<http::string_body>>(
                static_cast<http::status>(status), 11);
            res->set(http::field::connection, "close");
            res->body() = "rejected\n";
            res->prepare_payload();
            http::async_write(self->ws_->next_layer(), *res,
                              [self, res](beast::error_code, std::size_t) { self->Shutdown(); });
            return;
          }
          // The callback is stored in the stream, which the peer owns. A shared pointer here would
          // make the peer keep itself alive, so a raw one is used.
          self->ws_->control_callback([raw = self.get()](ws::frame_type kind, beast::string_view) {
            if (kind != ws::frame_type::pong) return;
            {
              std::lock_guard l(raw->mu_);
              ++raw->pongs_;
            }
            raw->cv_.notify_all();
          });
          // Completes the upgrade from the request already read, as the stream can't read it
          // again.
          self->ws_->async_accept(self->req_, [self](beast::error_code ec) {
            if (ec) {
              self->Shutdown();
              return;
            }
            {
              std::lock_guard l(self->core_->mu);
              // Added only after the upgrade, so a session from WaitSession is ready to send.
              self->core_->sessions.push_back(self);
            }
            self->core_->cv.notify_all();
            self->ReadLoop();
          });
        });
  });
}

// Accepts one connection and then calls itself for the next. The peer is put on the list before it
// starts, so that the destructor finds it at any stage. Once the acceptor is closed the accept
// fails and the chain ends.
void Accept(const std::shared_ptr<Core>& core) {
  core->acceptor.async_accept([core](beast::error_code ec, tcp::socket sock) {
    if (ec) return;
    auto peer = std::make_shared<Peer>(core, std::move(sock));
    {
      std::lock_guard l(core->mu);
      core->peers.push_back(peer);
    }
    peer->Start();
    Accept(core);
  });
}

tcp::endpoint Loopback(int port = 0) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
}

}  // namespace

// Gives the first match. A missing header and an empty one both give an empty string; Count tells
// them apart.
std::string HandshakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return "";
}

int HandshakeRequest::Count(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) ++n;
  }
  return n;
}

struct TestServer::Impl {
  std::shared_ptr<Core> core = std::make_shared<Core>();
  std::optional<WorkGuard> work;
  std::thread thread;
};

TestServer::TestServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  // The acceptor is listening before the thread starts, so Port() is valid and clients can connect
  // when the constructor returns.
  Core& core = *impl_->core;
  core.options = std::move(options);
  core.tls.use_certificate_chain(asio::buffer(core.options.cert_pem));
  core.tls.use_private_key(asio::buffer(core.options.key_pem), ssl::context::pem);
  core.acceptor.open(tcp::v4());
  core.acceptor.set_option(tcp::acceptor::reuse_address(true));
  core.acceptor.bind(Loopback(core.options.port));
  core.acceptor.listen();
  Accept(impl_->core);
  // Keeps run() from returning for lack of work until the destructor resets it.
  impl_->work.emplace(asio::make_work_guard(core.ioc));
  impl_->thread = std::thread([c = impl_->core] { c->ioc.run(); });
}

TestServer::~TestServer() {
  // Teardown goes in a fixed order: refuse new operations, close everything on the I/O thread, let
  // run() finish, join, and then free the streams.
  std::shared_ptr<Core> core = impl_->core;
  {
    std::lock_guard l(core->mu);
    core->running = false;
  }
  asio::post(core->ioc, [core] {
    beast::error_code ignored;
    core->acceptor.close(ignored);
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard l(core->mu);
      // Works on a copy, so the lock is not held while the peers shut down.
      peers = core->peers;
    }
    for (auto& p : peers) p->Shutdown();
  });
  impl_->work.reset();
  impl_->thread.join();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard l(core->mu);
    // Breaks the cycle between the core and its peers. With the thread gone no handler can use the
    // streams any more, so they can be freed here even if a test still holds a session.
    peers.swap(core->peers);
    core->sessions.clear();
  }
  for (auto& p : peers) p->Release();
}

int TestServer::Port() const { return impl_->core->acceptor.local_endpoint().port(); }

// Joins host and port without checking the host: with port 8443, "localhost" gives
// "localhost:8443".
std::string TestServer::Domain(std::string_view host) const {
  return std::string(host) + ":" + std::to_string(Port());
}

// Hands out each session once, in the order of the upgrades, or null when the timeout passes
// first.
std::shared_ptr<ServerSession> TestServer::WaitSession(Millis timeout) {
  Core& core = *impl_->core;
  std::unique_lock l(core.mu);
  if (!core.cv.wait_for(l, timeout, [&] { return !core.sessions.empty(); })) return nullptr;
  auto s = core.sessions.front();
  core.sessions.pop_front();
  return s;
}

// Requests have a queue of their own, so taking one leaves its session available to WaitSession.
std::optional<HandshakeRequest> TestServer::WaitRequest(Millis timeout) {
  Core& core = *impl_->core;
  std::unique_lock l(core.mu);
  if (!core.cv.wait_for(l, timeout, [&] { return !core.requests.empty(); })) return std::nullopt;
  HandshakeRequest r = std::move(core.requests.front());
  core.requests.pop_front();
  return r;
}

int TestServer::TlsFailures() const {
  std::lock_guard l(impl_->core->mu);
  return impl_->core->tls_failures;
}

// Compares with the total since the start, so failures from before the call count as well.
bool TestServer::WaitTlsFailures(int n, Millis timeout) {
  Core& core = *impl_->core;
  std::unique_lock l(core.mu);
  return core.cv.wait_for(l, timeout, [&] { return core.tls_failures >= n; });
}

// --- The CONNECT proxy ---

namespace {

struct ProxyCore;

// One proxied client: it reads the request head, connects upstream, answers and then copies both
// ways until either side ends. Every pending handler holds a shared pointer to it.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(ProxyCore& core, tcp::socket client);
  void Start();
  // Errors are ignored, so this works on an upstream that was never opened and when both
  // directions call it.
  void Shutdown() {
    beast::error_code ignored;
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    client_.close(ignored);
    upstream_.shutdown(tcp::socket::shutdown_both, ignored);
    upstream_.close(ignored);
  }

 private:
  // Copies one direction: read a block, write all of it, start over. Both directions are in flight
  // at once, so each needs its own buffer. The references point to members, which the captured
  // `self` keeps valid. An error or end of stream on one side closes both.
  void Pipe(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
    from.async_read_some(asio::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                                beast::error_code ec, std::size_t n) {
      if (ec) {
        self->Shutdown();
        return;
      }
      asio::async_write(to, asio::buffer(buf.data(), n),
                        [self, &from, &to, &buf](beast::error_code ec, std::size_t) {
                          if (ec) {
                            self->Shutdown();
                            return;
                          }
                          self->Pipe(from, to, buf);
                        });
    });
  }

  ProxyCore& core_;
  tcp::socket client_;
  tcp::socket upstream_;
  asio::streambuf head_;
  // A member because the asynchronous write needs the text to stay in place until it completes.
  std::string reply_;
  std::string leftover_;
  std::array<char, 16384> up_buf_{};
  std::array<char, 16384> down_buf_{};
};

struct ProxyCore {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  mutable std::mutex mu;
  std::vector<std::string> heads;
  // Keeps the tunnels reachable for the destructor, finished ones included.
  std::vector<std::shared_ptr<Tunnel>> tunnels;
};

Tunnel::Tunnel(ProxyCore& core, tcp::socket client)
    : core_(core), client_(std::move(client)), upstream_(core.ioc) {}

void Tunnel::Start() {
  auto self = shared_from_this();
  asio::async_read_until(client_, head_, "\r\n\r\n", [self](beast::error_code ec, std::size_t n) {
    if (ec) {
      self->Shutdown();
      return;
    }
    std::string all(asio::buffers_begin(self->head_.data()), asio::buffers_end(self->head_.data()));
    // The read may go past the blank line. `n` marks the end of the head, and what follows is
    // tunnel data kept for the upstream.
    std::string head = all.substr(0, n);
    self->leftover_ = all.substr(n);
    {
      std::lock_guard l(self->core_.mu);
      self->core_.heads.push_back(head);
    }
    // "CONNECT host:port HTTP/1.1"
    std::string line = head.substr(0, head.find("\r\n"));
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.find(' ', sp1 + 1);
    std::string method = line.substr(0, sp1);
    std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The last colon separates the port: in "[::1]:9" it is at index 5, which gives 9. With no
    // colon or no number the port is 0 and the request gets the 405 answer.
    std::size_t colon = target.rfind(':');
    int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
    if (method != "CONNECT" || port <= 0 || port > 65535) {
      self->reply_ = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      asio::async_write(self->client_, asio::buffer(self->reply_),
                        [self](beast::error_code, std::size_t) { self->Shutdown(); });
      return;
    }
    // The requested host is ignored and only its port is used, so names that don't resolve still
    // reach a local server.
    tcp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    self->upstream_.async_connect(to, [self](beast::error_code ec) {
      if (ec) {
        self->reply_ = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        asio::async_write(self->client_, asio::buffer(self->reply_),
                          [self](beast::error_code, std::size_t) { self->Shutdown(); });
        return;
      }
      self->reply_ = "HTTP/1.1 200 Connection established\r\n\r\n";
      asio::async_write(self->client_, asio::buffer(self->reply_),
                        [self](beast::error_code ec, std::size_t) {
                          if (ec) {
                            self->Shutdown();
                            return;
                          }
                          // Bytes the client sent early go first, and copying starts only when
                          // they are written, which keeps the stream in order. With nothing left
                          // over the write completes without sending anything.
                          asio::async_write(
                              self->upstream_, asio::buffer(self->leftover_),
                              [self](beast::error_code ec, std::size_t) {
                                if (ec) {
                                  self->Shutdown();
                                  return;
                                }
                                self->Pipe(self->client_, self->upstream_, self->up_buf_);
                                self->Pipe(self->upstream_, self->client_, self->down_buf_);
                              });
                        });
    });
  });
}

// Lists each tunnel before starting it, then waits for the next client; a closed acceptor ends the
// chain.
void AcceptTunnels(ProxyCore& core) {
  core.acceptor.async_accept([&core](beast::error_code ec, tcp::socket sock) {
    if (ec) return;
    auto t = std::make_shared<Tunnel>(core, std::move(sock));
    {
      std::lock_guard l(core.mu);
      core.tunnels.push_back(t);
    }
    t->Start();
    AcceptTunnels(core);
  });
}

}  // namespace

struct ConnectProxy::Impl {
  ProxyCore core;
  std::optional<WorkGuard> work;
  std::thread thread;
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  ProxyCore& core = impl_->core;
  core.acceptor.open(tcp::v4());
  core.acceptor.set_option(tcp::acceptor::reuse_address(true));
  core.acceptor.bind(Loopback());
  core.acceptor.listen();
  // The first accept and the work guard are in place before the thread runs, so run() has
  // something to wait for from the start.
  AcceptTunnels(core);
  impl_->work.emplace(asio::make_work_guard(core.ioc));
  impl_->thread = std::thread([this] { impl_->core.ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
  ProxyCore& core = impl_->core;
  // Posted because the I/O thread uses these sockets. The closed sockets make pending handlers
  // fail and finish, after which run() returns and the join succeeds.
  asio::post(core.ioc, [&core] {
    beast::error_code ignored;
    core.acceptor.close(ignored);
    std::vector<std::shared_ptr<Tunnel>> tunnels;
    {
      std::lock_guard l(core.mu);
      tunnels = core.tunnels;
    }
    for (auto& t : tunnels) t->Shutdown();
  });
  impl_->work.reset();
  impl_->thread.join();
  std::lock_guard l(core.mu);
  // Frees the tunnels while the I/O context that their sockets use still exists.
  core.tunnels.clear();
}

int ConnectProxy::Port() const { return impl_->core.acceptor.local_endpoint().port(); }

// Copies under the lock, as the I/O thread may be adding a head at the same time.
std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard l(impl_->core.mu);
  return impl_->core.heads;
}

}  // namespace orvexa::websocket::testing
