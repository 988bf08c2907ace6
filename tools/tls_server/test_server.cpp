#include "tools/tls_server/test_server.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>  // before asio's awaitable, which needs std::exchange

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/algorithm/string/predicate.hpp>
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

// The current time as an HTTP Date field (IMF-fixdate), as real servers
// stamp their answers: clients compare their clocks with it. Day and month
// names are fixed English, whatever the locale.
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}
using tcp = asio::ip::tcp;
using WsStream = ws::stream<ssl::stream<tcp::socket>>;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

class Peer;

// What the server's thread and the test's threads share.
struct Core {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  ServerOptions options;

  std::mutex mu;
  std::condition_variable cv;
  bool running = true;
  std::vector<std::shared_ptr<Peer>> peers;
  std::deque<std::shared_ptr<ServerSession>> sessions;
  std::deque<HandshakeRequest> requests;
  int tls_failures = 0;
};

class Peer final : public ServerSession, public std::enable_shared_from_this<Peer> {
 public:
  Peer(std::shared_ptr<Core> core, tcp::socket sock)
      : core_(std::move(core)), ws_(std::make_unique<WsStream>(std::move(sock), core_->tls)) {}

  void Start();  // I/O thread
  void Shutdown();  // I/O thread
  // A plain HTTP answer, after which the connection closes (I/O thread).
  void AnswerWithStatus(int status);
  void AnswerWithFile(const FileAnswer& answer);
  void Release() { ws_.reset(); }  // after the I/O thread ended

  const HandshakeRequest& Request() const override { return request_; }
  bool SendText(std::string_view text) override { return Enqueue(MakeOp(kText, text)); }
  bool SendBinary(std::string_view bytes) override { return Enqueue(MakeOp(kBinary, bytes)); }
  bool Ping(std::string_view payload) override { return Enqueue(MakeOp(kPing, payload)); }
  bool CloseGracefully(std::uint16_t code, Millis timeout) override {
    Op op = MakeOp(kClose, "");
    op.code = code;
    return Enqueue(std::move(op), timeout);
  }
  void Close() override {
    std::lock_guard l(core_->mu);
    if (!core_->running) return;
    asio::post(core_->ioc, [self = shared_from_this()] { self->Shutdown(); });
  }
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
    std::function<void(bool)> done;
  };

  static Op MakeOp(Kind kind, std::string_view payload) {
    Op op;
    op.kind = kind;
    op.payload = std::string(payload);
    return op;
  }

  bool Enqueue(Op op, Millis timeout = Millis(10000)) {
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
    if (f.wait_for(timeout) != std::future_status::ready) return false;
    return f.get();
  }

  // I/O thread: writes the queued frames one after another.
  void Pump() {
    if (writing_ || ops_.empty()) return;
    if (!ws_ || dead_) {
      while (!ops_.empty()) {
        ops_.front().done(false);
        ops_.pop_front();
      }
      return;
    }
    writing_ = true;
    Op& op = ops_.front();
    auto finish = [self = shared_from_this()](beast::error_code ec) {
      Op done = std::move(self->ops_.front());
      self->ops_.pop_front();
      self->writing_ = false;
      done.done(!ec);
      self->Pump();
    };
    switch (op.kind) {
      case kText:
      case kBinary:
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

  void ReadLoop() {
    ws_->async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->MarkClosed();
        return;
      }
      {
        std::lock_guard l(self->mu_);
        self->inbox_.push_back(beast::buffers_to_string(self->rbuf_.data()));
      }
      self->cv_.notify_all();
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
  beast::flat_buffer buf_;
  beast::flat_buffer rbuf_;
  http::request<http::string_body> req_;
  HandshakeRequest request_;
  std::deque<Op> ops_;  // I/O thread
  bool writing_ = false;
  bool dead_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
  int pongs_ = 0;
};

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

void Peer::AnswerWithStatus(int status) {
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status),
                                                                 11);
  res->set(http::field::connection, "close");
  res->set(http::field::date, HttpDate());
  res->body() = "rejected\n";
  res->prepare_payload();
  http::async_write(ws_->next_layer(), *res,
                    [self = shared_from_this(), res](beast::error_code, std::size_t) {
                      self->Shutdown();
                    });
}

void Peer::AnswerWithFile(const FileAnswer& answer) {
  beast::error_code ec;
  http::file_body::value_type file;
  if (answer.status == 200) file.open(answer.path.c_str(), beast::file_mode::scan, ec);
  if (answer.status != 200 || ec) {
    AnswerWithStatus(answer.status == 200 ? 404 : answer.status);
    return;
  }
  // The body is read from the file piece by piece as it goes out.
  auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, 11);
  res->set(http::field::content_type, "application/octet-stream");
  res->set(http::field::connection, "close");
  res->set(http::field::date, HttpDate());
  res->body() = std::move(file);
  res->prepare_payload();
  http::async_write(ws_->next_layer(), *res,
                    [self = shared_from_this(), res](beast::error_code, std::size_t) {
                      self->Shutdown();
                    });
}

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
    http::async_read(
        self->ws_->next_layer(), self->buf_, self->req_,
        [self](beast::error_code read_ec, std::size_t) {
          if (read_ec) {
            self->Shutdown();
            return;
          }
          HandshakeRequest& hr = self->request_;
          hr.method = std::string(self->req_.method_string());
          hr.target = std::string(self->req_.target());
          for (const auto& field : self->req_) {
            hr.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
          }
          Core& core = *self->core_;
          {
            std::lock_guard l(core.mu);
            core.requests.push_back(hr);
          }
          core.cv.notify_all();
          if (core.options.stall) return;  // the peer stays in core.peers, unanswered
          if (core.options.serve_file) {
            if (std::optional<FileAnswer> file = core.options.serve_file(hr)) {
              self->AnswerWithFile(*file);
              return;
            }
          }

          int status = core.options.check ? core.options.check(hr) : 101;
          if (status != 101) {
            self->AnswerWithStatus(status);
            return;
          }
          self->ws_->control_callback([raw = self.get()](ws::frame_type kind, beast::string_view) {
            if (kind != ws::frame_type::pong) return;
            {
              std::lock_guard l(raw->mu_);
              ++raw->pongs_;
            }
            raw->cv_.notify_all();
          });
          self->ws_->set_option(ws::stream_base::decorator(
              [](ws::response_type& res) { res.set(http::field::date, HttpDate()); }));
          self->ws_->async_accept(self->req_, [self](beast::error_code accept_ec) {
            if (accept_ec) {
              self->Shutdown();
              return;
            }
            {
              std::lock_guard l(self->core_->mu);
              self->core_->sessions.push_back(self);
            }
            self->core_->cv.notify_all();
            self->ReadLoop();
          });
        });
  });
}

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

