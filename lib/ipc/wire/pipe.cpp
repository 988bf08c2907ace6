#include "lib/ipc/wire/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/base/fd.h"
#include "lib/ipc/wire/peer_credentials.h"

namespace orvexa::ipc {

namespace {

using Clock = std::chrono::steady_clock;

// Any local process may connect; what it may ask is the agent's decision.
constexpr mode_t kSocketMode = 0666;
// What the spare descriptor holds open.
constexpr const char* kSpareFile = "/dev/null";

bool IsExhaustion(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// "op path: reason"; running out of descriptors or memory carries
// ErrResourcesExhausted.
Error OsError(std::string_view op, std::string_view path, int err) {
  Error cause = ErrnoError(err);
  if (IsExhaustion(err)) cause = cause.WithCause(ErrResourcesExhausted);
  return Error(fmt::format("{} {}: {}", op, path, cause.Text())).WithCause(std::move(cause));
}

Result<sockaddr_un> SocketAddress(const std::string& address) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address.empty() || address.size() >= sizeof(addr.sun_path)) {
    return Fail(Errorf("socket path '{}' is too long or empty", address));
  }
  std::memcpy(addr.sun_path, address.c_str(), address.size() + 1);
  return addr;
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000'000));
}

// Waits until `fd` is ready for `events` or the deadline passes. Ok(true)
// when ready, Ok(false) at the deadline.
Result<bool> PollUntil(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return Fail(Wrap(ErrnoError(errno), "poll"));
  }
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Connects to the existing socket file without blocking for longer than
// `timeout`. Ok when the connect was refused (nobody listens: the file is
// stale) or the file went away; every other outcome is an error, so that a
// served or unknown socket is never taken for stale.
Result<void> ProbeStale(const sockaddr_un& addr, const std::string& address, Duration timeout) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return Fail(OsError("probe", address, errno));
  const auto deadline = Clock::now() + timeout;
  int err = 0;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    err = errno;
  }
  if (err == EINPROGRESS || err == EINTR) {
    auto ready = PollUntil(fd.Get(), POLLOUT, deadline);
    if (!ready) return Fail(ready.error());
    if (!*ready) {
      return Failf("'{}' did not answer within {} ms; it is left in place", address,
                   std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    }
    socklen_t len = sizeof(err);
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err == ECONNREFUSED || err == ENOENT) return Ok();
  if (err == 0) {
    return Fail(Errorf("'{}' is already served by another process", address).WithCause(ErrPipeBusy));
  }
  if (err == EAGAIN) {
    return Fail(Errorf("'{}' is already served by another process (its queue is full)", address)
                    .WithCause(ErrPipeBusy));
  }
  return Fail(OsError("probe", address, err));
}

// The first-instance rule: Ok when the address is free, after removing a
// stale socket file; an error when the file must stay.
Result<void> ClaimAddress(const sockaddr_un& addr, const std::string& address, Duration timeout) {
  struct stat before {};
  if (::lstat(address.c_str(), &before) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(OsError("stat", address, errno));
  }
  if (!S_ISSOCK(before.st_mode)) {
    return Fail(Errorf("'{}' exists and is not a socket", address).WithCause(ErrExist));
  }
  if (auto stale = ProbeStale(addr, address, timeout); !stale) return stale;
  // Remove the stale file only while it is still the one that was probed.
  struct stat now {};
  if (::lstat(address.c_str(), &now) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(OsError("stat", address, errno));
  }
  if (!SameFile(before, now)) {
    return Fail(Errorf("'{}' was replaced during the first-instance check", address)
                    .WithCause(ErrPipeBusy));
  }
  if (::unlink(address.c_str()) != 0 && errno != ENOENT) {
    return Fail(OsError("remove", address, errno));
  }
  return Ok();
}

std::string ParentDir(const std::string& address) {
  std::size_t slash = address.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return address.substr(0, slash);
}

