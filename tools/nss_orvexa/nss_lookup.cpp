#include "tools/nss_orvexa/nss_lookup.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "lib/nss/wire/cache_format.h"
#include "lib/nss/wire/name_rules.h"

namespace orvexa::nss {
namespace {

using wire::Bytes;
using wire::GroupView;
using wire::UserView;

// --- Outcomes -------------------------------------------------------------

nss_status NotFound(int* errnop) {
  *errnop = ENOENT;
  return NSS_STATUS_NOTFOUND;
}
// The cache or the agent cannot answer (absent, refused, silent).
nss_status Unavailable(int* errnop) {
  *errnop = ENOENT;
  return NSS_STATUS_UNAVAIL;
}
nss_status BufferTooSmall(int* errnop) {
  *errnop = ERANGE;
  return NSS_STATUS_TRYAGAIN;
}

// --- The cache file -------------------------------------------------------

// The cache file's bytes, read with pread as a look-up needs them: the
// header, a run of buckets, a record. (Mapping the file would cost a page
// fault for each of those pieces, several times the reads; and a read of a
// file cut short fails where a mapping would raise SIGBUS.) A cache of up to
// kWholeReadSize bytes, a machine's few directory users, is read whole at
// the first read, and its look-ups need no other read.
//
// The bytes go to one block of the heap for the call, taken at the first
// read: the host's thread may have a small stack. It grows only for a
// record larger than a first read takes (a large group's).
class FileSource {
 public:
  static constexpr std::size_t kWholeReadSize = 4096;
  // The least the block is taken with: a run of buckets or a record's first
  // read fits.
  static constexpr std::size_t kBlockSize = wire::kRecordProbeSize;

