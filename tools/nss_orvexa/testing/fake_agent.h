// Test support: the agent's look-up socket as the module meets it, served
// by a thread of the test. Each connection's request is read and answered
// with what the test's function returns for the name; nullopt leaves the
// connection open and silent until the server stops (a hung agent).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/fd.h"
#include "lib/nss/wire/cache_writer.h"
#include "lib/utils/testing/unix_socket.h"

namespace orvexa::nss::testing {

class FakeAgent {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& name)>;

  // `backlog`: the listener's queue of connections; `before_serving` runs on
  // the agent's thread before it takes the first one (a test fills the
  // queue meanwhile).
  FakeAgent(const std::string& path, Answer answer, int backlog = 16, std::function<void()> before_serving = {})
      : answer_(std::move(answer)) {
    ::unlink(path.c_str());
    listener_ = orvexa::testing::BindUnix(path, backlog);
    if (listener_ && ::pipe2(stop_, O_CLOEXEC) == 0) {
      thread_ = std::thread([this, before = std::move(before_serving)] {
        if (before) before();
        Serve();
      });
    }
  }
  ~FakeAgent() {
    if (thread_.joinable()) {
      char c = 0;
      (void)!::write(stop_[1], &c, 1);
      thread_.join();
    }
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  bool Serving() const { return thread_.joinable(); }
  int Connections() const { return connections_; }
  // Waits until `n` connections have been taken (a look-up may return
  // before the server takes its connection); false if that does not happen
  // within `patience`.
  bool WaitForConnections(int n, std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return taken_.wait_for(lock, patience, [&] { return connections_ >= n; });
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  void Serve() {
    std::vector<UniqueFd> silent;  // held open, unanswered, until the end
    while (true) {
      pollfd p[2] = {{listener_.Get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string name = ReadName(conn.Get());
      {
        std::lock_guard lock(mu_);
        names_.push_back(name);
        ++connections_;
      }
      taken_.notify_all();
      std::optional<std::string> reply = answer_(name);
      if (!reply) {
        silent.push_back(std::move(conn));
        continue;
      }
      (void)!::send(conn.Get(), reply->data(), reply->size(), MSG_NOSIGNAL);
    }
  }

  // The request's name, read as the agent reads it; empty for a bad one.
  static std::string ReadName(int fd) {
    std::string got;
    char buf[512];
    while (true) {
      std::optional<std::size_t> need = wire::LookupRequestSize(got);
      if (need && got.size() >= *need) break;
      ssize_t n = ::recv(fd, buf, need ? *need - got.size() : 1, 0);
      if (n <= 0) return {};
      got.append(buf, static_cast<std::size_t>(n));
    }
    Result<std::string> name = wire::DecodeLookupRequest(got);
    return name ? *name : std::string();
  }

  Answer answer_;
  UniqueFd listener_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable taken_;
  std::vector<std::string> names_;
};

}  // namespace orvexa::nss::testing