// A private folder (mode 0700) beside the address that holds the socket
// while it is made; removed with its content when the object goes.
class PrivateFolder {
 public:
  ~PrivateFolder() {
    if (path_.empty()) return;
    ::unlink(Socket().c_str());
    ::rmdir(path_.c_str());
  }
  Result<void> Make(const std::string& parent) {
    std::string tmpl = (parent == "/" ? "" : parent) + "/.sock-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(OsError("mkdtemp", tmpl, errno));
    path_ = std::move(tmpl);
    // mkdtemp asks for 0700; a narrow umask could only have taken bits away.
    if (::chmod(path_.c_str(), 0700) != 0) return Fail(OsError("chmod", path_, errno));
    return Ok();
  }
  std::string Socket() const { return path_ + "/s"; }

 private:
  std::string path_;
};

// Binds and listens on a socket with mode 0666 at `address`, which must be
// free. The socket is made inside a private folder, given its mode and its
// queue there and then linked to the address, so that nobody reaches it
// before it is complete and the process umask is never touched. link (not
// rename) never replaces a file that appeared at the address meanwhile.
// The socket does not block: Accept waits for a client with poll, so that a
// failed accept4 always has a client waiting behind it.
struct BoundSocket {
  int fd;
  struct stat file;
};
Result<BoundSocket> BindPrivate(const std::string& address) {
  PrivateFolder folder;
  if (auto made = folder.Make(ParentDir(address)); !made) return Fail(made.error());
  const std::string temp = folder.Socket();
  auto temp_addr = SocketAddress(temp);
  if (!temp_addr) return Fail(temp_addr.error());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return Fail(OsError("socket", address, errno));
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&*temp_addr), sizeof(*temp_addr)) != 0) {
    return Fail(OsError("bind", address, errno));
  }
  if (::chmod(temp.c_str(), kSocketMode) != 0) return Fail(OsError("chmod", address, errno));
  if (::listen(fd.Get(), SOMAXCONN) != 0) return Fail(OsError("listen", address, errno));
  if (::link(temp.c_str(), address.c_str()) != 0) return Fail(OsError("link", address, errno));
  struct stat st {};
  if (::lstat(address.c_str(), &st) != 0) {
    int err = errno;
    ::unlink(address.c_str());
    return Fail(OsError("stat", address, err));
  }
  return BoundSocket{fd.Release(), st};
}

int OpenSpare() { return ::open(kSpareFile, O_RDONLY | O_CLOEXEC); }

bool NothingToAccept(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED;
}

}  // namespace

std::string PipeAddress() {
  const char* dir = std::getenv("ORVEXA_PIPE_DIR");
  std::string base = (dir != nullptr && dir[0] != '\0') ? dir : "/run";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + kPipeName;
}

PipeConn::~PipeConn() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Result<std::size_t> PipeConn::Read(char* buf, std::size_t len) {
  while (true) {
    int fd = fd_.load();
    if (fd < 0) return 0;
    if (read_deadline_) {
      auto ready = PollUntil(fd, POLLIN, *read_deadline_);
      if (!ready) return Fail(Wrap(ready.error(), "read"));
      if (!*ready) return Fail(Error("read: no answer in time").WithCause(ErrTimedOut));
    }
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;
    return Fail(Wrap(ErrnoError(errno), "read"));
  }
}

Result<void> PipeConn::Write(std::string_view data) {
  const auto deadline = Clock::now() + write_timeout_;
  while (!data.empty()) {
    int fd = fd_.load();
    if (fd < 0) return Fail("write: connection closed");
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Wrap(ErrnoError(errno), "write"));
    auto ready = PollUntil(fd, POLLOUT, deadline);
    if (!ready) return Fail(Wrap(ready.error(), "write"));
    if (!*ready) {
      // The peer stopped reading: give the connection up.
      Close();
      return Failf("write: timed out after {} ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(write_timeout_).count());
    }
  }
  return Ok();
}