  FileSource() = default;
  ~FileSource() { ::free(block_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  void Reset(int fd, std::size_t size) {
    fd_ = fd;
    size_ = size;
    whole_ = false;
  }
  std::size_t Size() const { return size_; }

  // `n` bytes at `offset` (valid until the next Read), or nullptr when they
  // are not all in the file.
  const unsigned char* Read(std::size_t offset, std::size_t n) {
    if (fd_ < 0 || offset > size_ || n > size_ - offset) return nullptr;
    if (whole_) return block_ + offset;
    if (size_ <= kWholeReadSize) {
      if (!Room(size_) || !ReadAt(0, size_, block_)) return nullptr;
      whole_ = true;
      return block_ + offset;
    }
    return Room(n) && ReadAt(offset, n, block_) ? block_ : nullptr;
  }

 private:
  bool ReadAt(std::size_t offset, std::size_t n, unsigned char* buf) {
    for (std::size_t have = 0; have < n;) {
      ssize_t got = ::pread(fd_, buf + have, n - have, static_cast<off_t>(offset + have));
      if (got > 0) {
        have += static_cast<std::size_t>(got);
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        return false;  // an error, or the file is shorter than it was
      }
    }
    return true;
  }

  // Whether the block has room for `n` bytes (what it held is not kept).
  bool Room(std::size_t n) {
    if (n <= block_size_) return true;
    std::size_t want = n < kBlockSize ? kBlockSize : n;
    ::free(block_);
    block_ = static_cast<unsigned char*>(::malloc(want));
    block_size_ = block_ != nullptr ? want : 0;
    return block_ != nullptr;
  }

  int fd_ = -1;
  std::size_t size_ = 0;
  bool whole_ = false;
  unsigned char* block_ = nullptr;
  std::size_t block_size_ = 0;
};

// The cache file, open for the length of one call.
class CacheFile {
 public:
  CacheFile() = default;
  ~CacheFile() { Close(); }
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // Opens `path` when it is a regular file of sane size that `owner` owns
  // and no one else may write, holding a cache of this version; false
  // otherwise. O_NONBLOCK: a FIFO put in its place must not hold the caller.
  bool Open(const char* path, uid_t owner) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return false;
    struct stat st;
    bool sound = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner &&
                 (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size >= static_cast<off_t>(wire::kHeaderSize) &&
                 static_cast<std::size_t>(st.st_size) <= wire::kMaxCacheSize;
    if (sound) {
      reader_.Src().Reset(fd_, static_cast<std::size_t>(st.st_size));
      if (reader_.Open()) return true;
    }
    Close();
    return false;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    reader_.Src().Reset(-1, 0);
  }

  wire::CacheReader<FileSource>& View() { return reader_; }

 private:
  int fd_ = -1;
  wire::CacheReader<FileSource> reader_;
};

// --- The caller's buffer --------------------------------------------------

// Hands out pieces of the caller's buffer; once a piece does not fit, every
// later one is refused too.
class Buffer {
 public:
  Buffer(char* buf, std::size_t len) : p_(buf), left_(buf != nullptr ? len : 0) {}

  // A NUL-terminated copy; nullptr when it does not fit.
  char* Copy(const char* data, std::size_t size) {
    char* out = Take(size + 1, 1);
    if (out == nullptr) return nullptr;
    std::memcpy(out, data, size);
    out[size] = '\0';
    return out;
  }
  char* Copy(const Bytes& b) { return Copy(b.data, b.size); }
  char* Copy(const char* text) { return Copy(text, std::strlen(text)); }

  char** Pointers(std::size_t count) {
    return reinterpret_cast<char**>(Take(count * sizeof(char*), alignof(char*)));
  }

  bool Overflowed() const { return overflowed_; }

 private:
  char* Take(std::size_t size, std::size_t align) {
    std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(p_) % align) % align;
    if (overflowed_ || left_ < pad || left_ - pad < size) {
      overflowed_ = true;
      return nullptr;
    }
    char* out = p_ + pad;
    p_ += pad + size;
    left_ -= pad + size;
    return out;
  }

  char* p_;
  std::size_t left_;
  bool overflowed_ = false;
};

nss_status FillPasswd(const UserView& u, passwd* pwd, char* buf, std::size_t len, int* errnop) {
  Buffer b(buf, len);
  pwd->pw_name = b.Copy(u.name);
  pwd->pw_passwd = b.Copy("x");
  pwd->pw_uid = u.uid;
  pwd->pw_gid = u.gid;
  pwd->pw_gecos = b.Copy(u.gecos);
  pwd->pw_dir = b.Copy(u.home);
  pwd->pw_shell = b.Copy(u.shell);
  if (b.Overflowed()) return BufferTooSmall(errnop);
  return NSS_STATUS_SUCCESS;
}

nss_status FillGroup(const GroupView& g, group* grp, char* buf, std::size_t len, int* errnop) {
  Buffer b(buf, len);
  char** members = b.Pointers(std::size_t{g.member_count} + 1);
  grp->gr_name = b.Copy(g.name);
  grp->gr_passwd = b.Copy("x");
  grp->gr_gid = g.gid;
  grp->gr_mem = members;
  if (members != nullptr) {
    const unsigned char* at = g.members;
    Bytes member;
    std::uint32_t i = 0;
    while (i < g.member_count && wire::NextMember(g, &at, &member)) members[i++] = b.Copy(member);
    members[i] = nullptr;
  }
  if (b.Overflowed()) return BufferTooSmall(errnop);
  return NSS_STATUS_SUCCESS;
}

// A locked password ("!*": no password opens it) with the account's expiry;
// the ageing fields are empty.
nss_status FillShadow(const UserView& u, spwd* sp, char* buf, std::size_t len, int* errnop) {
  Buffer b(buf, len);
  sp->sp_namp = b.Copy(u.name);
  sp->sp_pwdp = b.Copy("!*");
  sp->sp_lstchg = -1;
  sp->sp_min = -1;
  sp->sp_max = -1;
  sp->sp_warn = -1;
  sp->sp_inact = -1;
  sp->sp_expire = static_cast<long>(u.expire_days);
  sp->sp_flag = ~0ul;
  if (b.Overflowed()) return BufferTooSmall(errnop);
  return NSS_STATUS_SUCCESS;
}

// The length of a group name the cache may hold; 0 for none (empty, too
// long).
std::size_t NameSize(const char* name) {
  if (name == nullptr) return 0;
  std::size_t n = ::strnlen(name, wire::kMaxNameSize + 1);
  return n > wire::kMaxNameSize ? 0 : n;
}

// The length of a user name that may be a directory user's; 0 for one that
// never is (wire::NeverAskedName).
std::size_t UserNameSize(const char* name) {
  if (name == nullptr) return 0;
  std::size_t n = ::strnlen(name, wire::kMaxAskedNameSize + 1);
  return wire::NeverAskedName(name, n) ? 0 : n;
}

// --- The agent ------------------------------------------------------------

class Deadline {
 public:
  // `ms` from now on `clock`.
  Deadline(const DeadlineClock& clock, int ms) : clock_(clock) {
    clock_.now(clock_.context, &at_);
    at_.tv_sec += ms / 1000;
    at_.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (at_.tv_nsec >= 1000000000L) {
      at_.tv_sec += 1;
      at_.tv_nsec -= 1000000000L;
    }
  }

