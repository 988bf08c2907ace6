// Test support: Unix stream sockets made by hand, for the cases the sign-in
// socket's own code never makes: a listener that never answers, a socket
// file left behind by a process that is gone, a client that sends nothing.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/fd.h"

namespace orvexa::testing {

// Closes `fd` and gives an empty one, keeping errno of the call that failed.
inline UniqueFd CloseKeepingErrno(UniqueFd fd) {
  const int err = errno;
  fd.Reset();
  errno = err;
  return UniqueFd();
}

// The address of the socket file at `path` (cut to the address's room).
inline sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  return addr;
}

// A socket bound at `path`, listening with `backlog` when one is given. Bound
// only, it stands for a socket file whose listener is gone: connecting to it
// is refused. Empty on failure, with errno of the failing call.
inline UniqueFd BindUnix(const std::string& path, std::optional<int> backlog) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = UnixAddress(path);
  if (!fd || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (backlog && ::listen(fd.Get(), *backlog) != 0)) {
    return CloseKeepingErrno(std::move(fd));
  }
  return fd;
}

// A client connection to the socket at `path`. Empty on failure, with errno
// of the failing call.
inline UniqueFd ConnectUnix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = UnixAddress(path);
  if (!fd || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return CloseKeepingErrno(std::move(fd));
  }
  return fd;
}

}  // namespace orvexa::testing
