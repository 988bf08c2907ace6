// The local socket that stands in for the sign-in pipe: a Unix stream socket
// named "vantorix-service" in ORVEXA_PIPE_DIR (else /run), mode 0600.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace orvexa::ipc {

inline constexpr const char* kPipeName = "vantorix-service";

// How long one write to a peer may take before the connection is given up
// (a peer that stops reading must not hold its handler for ever).
inline constexpr Duration kDefaultWriteTimeout = std::chrono::seconds(10);
// How long the first-instance check waits for its connect to an existing
// socket file.
inline constexpr Duration kDefaultProbeTimeout = std::chrono::seconds(1);

// The cause of a creation that failed because the name is served: the socket
// file exists and something answers (or queues) a connect to it.
inline const Error ErrPipeBusy = Error::Named("socket is served by another process");
// The cause of a failure for want of descriptors or memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM); the same call may succeed later.
inline const Error ErrResourcesExhausted = Error::Named("out of descriptors or memory");

// The cause of a read that passed its deadline.
inline const Error ErrTimedOut = Error::Named("timed out");

// The socket path the agent serves: ORVEXA_PIPE_DIR (when set and not empty,
// else /run) joined with "vantorix-service".
std::string PipeAddress();

// One accepted client: a bidirectional byte stream.
//
// Thread rules: one thread reads and writes; Close may be called from any
// thread and makes a pending Read or Write return.
class PipeConn {
 public:
  explicit PipeConn(int fd, Duration write_timeout = kDefaultWriteTimeout)
      : fd_(fd), write_timeout_(write_timeout) {}
  ~PipeConn();
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Reads up to `len` bytes; 0 at the end of the stream. Once a read
  // deadline is set, a read still waiting at that time fails with
  // ErrTimedOut.
  [[nodiscard]] Result<std::size_t> Read(char* buf, std::size_t len);
  // Bounds every later Read by one point in time (a client that must not
  // wait for ever for its whole exchange). Set by the reading thread.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) { read_deadline_ = deadline; }
  // Writes all of `data` within the write time-out. When the time runs out
  // the connection is closed (the next Read gives the end of the stream) and
  // the write fails.
  [[nodiscard]] Result<void> Write(std::string_view data);
  // Closes the connection; a pending Read returns the end of the stream.
  void Close();
  int Fd() const { return fd_; }

 private:
  std::atomic<int> fd_;
  const Duration write_timeout_;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
};

// What Listen needs besides the address.
struct ListenOptions {
  // Bounds the first-instance check's connect.
  Duration probe_timeout = kDefaultProbeTimeout;
  // The write time-out of every accepted connection.
  Duration write_timeout = kDefaultWriteTimeout;
};

// Thread rules: one thread accepts; Close may be called from any thread and
// makes a pending Accept fail.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for one client. Fails once Close was called.
  [[nodiscard]] Result<std::unique_ptr<PipeConn>> Accept();
  // Makes a pending Accept fail and removes the socket file (only while the
  // file at the address is still this listener's own).
  Result<void> Close();
  // Close, and gives the descriptor back at once. Only while no Accept runs.
  Result<void> Release();
  const std::string& Address() const { return address_; }

 private:
  friend Result<std::unique_ptr<Listener>> Listen(const std::string& address,
                                                  const ListenOptions& options);
  Listener(int fd, std::string address, dev_t dev, ino_t ino, Duration write_timeout)
      : fd_(fd), address_(std::move(address)), dev_(dev), ino_(ino), write_timeout_(write_timeout) {}
  std::atomic<int> fd_;
  std::string address_;
  // The socket file this listener made, so that Close never removes a file
  // that another listener put at the address since.
  dev_t dev_;
  ino_t ino_;
  Duration write_timeout_;
  std::atomic<bool> closed_{false};
};

// Creates the listener at `address` with mode 0600, without touching the
// process's umask. First instance: when the socket file exists and a connect
// to it succeeds (or is queued, or does not finish within the probe time-out,
// or fails for any reason but a refusal), creation fails and the file stays;
// only a refused connect marks the file as stale, and it is replaced.
// Errors carry ErrPipeBusy when the name is served, ErrResourcesExhausted when
// descriptors or memory ran out.
[[nodiscard]] Result<std::unique_ptr<Listener>> Listen(const std::string& address,
                                                       const ListenOptions& options = {});

// Connects to the socket at `address` (clients and tests). With a deadline,
// a connect the listener does not take in time (its queue stays full) fails
// with ErrTimedOut instead of waiting for ever.
[[nodiscard]] Result<std::unique_ptr<PipeConn>> Dial(
    const std::string& address,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace orvexa::ipc
