#include "tools/directory-server/control.h"

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>

#include "lib/utils/files.h"

namespace orvexa::directory {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A client must send its request, and take the answer, within this time.
constexpr std::chrono::seconds kRequestIoTimeout(30);

// Compares without leaking where the first difference is.
bool SameToken(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match before
  // it is called.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

struct ControlServer::Impl {
  std::string token;
  Handler handler;
  asio::io_context ioc;
  // Declared after `ioc`, so it is built after the context and destroyed before it.
  tcp::acceptor acceptor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  int port = 0;

  // One request: read and written on the I/O thread, carried out on a
  // worker thread of its own (a command may wait).
  struct Conn {
    explicit Conn(tcp::socket sock) : stream(std::move(sock)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    // Tells Stop which connections are still being read (false, to be cut) and which have a
    // complete request (true, left to finish).
    bool dispatched = false;  // I/O thread
  };
  struct Worker {
    std::thread thread;
    // Set as the worker's last step, so a join after seeing it true hardly waits.
    std::atomic<bool> done{false};
  };
  std::mutex mu;
  bool stopped = false;
  // A list, because each thread keeps a reference to its own element: adding, erasing others or
  // swapping the whole list leaves that reference valid.
  std::list<Worker> workers;
  // Weak, so this list keeps no connection open. The pending read, the worker and the pending
  // write hold the owning pointers, and the socket goes with the last of them.
  std::vector<std::weak_ptr<Conn>> conns;  // I/O thread

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      // An error ends the chain of accepts. Stop relies on this: closing the acceptor completes
      // the pending accept with an error, and nothing arms it again.
      if (ec) return;
      auto conn = std::make_shared<Conn>(std::move(sock));
      std::erase_if(conns, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
      conns.push_back(conn);
      // One deadline covers the whole read. When it passes, the read completes with an error, the
      // handler drops the last pointer and the connection closes without an answer.
      conn->stream.expires_after(kRequestIoTimeout);
      http::async_read(conn->stream, conn->buf, conn->req,
                       [this, conn](beast::error_code read_ec, std::size_t) {
                         if (!read_ec) Dispatch(conn);
                       });
      Accept();
    });
  }

  void Dispatch(const std::shared_ptr<Conn>& conn) {
    conn->dispatched = true;
    // The stop flag is checked and the worker added under one lock, so after Stop has set the flag
    // no worker can appear that it would fail to join.
    std::lock_guard l(mu);
    if (stopped) return;
    // Finished threads are collected here, when the next request comes, so at most the ones since
    // the last request linger.
    Reap();
    Worker& w = workers.emplace_back();
    w.thread = std::thread([this, conn, &w] {
      Answer(*conn);
      // The stream belongs to the I/O thread, so the worker hands the write over instead of
      // starting it. The captured `conn` keeps the response alive until it is written.
      asio::post(conn->stream.get_executor(), [conn] {
        // Starts a fresh period for the answer; the time the command itself took does not count.
        conn->stream.expires_after(kRequestIoTimeout);
        http::async_write(conn->stream, conn->res, [conn](beast::error_code, std::size_t) {
          beast::error_code ignored;
          conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
          conn->stream.close();
        });
      });
      w.done = true;
    });
  }

  // Joins the threads of finished requests (under `mu`).
  void Reap() {
    for (auto it = workers.begin(); it != workers.end();) {
      // Only threads that are done are joined, so a slow command does not hold up the I/O thread
      // here.
      if (it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Fills `conn.res` on the worker thread. The checks go path, method, token, body, and the first
  // failure decides the status: a GET without a token gets 405, not 401.
  void Answer(Conn& conn) {
    http::request<http::string_body>& req = conn.req;
    http::response<http::string_body>& res = conn.res;
    res.version(req.version());
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    nlohmann::json answer;
    std::string auth(req[http::field::authorization]);
    constexpr std::string_view kBearer = "Bearer ";
    if (req.target() != kControlPath) {
      res.result(http::status::not_found);
      answer = {{"ok", false}, {"error", "unknown path"}};
    } else if (req.method() != http::verb::post) {
      res.result(http::status::method_not_allowed);
      answer = {{"ok", false}, {"error", "use POST"}};
    } else if (!auth.starts_with(kBearer) ||
               !SameToken(std::string_view(auth).substr(kBearer.size()), token)) {
      res.result(http::status::unauthorized);
      answer = {{"ok", false}, {"error", "missing or wrong token"}};
    } else {
      // With exceptions turned off, bad JSON comes back as a discarded value. Valid JSON of
      // another kind, such as [1], is refused as well.
      nlohmann::json command = nlohmann::json::parse(req.body(), nullptr, false);
      if (command.is_discarded() || !command.is_object()) {
        res.result(http::status::bad_request);
        answer = {{"ok", false}, {"error", "the body is not a JSON object"}};
      } else {
        answer = handler(command);
        // An answer that is no object, or has no "ok", counts as a failure and is sent with status
        // 400.
        bool ok = answer.is_object() && answer.value("ok", false);
        res.result(ok ? http::status::ok : http::status::bad_request);
        if (auto it = command.find("password"); it != command.end() && it->is_string()) {
          // A reference to the string inside `command`, so the wipe hits the parsed copy itself
          // and not another copy.
          std::string& pw = it->get_ref<std::string&>();
          OPENSSL_cleanse(pw.data(), pw.size());
        }
      }
    }
    // A command may carry a password: wipe the request's copies.
    OPENSSL_cleanse(req.body().data(), req.body().size());
    OPENSSL_cleanse(auth.data(), auth.size());
    // Invalid UTF-8 in the answer is replaced, since the default would throw on this worker
    // thread.
    res.body() = answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Sets the content length from the body, so it must follow the assignment above.
    res.prepare_payload();
  }
};

ControlServer::ControlServer() : impl_(std::make_unique<Impl>()) {}

ControlServer::~ControlServer() { Stop(); }

Result<std::unique_ptr<ControlServer>> ControlServer::Start(int port, std::string token,
                                                            Handler handler) {
  std::unique_ptr<ControlServer> server(new ControlServer());
  Impl& impl = *server->impl_;
  impl.token = std::move(token);
  impl.handler = std::move(handler);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl.acceptor.open(ep.protocol(), ec);
  if (!ec) impl.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl.acceptor.bind(ep, ec);
  if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Failf("cannot listen on 127.0.0.1:{} for control commands ({})", port, ec.message());
  }
  impl.port = impl.acceptor.local_endpoint().port();
  impl.Accept();
  impl.work.emplace(asio::make_work_guard(impl.ioc));
  impl.io_thread = std::thread([&impl] { impl.ioc.run(); });
  return server;
}

int ControlServer::Port() const { return impl_->port; }

void ControlServer::Stop() {
  Impl& impl = *impl_;
  {
    std::lock_guard l(impl.mu);
    // The destructor calls Stop again after an explicit call; the second one ends here.
    if (impl.stopped) return;
    impl.stopped = true;
  }
  asio::post(impl.ioc, [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
  });
  // Commands being carried out finish on their own (the owner ends every
  // wait before it stops this server); their answers may still go out.
  std::list<Impl::Worker> workers;
  {
    std::lock_guard l(impl.mu);
    // Taken out of the shared list so that the joins below run without `mu`, which Dispatch on the
    // I/O thread may need.
    workers.swap(impl.workers);
  }
  for (Impl::Worker& w : workers) w.thread.join();
  // Requests still being read are cut; answers being written go out.
  asio::post(impl.ioc, [&impl] {
    for (const auto& weak : impl.conns) {
      if (auto conn = weak.lock(); conn && !conn->dispatched) conn->stream.close();
    }
  });
  // run() now returns once the remaining handlers are through, and the write deadline bounds how
  // long a slow client can delay that.
  impl.work.reset();
  // There is no thread to join when Start failed before making it.
  if (impl.io_thread.joinable()) impl.io_thread.join();
}

Result<ControlEndpoint> ReadControlEndpoint(const std::string& info_path) {
  auto doc = utils::ReadFileToJson(info_path);
  if (!doc) return Fail(WrapF(doc.error(), "cannot read {} ({})", info_path, doc.error()));
  ControlEndpoint ep;
  // at() throws for a missing key and get() for a value of the wrong type; both end as the same
  // kind of error.
  try {
    ep.port = doc->at("control_port").get<int>();
    ep.token = doc->at("token").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Failf("{} names no control port and token ({})", info_path, e.what());
  }
  return ep;
}

Result<nlohmann::json> CallControl(const ControlEndpoint& endpoint, const nlohmann::json& command,
                                   std::chrono::milliseconds timeout) {
  // Turns exceptions into a failed result, for instance the one dump() throws when the command
  // holds invalid UTF-8.
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    http::request<http::string_body> req(http::verb::post, kControlPath, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + endpoint.token);
    req.set(http::field::content_type, "application/json");
    req.body() = command.dump();
    req.prepare_payload();
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    std::optional<Error> failure;
    bool answered = false;

    // Set once, so connecting, sending and waiting for the answer share this time.
    stream.expires_after(timeout);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                     static_cast<unsigned short>(endpoint.port));
    // The handlers may capture locals by reference because they all run inside ioc.run() below,
    // before this function returns.
    stream.async_connect(ep, [&](beast::error_code ec) {
      if (ec) {
        failure = Errorf("cannot reach the directory server's control port {} ({})",
                         endpoint.port, ec.message());
        return;
      }
      http::async_write(stream, req, [&](beast::error_code write_ec, std::size_t) {
        if (write_ec) {
          failure = Errorf("failed to send the command ({})", write_ec.message());
          return;
        }
        http::async_read(stream, buf, res, [&](beast::error_code read_ec, std::size_t) {
          if (read_ec) {
            failure = Errorf("no answer from the directory server ({})", read_ec.message());
            return;
          }
          answered = true;
        });
      });
    });
    ioc.run();
    OPENSSL_cleanse(req.body().data(), req.body().size());
    if (failure) return Fail(*failure);
    if (!answered) return Fail("no answer from the directory server");
    // The HTTP status is not checked: a 400 or 401 that carries a JSON object is returned as an
    // answer, and the caller looks at "ok".
    nlohmann::json answer = nlohmann::json::parse(res.body(), nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
      return Failf("the directory server answered {} without a JSON object", res.result_int());
    }
    return answer;
  } catch (const std::exception& e) {
    return Failf("control call failed ({})", e.what());
  }
}

}  // namespace orvexa::directory
