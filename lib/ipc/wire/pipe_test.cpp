#include "lib/ipc/wire/pipe.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ipc/wire/peer_credentials.h"
#include "lib/ipc/wire/testing/peer_process.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/utils/testing/unix_socket.h"

namespace orvexa::ipc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using orvexa::testing::PeerIds;
using orvexa::testing::PeerProcess;
using orvexa::testing::UnixAddress;

// A socket bound at `addr` and listening with `backlog`; -1 on failure.
// Only async-signal-safe calls, so a forked child may use it.
int RawListener(const sockaddr_un& addr, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// Whatever a case leaves at the address, undone when it goes.
using Holder = std::shared_ptr<void>;

// A listener served by a child process, until the holder goes.
Holder ListenerInChild(const std::string& path) {
  const sockaddr_un addr = UnixAddress(path);
  int ready[2];
  if (::pipe(ready) != 0) return nullptr;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    int fd = RawListener(addr, 16);
    char ok = fd >= 0 ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char ok = '0';
  (void)!::read(ready[0], &ok, 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, '1');
  return Holder(nullptr, [pid](void*) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  });
}

// A listener that never accepts, with its queue full: a connect neither
// succeeds nor is refused.
Holder FullQueue(const std::string& path) {
  auto fds = std::make_shared<std::vector<int>>();
  sockaddr_un addr = UnixAddress(path);
  int listener = RawListener(addr, 0);
  EXPECT_GE(listener, 0);
  fds->push_back(listener);
  for (int i = 0; i < 64; ++i) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fds->push_back(c);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) break;
  }
  return Holder(nullptr, [fds](void*) {
    for (int fd : *fds) ::close(fd);
  });
}

// A socket file nobody listens on: left behind by a process that is gone.
Holder StaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = UnixAddress(path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  return nullptr;
}

Holder PlainFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("keep me", f);
  std::fclose(f);
  return nullptr;
}

TEST(Listen, FirstInstanceRule) {
  struct Case {
    const char* name;
    std::function<Holder(const std::string&)> leave;
    bool created;
    const Error* cause;  // of the failure
  } cases[] = {
      {"nothing there", [](const std::string&) { return nullptr; }, true, nullptr},
      {"stale socket", StaleSocket, true, nullptr},
      {"live listener in another process", ListenerInChild, false, &ErrPipeBusy},
      {"listener with a full queue", FullQueue, false, &ErrPipeBusy},
      {"plain file", PlainFile, false, &ErrExist},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempDir dir;
    std::string address = dir / "vantorix-service";
    Holder left = k.leave(address);
    struct stat before {};
    bool existed = ::lstat(address.c_str(), &before) == 0;

    auto start = Clock::now();
    auto l = Listen(address, ListenOptions{.probe_timeout = 200ms});
    EXPECT_LT(Clock::now() - start, 2s) << "the check's connect is bounded";
    ASSERT_EQ(l.has_value(), k.created) << (l ? "" : l.error().Text());
    struct stat after = Lstat(address);
    if (k.created) {
      EXPECT_TRUE(S_ISSOCK(after.st_mode));
      auto c = Dial(address);
      EXPECT_TRUE(c) << "the new listener answers";
      EXPECT_TRUE((*l)->Close());
      EXPECT_NE(::access(address.c_str(), F_OK), 0) << "closing removes the socket file";
    } else {
      EXPECT_TRUE(Is(l.error(), *k.cause)) << l.error().Text();
      ASSERT_TRUE(existed);
      EXPECT_EQ(after.st_ino, before.st_ino) << "the file is kept";
    }
    // No private folder of the creation is left behind.
    for (const std::string& name : Entries(dir.Path())) EXPECT_EQ(name.rfind(".sock-", 0), std::string::npos);
  }
}

TEST(Listen, LiveListenerInAnotherProcessStaysServed) {
  testing::TempDir dir;
  std::string address = dir / "vantorix-service";
  Holder child = ListenerInChild(address);
  EXPECT_FALSE(Listen(address));
  EXPECT_TRUE(Dial(address)) << "the other process still answers on its file";
}

// Any local process may connect: what it may ask is decided by its
// credentials.
TEST(Listen, SocketModeIsOpenToEveryUserWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{0022}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    testing::TempDir dir;
    std::string address = dir / "vantorix-service";
    mode_t saved = ::umask(mask);
    auto l = Listen(address);
    mode_t seen = ::umask(saved);
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ(seen, mask) << "the umask is left alone";
    struct stat st = Lstat(address);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(st.st_nlink, 1u) << "the temporary name is gone";
    EXPECT_THAT(Entries(dir.Path()), ::testing::ElementsAre("vantorix-service"));
  }
}

TEST(Listen, CloseLeavesAFileItDidNotMake) {
  testing::TempDir dir;
  std::string address = dir / "vantorix-service";
  auto first = Listen(address);
  ASSERT_TRUE(first);
  // Someone removed the file, and another listener took the address.
  ASSERT_EQ(::unlink(address.c_str()), 0);
  auto second = Listen(address);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE((*first)->Close());
  EXPECT_TRUE(Dial(address)) << "the second listener's file is still in place";
  EXPECT_TRUE((*second)->Close());
  EXPECT_NE(::access(address.c_str(), F_OK), 0);
}

