#include "lib/auto_update/testing/https_file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace orvexa::auto_update::testing {

struct HttpsFileServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// Loads the certificate chain and key given as PEM into `ctx`.
bool UsePem(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  BIO* certs = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  bool ok = false;
  if (X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr)) {
    ok = SSL_CTX_use_certificate(ctx, leaf) == 1;
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
    }
  }
  BIO_free(certs);
  ERR_clear_error();
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  return ok;
}

bool WriteAllTls(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

HttpsFileServer::HttpsFileServer(std::string cert_pem, std::string key_pem,
                                 std::map<std::string, Page> pages)
    : tls_(std::make_unique<Tls>()), pages_(std::move(pages)) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (tls_->ctx == nullptr || !UsePem(tls_->ctx, cert_pem, key_pem)) {
    throw std::runtime_error("test https server: unusable certificate or key");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error("test https server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

HttpsFileServer::~HttpsFileServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);
    cv_.notify_all();
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

std::string HttpsFileServer::Url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

void HttpsFileServer::SetPage(const std::string& path, Page page) {
  std::lock_guard lock(mu_);
  pages_[path] = std::move(page);
}

void HttpsFileServer::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

int HttpsFileServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

int HttpsFileServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpsFileServer::WaitRequests(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_ >= n; });
}

void HttpsFileServer::Serve() {
  // A client that went away makes a write fail, not end the test binary.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      current_fd_ = fd;
    }
    Answer(fd);
    std::lock_guard lock(mu_);
    current_fd_ = -1;
    ::close(fd);
  }
}

void HttpsFileServer::Answer(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  if (request.find("\r\n\r\n") == std::string::npos) {  // the client gave up (or refused us)
    SSL_free(ssl);
    return;
  }
  std::size_t path_start = request.find(' ') + 1;
  std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
  Page page;
  {
    std::lock_guard lock(mu_);
    ++requests_;
    cv_.notify_all();
    auto it = pages_.find(path);
    page = it == pages_.end() ? Page{404, "<html>not found</html>"} : it->second;
  }
  std::string head = "HTTP/1.1 " + std::to_string(page.status) + " X\r\n";
  if (page.content_length) head += "Content-Length: " + std::to_string(page.body.size()) + "\r\n";
  if (!page.location.empty()) head += "Location: " + page.location + "\r\n";
  head += "Connection: close\r\n\r\n";
  bool sent = WriteAllTls(ssl, head);
  if (sent && page.held) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || stopping_; });
    sent = !stopping_;
  }
  if (sent && WriteAllTls(ssl, page.body)) SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace orvexa::auto_update::testing