void PipeConn::Close() {
  int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

Listener::~Listener() { (void)Release(); }

Result<std::unique_ptr<PipeConn>> Listener::Accept() {
  while (true) {
    if (auto waited = WaitForClient(); !waited) return Fail(waited.error());
    UniqueFd client(::accept4(fd_.load(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      const int err = errno;
      if (NothingToAccept(err)) continue;
      if (err != EMFILE && err != ENFILE) return Fail(OsError("accept", address_, err));
      auto turned_away = TurnAwayWaitingClient(err);
      if (!turned_away) return Fail(turned_away.error());
      if (!*turned_away) continue;
      return Fail(Errorf("accept {}: out of descriptors, client closed", address_).WithCause(ErrTurnedAway));
    }
    if (closed_) return Fail("accept: listener closed");
    auto peer = ReadPeerCredentials(client.Get());
    if (!peer) {
      return Fail(Errorf("accept {}: {}, client closed", address_, peer.error().Text())
                      .WithCause(ErrTurnedAway));
    }
    return std::make_unique<PipeConn>(client.Release(), write_timeout_, *peer);
  }
}

Result<void> Listener::WaitForClient() {
  while (true) {
    if (closed_) return Fail("accept: listener closed");
    pollfd p{fd_.load(), POLLIN, 0};
    const int n = ::poll(&p, 1, -1);
    // Close shuts the socket down, which wakes the poll.
    if (closed_) return Fail("accept: listener closed");
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return Fail(OsError("accept", address_, errno));
  }
}

// Out of descriptors with a client waiting: the spare descriptor makes room
// for as long as it takes to accept the client and close it, so that the
// client learns at once and the queue does not fill up. Ok(false) when the
// client went away meanwhile; an error when there is no spare to give up.
Result<bool> Listener::TurnAwayWaitingClient(int accept_errno) {
  if (spare_ < 0) spare_ = OpenSpare();  // given up earlier and not taken back then
  if (spare_ < 0) return Fail(OsError("accept", address_, accept_errno));
  ::close(spare_);
  const int client = ::accept4(fd_.load(), nullptr, nullptr, SOCK_CLOEXEC);
  const int err = errno;
  if (client >= 0) ::close(client);
  spare_ = OpenSpare();
  if (client >= 0) return true;
  if (NothingToAccept(err)) return false;
  return Fail(OsError("accept", address_, err));
}

Result<void> Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  // Shutting a listening socket down wakes a pending Accept at once.
  if (int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  struct stat st {};
  if (::lstat(address_.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(OsError("stat", address_, errno));
  }
  if (st.st_dev != dev_ || st.st_ino != ino_) return Ok();  // no longer ours
  if (::unlink(address_.c_str()) != 0 && errno != ENOENT) {
    return Fail(PathError("remove", address_, errno));
  }
  return Ok();
}

Result<void> Listener::Release() {
  auto closed = Close();
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (spare_ >= 0) ::close(std::exchange(spare_, -1));
  return closed;
}

Result<std::unique_ptr<Listener>> Listen(const std::string& address, const ListenOptions& options) {
  auto addr = SocketAddress(address);
  if (!addr) return Fail(addr.error());
  if (auto claimed = ClaimAddress(*addr, address, options.probe_timeout); !claimed) {
    return Fail(claimed.error());
  }
  UniqueFd spare(OpenSpare());
  if (!spare) return Fail(OsError("open", kSpareFile, errno));
  auto bound = BindPrivate(address);
  if (!bound) return Fail(bound.error());
  return std::unique_ptr<Listener>(new Listener(bound->fd, spare.Release(), address, bound->file.st_dev,
                                                bound->file.st_ino, options.write_timeout));
}

Result<std::unique_ptr<PipeConn>> Dial(const std::string& address,
                                       std::optional<Clock::time_point> deadline) {
  auto addr = SocketAddress(address);
  if (!addr) return Fail(addr.error());
  const int nonblock = deadline ? SOCK_NONBLOCK : 0;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | nonblock, 0));
  if (!fd) return Fail(Wrap(ErrnoError(errno), "socket"));
  while (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    // A Unix socket whose listener's queue is full refuses a non-blocking
    // connect with EAGAIN; there is nothing to poll for, so try again.
    if (deadline && errno == EAGAIN && Clock::now() < *deadline) {
      ::usleep(10'000);
      continue;
    }
    if (deadline && errno == EAGAIN) {
      return Fail(Errorf("dial {}: the socket did not take the connection in time", address)
                      .WithCause(ErrTimedOut));
    }
    return Fail(PathError("dial", address, errno));
  }
  if (deadline) {
    // Back to blocking: reads wait with their own deadline, writes never block.
    int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return Fail(Wrap(ErrnoError(errno), "fcntl"));
    }
  }
  return std::make_unique<PipeConn>(fd.Release());
}

}  // namespace orvexa::ipc