std::string HandshakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (boost::algorithm::iequals(k, name)) return v;
  }
  return "";
}

int HandshakeRequest::Count(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) {
    if (boost::algorithm::iequals(k, name)) ++n;
  }
  return n;
}

struct TestServer::Impl {
  std::shared_ptr<Core> core = std::make_shared<Core>();
  std::optional<WorkGuard> work;
  std::thread thread;
};

TestServer::TestServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  Core& core = *impl_->core;
  core.options = std::move(options);
  core.tls.use_certificate_chain(asio::buffer(core.options.cert_pem));
  core.tls.use_private_key(asio::buffer(core.options.key_pem), ssl::context::pem);
  core.acceptor.open(tcp::v4());
  core.acceptor.set_option(tcp::acceptor::reuse_address(true));
  core.acceptor.bind(Loopback(core.options.port));
  core.acceptor.listen();
  Accept(impl_->core);
  impl_->work.emplace(asio::make_work_guard(core.ioc));
  impl_->thread = std::thread([c = impl_->core] { c->ioc.run(); });
}

TestServer::~TestServer() {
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
      peers = core->peers;
    }
    for (auto& p : peers) p->Shutdown();
  });
  impl_->work.reset();
  impl_->thread.join();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard l(core->mu);
    peers.swap(core->peers);
    core->sessions.clear();
  }
  for (auto& p : peers) p->Release();
}

int TestServer::Port() const { return impl_->core->acceptor.local_endpoint().port(); }

std::string TestServer::Domain(std::string_view host) const {
  return std::string(host) + ":" + std::to_string(Port());
}

std::shared_ptr<ServerSession> TestServer::WaitSession(Millis timeout) {
  Core& core = *impl_->core;
  std::unique_lock l(core.mu);
  if (!core.cv.wait_for(l, timeout, [&] { return !core.sessions.empty(); })) return nullptr;
  auto s = core.sessions.front();
  core.sessions.pop_front();
  return s;
}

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

bool TestServer::WaitTlsFailures(int n, Millis timeout) {
  Core& core = *impl_->core;
  std::unique_lock l(core.mu);
  return core.cv.wait_for(l, timeout, [&] { return core.tls_failures >= n; });
}

// --- The frame-recording server ---

struct FrameServer::Impl {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<WsStream> ws;  // I/O thread only
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::vector<WireFrame>> frames;

  asio::awaitable<std::string> Read(std::size_t n) {
    std::string bytes(n, '\0');
    co_await asio::async_read(ws->next_layer(), asio::buffer(bytes), asio::use_awaitable);
    co_return bytes;
  }

  // Accepts one websocket, then parses the raw frames of RFC 6455 that
  // follow the upgrade until a data message is complete.
  asio::awaitable<void> Run() {
    try {
      tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
      ws = std::make_unique<WsStream>(std::move(sock), tls);
      co_await ws->next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
      co_await ws->async_accept(asio::use_awaitable);
      std::vector<WireFrame> got;
      for (;;) {
        std::string head = co_await Read(2);
        WireFrame f;
        f.fin = (head[0] & 0x80) != 0;
        f.opcode = head[0] & 0x0f;
        f.masked = (head[1] & 0x80) != 0;
        std::size_t len = head[1] & 0x7f;
        if (len >= 126) {
          std::string ext = co_await Read(len == 126 ? 2 : 8);
          len = 0;
          for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
        }
        f.size = len;
        co_await Read((f.masked ? 4 : 0) + len);
        if (f.opcode >= 8) continue;  // control frames stand apart
        got.push_back(f);
        if (f.fin) break;
      }
      {
        std::lock_guard l(mu);
        frames = std::move(got);
      }
      cv.notify_all();
    } catch (const std::exception&) {
    }
  }
};

FrameServer::FrameServer(std::string cert_pem, std::string key_pem)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(cert_pem));
  impl_->tls.use_private_key(asio::buffer(key_pem), ssl::context::pem);
  impl_->acceptor.open(tcp::v4());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(Loopback());
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->Run(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FrameServer::~FrameServer() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->ws) {
      beast::get_lowest_layer(*impl->ws).shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*impl->ws).close(ignored);
    }
  });
  impl_->thread.join();
}

int FrameServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::optional<std::vector<WireFrame>> FrameServer::WaitFrames(Millis timeout) {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait_for(l, timeout, [&] { return impl_->frames.has_value(); });
  return impl_->frames;
}

}  // namespace orvexa::websocket::testing
