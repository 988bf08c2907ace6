// The local socket that stands in for the sign-in pipe: a Unix stream socket
// named "vantorix-service" in ORVEXA_PIPE_DIR (else /run), mode 0666: any
// local process may connect, and the agent decides what each peer may do by
// its credentials.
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
// The cause of an Accept that took a client only to close it at once: out of
// descriptors (the listener's spare one made room for it), or a client the
// kernel gave no credentials for. The listener goes on accepting.
inline const Error ErrTurnedAway = Error::Named("client turned away");

// Who is at the other end of a connection, as the kernel saw it at connect
// time (SO_PEERCRED), with the real uid of that process. The real uid is
// what connections are counted against: a setuid program (su, sudo) runs
// with effective uid 0 but on behalf of the user who started it.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;       // effective
  gid_t gid = 0;       // effective
  uid_t real_uid = 0;  // from /proc/<pid>/status; the effective uid when the process is gone or pid is 0
  // Root may use every action; any other peer only a few (the sign-in for
  // its own account and the read-only status).
  bool Privileged() const { return uid == 0; }
};

// The socket path the agent serves: ORVEXA_PIPE_DIR (when set and not empty,
// else /run) joined with "vantorix-service".
std::string PipeAddress();

// One accepted client: a bidirectional byte stream.
//
// Thread rules: one thread reads and writes; Close may be called from any
// thread and makes a pending Read or Write return.
class PipeConn {
 public:
  explicit PipeConn(int fd, Duration write_timeout = kDefaultWriteTimeout, PeerCredentials peer = {})
      : fd_(fd), write_timeout_(write_timeout), peer_(peer) {}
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
  // The client of a connection that Listener::Accept gave; meaningless on
  // the dialling side.
  const PeerCredentials& Peer() const { return peer_; }

 private:
  std::atomic<int> fd_;
  const Duration write_timeout_;
  const PeerCredentials peer_;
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

  // Waits for one client and reads its credentials. Fails once Close was
  // called. When the process is out of descriptors, the listener's spare one
  // makes room to take the waiting client and close it, and Accept fails
  // with ErrTurnedAway; it fails with ErrResourcesExhausted only when even
  // the spare is gone.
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
  Listener(int fd, int spare, std::string address, dev_t dev, ino_t ino, Duration write_timeout)
      : fd_(fd),
        spare_(spare),
        address_(std::move(address)),
        dev_(dev),
        ino_(ino),
        write_timeout_(write_timeout) {}
  [[nodiscard]] Result<void> WaitForClient();
  [[nodiscard]] Result<bool> TurnAwayWaitingClient(int accept_errno);
  std::atomic<int> fd_;
  // A descriptor held in reserve (/dev/null), given up only to take and close
  // a client while the process has no other; touched by the accepting thread.
  int spare_;
  std::string address_;
  // The socket file this listener made, so that Close never removes a file
  // that another listener put at the address since.
  dev_t dev_;
  ino_t ino_;
  Duration write_timeout_;
  std::atomic<bool> closed_{false};
};

// Creates the listener at `address` with mode 0666, without touching the
// process's umask, and its spare descriptor. First instance: when the socket file exists and a connect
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