  // What is left; false once it has passed.
  bool Left(timespec* left) const {
    timespec now;
    clock_.now(clock_.context, &now);
    left->tv_sec = at_.tv_sec - now.tv_sec;
    left->tv_nsec = at_.tv_nsec - now.tv_nsec;
    if (left->tv_nsec < 0) {
      left->tv_sec -= 1;
      left->tv_nsec += 1000000000L;
    }
    return left->tv_sec >= 0 && (left->tv_sec > 0 || left->tv_nsec > 0);
  }

 private:
  DeadlineClock clock_;
  timespec at_;
};

void ReadMonotonic(void*, timespec* out) { ::clock_gettime(CLOCK_MONOTONIC, out); }

// Waits until `fd` is ready for `events` or the deadline passes.
bool WaitFor(int fd, short events, const Deadline& deadline) {
  while (true) {
    timespec left;
    if (!deadline.Left(&left)) return false;
    pollfd p = {fd, events, 0};
    int n = ::ppoll(&p, 1, &left, nullptr);
    if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A freed-on-return block of the C library's heap.
struct HeapBytes {
  explicit HeapBytes(std::size_t n) : data(static_cast<unsigned char*>(::malloc(n))) {}
  ~HeapBytes() { ::free(data); }
  HeapBytes(const HeapBytes&) = delete;
  HeapBytes& operator=(const HeapBytes&) = delete;
  unsigned char* data;
};

// A closed-on-return socket descriptor.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Sleeps `ms`, or what is left of the deadline when that is less; false
// once the deadline has passed.
bool Pause(int ms, const Deadline& deadline) {
  timespec left;
  if (!deadline.Left(&left)) return false;
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  if (left.tv_sec < pause.tv_sec || (left.tv_sec == pause.tv_sec && left.tv_nsec < pause.tv_nsec)) pause = left;
  (void)::ppoll(nullptr, 0, &pause, nullptr);  // a signal only ends the pause sooner
  return true;
}

bool Connect(const Socket& sock, const char* path, const Deadline& deadline, int retry_ms) {
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::size_t n = std::strlen(path);
  if (n >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path, n);
  while (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINPROGRESS) break;
    if (errno != EAGAIN) return false;  // absent or refused
    // The agent's queue of connections is full: a flood of connections must
    // not make a real look-up give up at once.
    if (!Pause(retry_ms, deadline)) return false;
  }
  if (errno != EINPROGRESS) return true;
  if (!WaitFor(sock.fd, POLLOUT, deadline)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool SendAll(int fd, const unsigned char* data, std::size_t size, const Deadline& deadline) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads one whole answer into `out` (kMaxAnswerSize bytes); its size, or 0.
std::size_t ReceiveAnswer(int fd, unsigned char* out, const Deadline& deadline) {
  std::size_t have = 0;
  std::size_t need = wire::kAnswerHeaderSize;
  while (have < need) {
    ssize_t n = ::recv(fd, out + have, need - have, 0);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      if (have == wire::kAnswerHeaderSize) {
        need = wire::AnswerSize(out, have);
        if (need == SIZE_MAX) return 0;
      }
    } else if (n == 0) {
      return 0;  // closed before the whole answer
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN || !WaitFor(fd, POLLIN, deadline)) {
      return 0;
    }
  }
  return have;
}

// Asks the agent for a user by name: NOTFOUND when it does not know the
// name, UNAVAIL when it cannot be asked or gives no sound answer in time.
nss_status AskAgent(const Sources& s, const Deadline& deadline, const char* name, std::size_t size,
                    passwd* pwd, char* buf, std::size_t len, int* errnop) {
  unsigned char request[wire::kRequestHeaderSize + wire::kMaxNameSize];
  std::size_t request_size = wire::WriteRequest(name, size, request);
  if (request_size == 0) return NotFound(errnop);

  Socket sock;
  sock.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock.fd < 0 || !Connect(sock, s.socket_path, deadline, s.connect_retry_ms) || !PeerRunsAs(sock.fd, s.trusted_uid) ||
      !SendAll(sock.fd, request, request_size, deadline)) {
    return Unavailable(errnop);
  }
  // On the heap: the host's thread may have a small stack, and this path
  // waits for a socket anyway.
  HeapBytes answer(wire::kMaxAnswerSize);
  if (answer.data == nullptr) {
    *errnop = ENOMEM;
    return NSS_STATUS_TRYAGAIN;
  }
  std::size_t answer_size = ReceiveAnswer(sock.fd, answer.data, deadline);
  UserView user;
  switch (wire::ParseAnswer(answer.data, answer_size, &user)) {
    case wire::AnswerStatus::kUnknown:
      return NotFound(errnop);
    case wire::AnswerStatus::kUser:
      if (!user.name.Equals(name, size)) return Unavailable(errnop);  // not the name asked for
      return FillPasswd(user, pwd, buf, len, errnop);
    case wire::AnswerStatus::kInvalid:
      break;
  }
  return Unavailable(errnop);
}

// --- initgroups ------------------------------------------------------------

bool Holds(const gid_t* groups, long count, gid_t gid) {
  for (long i = 0; i < count; ++i) {
    if (groups[i] == gid) return true;
  }
  return false;
}

// Appends `gid` to the caller's array, growing it the way glibc's own
// modules do: doubled, but never past `limit` (when positive). False with
// ENOMEM when it cannot grow; true (nothing added) at the limit.
bool AppendGroup(gid_t gid, long* start, long* size, gid_t** groupsp, long limit, bool* full, int* errnop) {
  if (*start == *size) {
    if (limit > 0 && *size >= limit) {
      *full = true;
      return true;
    }
    long grown = *size > 0 ? 2 * *size : 1;
    if (limit > 0 && grown > limit) grown = limit;
    void* more = ::realloc(*groupsp, static_cast<std::size_t>(grown) * sizeof(gid_t));
    if (more == nullptr) {
      *errnop = ENOMEM;
      return false;
    }
    *groupsp = static_cast<gid_t*>(more);
    *size = grown;
  }
  (*groupsp)[(*start)++] = gid;
  return true;
}

}  // namespace

DeadlineClock MonotonicClock() { return DeadlineClock{&ReadMonotonic, nullptr}; }

Sources ModuleSources() {
  const char* cache_only = ::getenv(wire::kCacheOnlyEnv);
  return Sources{wire::kModuleCachePath, wire::kModuleSocketPath, 0,
                 cache_only == nullptr || cache_only[0] == '\0', kDefaultAgentDeadlineMs, MonotonicClock()};
}

bool PeerRunsAs(int fd, uid_t uid) {
  ucred cred;
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == uid;
}

nss_status GetPwNam(const Sources& s, const char* name, passwd* pwd, char* buf, std::size_t len, int* errnop) {
  std::size_t size = UserNameSize(name);
  if (size == 0) return NotFound(errnop);
  // The one deadline covers the whole call, the cache's part included.
  Deadline deadline(s.clock, s.deadline_ms);
  {
    CacheFile cache;
    if (cache.Open(s.cache_path, s.trusted_uid)) {
      UserView user;
      if (cache.View().FindUserByName(name, size, &user)) return FillPasswd(user, pwd, buf, len, errnop);
      if (!s.ask_agent) return NotFound(errnop);
    } else if (!s.ask_agent) {
      return Unavailable(errnop);
    }
  }
  return AskAgent(s, deadline, name, size, pwd, buf, len, errnop);
}

nss_status GetPwUid(const Sources& s, uid_t uid, passwd* pwd, char* buf, std::size_t len, int* errnop) {
  CacheFile cache;
  if (!cache.Open(s.cache_path, s.trusted_uid)) return Unavailable(errnop);
  UserView user;
  if (!cache.View().FindUserByUid(uid, &user)) return NotFound(errnop);
  return FillPasswd(user, pwd, buf, len, errnop);
}

nss_status GetGrNam(const Sources& s, const char* name, group* grp, char* buf, std::size_t len, int* errnop) {
  std::size_t size = NameSize(name);
  if (size == 0) return NotFound(errnop);
  CacheFile cache;
  if (!cache.Open(s.cache_path, s.trusted_uid)) return Unavailable(errnop);
  GroupView g;
  if (!cache.View().FindGroupByName(name, size, &g)) return NotFound(errnop);
  return FillGroup(g, grp, buf, len, errnop);
}

nss_status GetGrGid(const Sources& s, gid_t gid, group* grp, char* buf, std::size_t len, int* errnop) {
  CacheFile cache;
  if (!cache.Open(s.cache_path, s.trusted_uid)) return Unavailable(errnop);
  GroupView g;
  if (!cache.View().FindGroupByGid(gid, &g)) return NotFound(errnop);
  return FillGroup(g, grp, buf, len, errnop);
}

nss_status GetSpNam(const Sources& s, const char* name, spwd* sp, char* buf, std::size_t len, int* errnop) {
  std::size_t size = UserNameSize(name);
  if (size == 0) return NotFound(errnop);
  CacheFile cache;
  if (!cache.Open(s.cache_path, s.trusted_uid)) return Unavailable(errnop);
  UserView user;
  if (!cache.View().FindUserByName(name, size, &user)) return NotFound(errnop);
  return FillShadow(user, sp, buf, len, errnop);
}

nss_status InitGroupsDyn(const Sources& s, const char* name, gid_t group, long* start, long* size,
                         gid_t** groupsp, long limit, int* errnop) {
  std::size_t name_size = UserNameSize(name);
  if (name_size == 0) return NotFound(errnop);
  CacheFile cache;
  if (!cache.Open(s.cache_path, s.trusted_uid)) return Unavailable(errnop);
  UserView user;
  if (!cache.View().FindUserByName(name, name_size, &user)) return NotFound(errnop);
  bool full = false;
  for (std::uint32_t i = 0; i < user.group_count && !full; ++i) {
    gid_t gid = user.Group(i);
    if (gid == group || Holds(*groupsp, *start, gid)) continue;
    if (!AppendGroup(gid, start, size, groupsp, limit, &full, errnop)) return NSS_STATUS_TRYAGAIN;
  }
  return NSS_STATUS_SUCCESS;
}

}  // namespace orvexa::nss
