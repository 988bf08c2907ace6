// The local socket that stands in for the sign-in pipe: a Unix stream socket
// named "vantorix-service" in ORVEXA_PIPE_DIR (else /run), mode 0600.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace orvexa::ipc {

inline constexpr const char* kPipeName = "vantorix-service";

// The socket path the agent serves: ORVEXA_PIPE_DIR (when set and not empty,
// else /run) joined with "vantorix-service".
std::string PipeAddress();

// One accepted client: a bidirectional byte stream.
class PipeConn {
 public:
  explicit PipeConn(int fd) : fd_(fd) {}
  ~PipeConn();
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Reads up to `len` bytes; 0 at the end of the stream.
  Result<std::size_t> Read(char* buf, std::size_t len);
  // Writes all of `data`.
  Result<void> Write(std::string_view data);
  // Closes the connection; a pending Read returns the end of the stream.
  void Close();
  int Fd() const { return fd_; }

 private:
  std::atomic<int> fd_;
};

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for one client. Fails once Close was called.
  Result<std::unique_ptr<PipeConn>> Accept();
  // Makes a pending Accept fail and removes the socket file.
  Result<void> Close();
  const std::string& Address() const { return address_; }

 private:
  friend Result<std::unique_ptr<Listener>> Listen(const std::string& address);
  Listener(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  std::atomic<int> fd_;
  std::string address_;
  std::atomic<bool> closed_{false};
};

// Creates the listener at `address` with mode 0600. When the socket file
// exists and a client can connect to it, another process serves the name and
// creation fails; a socket nobody answers is stale and is replaced.
Result<std::unique_ptr<Listener>> Listen(const std::string& address);

// Connects to the socket at `address` (clients and tests).
Result<std::unique_ptr<PipeConn>> Dial(const std::string& address);

}  // namespace orvexa::ipc
