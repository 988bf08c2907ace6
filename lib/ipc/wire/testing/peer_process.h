// Test support: clients of a Unix socket that run as other users, as the
// sign-in socket sees its peers. A forked child takes the ids, connects, and
// hands each connected descriptor back to the test over a socket pair; the
// child then waits until the object goes, so that its /proc entry stays
// readable for as long as the test needs it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/base/fd.h"
#include "lib/utils/testing/unix_socket.h"

namespace orvexa::testing {

// The ids a peer runs with: setresuid(real, effective, effective) after
// setresgid(gid, gid, gid). {40001, 0, g} is a setuid program run by a user.
struct PeerIds {
  uid_t real;
  uid_t effective;
  gid_t gid;
};

class PeerProcess {
 public:
  // Connects `count` times to `address` as `ids` (the test runs as root).
  PeerProcess(const std::string& address, PeerIds ids, int count = 1) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const sockaddr_un addr = UnixAddress(address);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pair[0]);
      RunChild(pair[1], addr, ids, count);  // does not return
    }
    ::close(pair[1]);
    UniqueFd back(pair[0]);
    if (pid_ < 0) return;
    for (int i = 0; i < count; ++i) conns_.push_back(ReceiveOne(back.Get()));
  }
  ~PeerProcess() {
    conns_.clear();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The connections in the order they were made; an empty one for a connect
  // that failed.
  std::vector<UniqueFd>& Conns() { return conns_; }

 private:
  // Only async-signal-safe calls: the test process has threads.
  [[noreturn]] static void RunChild(int back, const sockaddr_un& addr, PeerIds ids, int count) {
    // Keep none of the test's descriptors: a connection the test closes must
    // end, not live on in a child that waits.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    constexpr int kBack = 3;
    if (back != kBack && ::dup2(back, kBack) != kBack) ::_exit(1);
    back = kBack;
    ::close_range(kBack + 1, ~0U, 0);
    const bool ids_taken = ::setresgid(ids.gid, ids.gid, ids.gid) == 0 &&
                           ::setresuid(ids.real, ids.effective, ids.effective) == 0;
    for (int i = 0; i < count; ++i) {
      int fd = -1;
      if (ids_taken) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
          ::close(fd);
          fd = -1;
        }
      }
      SendOne(back, fd);
      if (fd >= 0) ::close(fd);
    }
    while (true) ::pause();
  }

  // One byte, with the descriptor attached when there is one.
  static void SendOne(int back, int fd) {
    char byte = fd >= 0 ? '1' : '0';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    (void)!::sendmsg(back, &msg, MSG_NOSIGNAL);
  }

  static UniqueFd ReceiveOne(int back) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (::recvmsg(back, &msg, MSG_CMSG_CLOEXEC) != 1 || byte != '1') return UniqueFd();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return UniqueFd();
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return UniqueFd(fd);
  }

  pid_t pid_ = -1;
  std::vector<UniqueFd> conns_;
};

}  // namespace orvexa::testing
