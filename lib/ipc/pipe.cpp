/*
 * Serves and dials a Unix stream socket. Listen clears a stale socket file, binds and returns a
 * Listener; Accept and Dial both yield a PipeConn that owns its descriptor. In both classes Close
 * only shuts the socket down, which wakes a call blocked in another thread, and the destructor
 * closes the descriptor. Its number therefore can't be reused under a running call, but the object
 * has to outlive that call.
 */
#include "lib/ipc/pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvexa::ipc {

namespace {

Result<sockaddr_un> SocketAddress(const std::string& address) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the terminating zero needs a byte: with the 108-byte sun_path
  // of Linux the longest path is 107.
  if (address.size() >= sizeof(addr.sun_path)) {
    return Fail(Errorf("socket path '{}' is too long", address));
  }
  std::memcpy(addr.sun_path, address.c_str(), address.size() + 1);
  return addr;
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
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A peer that vanished counts as the end of the stream, so callers handle it like an orderly
    // close.
    if (errno == ECONNRESET) return 0;
    return Fail(Wrap(ErrnoError(errno), "read"));
  }
}

Result<void> PipeConn::Write(std::string_view data) {
  while (!data.empty()) {
    int fd = fd_.load();
    if (fd < 0) return Fail("write: connection closed");
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default kill the
    // process. A send may take only part of the data; the loop continues with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(ErrnoError(errno), "write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

void PipeConn::Close() {
  int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

Listener::~Listener() {
  Close();
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Result<std::unique_ptr<PipeConn>> Listener::Accept() {
  while (true) {
    if (closed_) return Fail("accept: listener closed");
    int fd = ::accept4(fd_.load(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Close may have run while accept4 was returning a client, so the flag is checked again and
      // that client dropped.
      if (closed_) {
        ::close(fd);
        return Fail("accept: listener closed");
      }
      return std::make_unique<PipeConn>(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(Wrap(ErrnoError(errno), "accept"));
  }
}

Result<void> Listener::Close() {
  // Only the first call does the work. A later one must not unlink a socket that a new listener
  // may have put at the same path.
  if (closed_.exchange(true)) return Ok();
  // Shutting a listening socket down makes a pending accept fail at once.
  ::shutdown(fd_.load(), SHUT_RDWR);
  if (::unlink(address_.c_str()) != 0 && errno != ENOENT) {
    return Fail(PathError("remove", address_, errno));
  }
  return Ok();
}

Result<std::unique_ptr<Listener>> Listen(const std::string& address) {
  auto addr = SocketAddress(address);
  if (!addr) return Fail(addr.error());

  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as "not a socket" and is left alone.
  if (::lstat(address.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Fail(Errorf("'{}' exists and is not a socket", address));
    }
    auto probe = Dial(address);
    if (probe) {
      return Fail(Errorf("'{}' is already served by another process", address));
    }
    // Stale: nobody answers.
    if (::unlink(address.c_str()) != 0 && errno != ENOENT) {
      return Fail(PathError("remove", address, errno));
    }
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(ErrnoError(errno), "socket"));
  // Only the owner may connect: the socket is made with mode 0600.
  mode_t old_mask = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  // Saved at once, since later calls may overwrite errno before it is reported.
  int bind_err = errno;
  ::umask(old_mask);
  if (rc != 0) {
    ::close(fd);
    return Fail(PathError("bind", address, bind_err));
  }
  if (::chmod(address.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(address.c_str());
    return Fail(PathError("listen", address, err));
  }
  // The constructor is private to this friend, so make_unique can't reach it.
  return std::unique_ptr<Listener>(new Listener(fd, address));
}

Result<std::unique_ptr<PipeConn>> Dial(const std::string& address) {
  auto addr = SocketAddress(address);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(ErrnoError(errno), "socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("dial", address, err));
  }
  return std::make_unique<PipeConn>(fd);
}

}  // namespace orvexa::ipc