TEST(PeerCredentials, RealUidFromTheStatusText) {
  struct Case {
    const char* name;
    std::string_view status;
    uid_t effective;  // as the kernel recorded it at connect time
    std::optional<uid_t> want;
  } cases[] = {
      {"setuid program run by a user",
       "Name:\tsu\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t0\t0\t0\nGid:\t1000\t1000\t1000\t1000\n", 0,
       1000},
      {"root", "Name:\tsh\nUid:\t0\t0\t0\t0\n", 0, 0},
      {"last line without its line break", "Name:\tx\nUid:\t40001\t40001\t40001\t40001", 40001, 40001},
      {"spaces between the fields", "Uid:   7 7 7 7\n", 7, 7},
      // The pid names another process now, or the peer ran a setuid program
      // since it connected: its status says nothing of the connection.
      {"another effective uid now", "Uid:\t0\t0\t0\t0\n", 1000, std::nullopt},
      {"no effective field", "Uid:\t1000\n", 1000, std::nullopt},
      {"no Uid line", "Name:\tx\nGid:\t0\t0\t0\t0\n", 0, std::nullopt},
      {"empty text", "", 0, std::nullopt},
      {"Uid: inside another line", "Name:\tUid:\t5\n", 5, std::nullopt},
      {"no field", "Uid:\n", 0, std::nullopt},
      {"not a number", "Uid:\tabc\t0\t0\t0\n", 0, std::nullopt},
      {"negative", "Uid:\t-1\t0\t0\t0\n", 0, std::nullopt},
      {"the value that is no uid", "Uid:\t4294967295\t0\t0\t0\n", 0, std::nullopt},
      {"beyond 32 bits", "Uid:\t99999999999\t0\t0\t0\n", 0, std::nullopt},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ParseStatusRealUid(k.status, k.effective), k.want) << k.name;
  }
}

// Accept gives the kernel's record of the connecting process and its real
// uid; without its status a peer counts as its effective uid.
TEST(PeerCredentials, AcceptGivesThePeersCredentials) {
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);  // other users may pass
  const std::string address = dir / "vantorix-service";
  auto listener = Listen(address);
  ASSERT_TRUE(listener) << listener.error().Text();
  struct Case {
    const char* name;
    std::optional<PeerIds> ids;  // none: this process (root)
    uid_t uid;
    uid_t real_uid;
    gid_t gid;
  } cases[] = {
      {"root", std::nullopt, 0, 0, 0},
      {"a user", PeerIds{40001, 40001, 40001}, 40001, 40001, 40001},
      {"a setuid program run by a user", PeerIds{40002, 0, 40002}, 0, 40002, 40002},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::optional<PeerProcess> child;
    std::unique_ptr<PipeConn> own;
    if (k.ids) {
      child.emplace(address, *k.ids);
      ASSERT_TRUE(child->Conns().at(0).Valid()) << "the peer could not connect";
    } else {
      auto dialled = Dial(address);
      ASSERT_TRUE(dialled);
      own = std::move(*dialled);
    }
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn) << conn.error().Text();
    const PeerCredentials& peer = (*conn)->Peer();
    EXPECT_EQ(peer.pid, child ? child->Pid() : ::getpid());
    EXPECT_EQ(peer.uid, k.uid);
    EXPECT_EQ(peer.real_uid, k.real_uid);
    EXPECT_EQ(peer.gid, k.gid);
    auto unreadable = ReadPeerCredentials((*conn)->Fd(), dir.Path());  // no <pid>/status there
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->real_uid, k.uid);
  }
}

TEST(PipeConn, WriteToAPeerThatStopsReadingTimesOut) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  PipeConn writer(fds[0], 100ms);
  PipeConn peer(fds[1]);  // never reads
  std::string big(8 << 20, 'x');
  auto start = Clock::now();
  auto r = writer.Write(big);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("timed out"));
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 3s);
  // The connection is given up: the writer's own reads see the end.
  char buf[16];
  auto n = writer.Read(buf, sizeof(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// A client bounds its whole exchange: a peer that never answers makes the
// read fail at the deadline; bytes already there are read as before.
TEST(PipeConn, ReadDeadline) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  PipeConn reader(fds[0]);
  PipeConn peer(fds[1]);
  reader.SetReadDeadline(Clock::now() + 100ms);
  ASSERT_TRUE(peer.Write("hi"));
  char buf[16];
  auto n = reader.Read(buf, sizeof(buf));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "hi");
  auto start = Clock::now();
  auto late = reader.Read(buf, sizeof(buf));
  auto took = Clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrTimedOut)) << late.error().Text();
  EXPECT_LT(took, 3s);
}

// A listener that takes no more connections (its queue is full) holds a
// connect with a deadline only until then.
TEST(Dial, DeadlineBoundsAConnectTheListenerDoesNotTake) {
  testing::TempDir dir;
  const std::string address = dir.Path() + "/full";
  int listener = RawListener(UnixAddress(address), 0);
  ASSERT_GE(listener, 0);
  std::vector<std::unique_ptr<PipeConn>> queued;
  // Fill the queue (nobody accepts).
  for (int i = 0; i < 4; ++i) {
    auto c = Dial(address, Clock::now() + 50ms);
    if (!c) break;
    queued.push_back(std::move(*c));
  }
  auto start = Clock::now();
  auto late = Dial(address, Clock::now() + 100ms);
  auto took = Clock::now() - start;
  ::close(listener);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrTimedOut)) << late.error().Text();
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace orvexa::ipc
