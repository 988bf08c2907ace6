// An HTTPS server on 127.0.0.1 that serves fixed pages by path, one
// connection at a time, on a thread of its own. Every method may be called
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace orvexa::auto_update::testing {

// One page: its status and body, and how the body is sent.
struct Page {
  int status = 200;
  std::string body{};
  // Without a Content-Length the body ends when the connection closes.
  bool content_length = true;
  // The head goes out at once, the body only once Release is called (or
  // never: the connection stays silent until the server goes).
  bool held = false;
  // A Location header (for a redirect status).
  std::string location{};
};

class HttpsFileServer {
 public:
  // Serves with the certificate (and chain) and key given as PEM; a path
  // without a page is answered 404 with a small HTML page.
  HttpsFileServer(std::string cert_pem, std::string key_pem, std::map<std::string, Page> pages);
  ~HttpsFileServer();
  HttpsFileServer(const HttpsFileServer&) = delete;
  HttpsFileServer& operator=(const HttpsFileServer&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:<port><path>", or with another host name.
  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const;
  // Adds or replaces a page.
  void SetPage(const std::string& path, Page page);
  // Lets held pages send their bodies, now and from now on.
  void Release();

  // Accepted connections, and whole requests read over TLS.
  int Connections() const;
  int Requests() const;
  // True once at least `n` requests have been read.
  bool WaitRequests(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Tls;
  void Serve();
  void Answer(int fd);

  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Page> pages_;
  bool released_ = false;
  bool stopping_ = false;
  int current_fd_ = -1;  // the connection being answered
  int connections_ = 0;
  int requests_ = 0;
  std::thread thread_;
};

}  // namespace orvexa::auto_update::testing
