// The look-ups behind libnss_orvexa.so.2's entry points, with every path,
// owner, duration and the clock as a parameter so that tests run them
// against files, sockets and time of their own. Built twice: into the module
// (without the C++ runtime: no exceptions, no operator new, no library
// containers) and into its unit tests.
//
// Each call opens what it needs and closes it again; nothing is kept
// between calls. Buffers of more than a few hundred bytes come from the C
// library's heap, freed before the call returns: the host's thread may have
// a small stack.
#pragma once

#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace orvexa::nss {

// The agent waits at most this long, in all, for one look-up by name.
inline constexpr int kDefaultAgentDeadlineMs = 1000;
// While the agent's queue of connections is full (a flood), a connect is
// tried again this often until the deadline.
inline constexpr int kDefaultConnectRetryMs = 5;

// The clock a look-up's deadline reads: `now` gives the time on a steady
// scale (CLOCK_MONOTONIC in the module). The deadline's waits take what it
// says is left as their longest wait.
struct DeadlineClock {
  void (*now)(void* context, timespec* out);
  void* context;
};

// CLOCK_MONOTONIC.
DeadlineClock MonotonicClock();

// Where a look-up reads from.
struct Sources {
  const char* cache_path;   // the published cache
  const char* socket_path;  // the agent's look-up socket
  uid_t trusted_uid;        // who must own the cache and serve the socket
  bool ask_agent;           // false: the cache alone answers
  int deadline_ms;          // for the whole look-up, from its start
  DeadlineClock clock;      // what the deadline is read on
  int connect_retry_ms = kDefaultConnectRetryMs;
};

// The module's sources: the fixed paths, root, and the agent asked unless
// ORVEXA_NSS_CACHE_ONLY is set to something.
Sources ModuleSources();

// The glibc NSS calls, one for one (errno conventions included: ERANGE with
// NSS_STATUS_TRYAGAIN for a buffer too small, ENOENT with NOTFOUND for an
// unknown entry and with UNAVAIL for a cache or agent that cannot answer).
// A user name that can never be a directory user here (wire::NeverAskedName)
// is unknown at once: nothing is read and nothing asked.
nss_status GetPwNam(const Sources& s, const char* name, passwd* pwd, char* buf, std::size_t len, int* errnop);
nss_status GetPwUid(const Sources& s, uid_t uid, passwd* pwd, char* buf, std::size_t len, int* errnop);
nss_status GetGrNam(const Sources& s, const char* name, group* grp, char* buf, std::size_t len, int* errnop);
nss_status GetGrGid(const Sources& s, gid_t gid, group* grp, char* buf, std::size_t len, int* errnop);
nss_status GetSpNam(const Sources& s, const char* name, spwd* sp, char* buf, std::size_t len, int* errnop);
nss_status InitGroupsDyn(const Sources& s, const char* user, gid_t group, long* start, long* size,
                         gid_t** groupsp, long limit, int* errnop);

// Whether the peer of a connected Unix socket runs as `uid` (SO_PEERCRED).
bool PeerRunsAs(int fd, uid_t uid);

}  // namespace orvexa::nss
