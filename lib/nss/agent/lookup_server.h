// The look-up socket of the name service module: a Unix stream socket
// "vantorix-nss" in the agent's pipe folder, mode 0666 (any process may look
// a name up; the module checks that the agent, root, answers). One request
// (a name), one answer (the user or "unknown"), then the connection closes.
//
// Any local process can connect, so the socket holds under a flood: open
// connections are capped in all and per peer (over a cap a connection is
// closed at once), each request must arrive within its deadline, asks of
// the directory are made by a fixed set of workers, one ask per name however
// many connections wait for it, within the rate limit of the asking peer
// (real uid), and every connection is answered within the answer budget.
//
// Threads, all the server's own and all ended by Stop: one accepts, one
// reads the requests of every open connection (and answers those that need
// no directory), and the workers ask the directory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/ipc/wire/pipe.h"
#include "lib/nss/agent/connection_caps.h"
#include "lib/nss/agent/lookup_resolver.h"

namespace orvexa::nss::agent {

struct LookupServerOptions {
  ConnectionLimits limits;
  // How long a connection may take to send its whole request.
  Duration request_deadline = std::chrono::seconds(1);
  // How long the answer's write may take.
  Duration write_timeout = std::chrono::milliseconds(200);
  // Bounds the check for another process serving the socket at start.
  Duration probe_timeout = std::chrono::seconds(1);
  // The workers that ask the directory.
  std::size_t workers = 8;
  // Every connection that waits for the directory is answered within this
  // time of its arrival, with a margin below the module's own second (which
  // its connect and its reading of the answer share): the ask waits what is
  // left of it once a worker took the name (DirectoryWait).
  Duration answer_budget = std::chrono::milliseconds(900);
  // With less than this left, the directory is not asked: the name is
  // unknown, since no answer could come in time.
  Duration least_directory_wait = std::chrono::milliseconds(100);
  // The pause after the process ran out of descriptors altogether.
  Duration exhausted_pause = std::chrono::milliseconds(100);
  // The time of the answer budget (a connection's arrival, a worker's
  // start); the socket's own deadlines are the steady clock's.
  const Clock* clock = &RealClock();
};

// How long the directory may be asked, at `now`, for a name whose first
// client arrived at `arrived`: what is left of `budget`, or nothing when that
// is less than `least`.
[[nodiscard]] std::optional<Duration> DirectoryWait(Duration budget, Duration least,
                                                    std::chrono::steady_clock::time_point arrived,
                                                    std::chrono::steady_clock::time_point now);

class LookupServer {
 public:
  // Serves `address` (a stale socket file there is replaced; one that
  // another process serves stops the start with ipc::ErrPipeBusy). Fails
  // as well when a thread cannot start (nothing is served then).
  [[nodiscard]] static Result<std::unique_ptr<LookupServer>> Start(const std::string& address,
                                                                   std::shared_ptr<LookupResolver> resolver,
                                                                   LookupServerOptions options = {});
  ~LookupServer();
  LookupServer(const LookupServer&) = delete;
  LookupServer& operator=(const LookupServer&) = delete;

  // Stops accepting, closes every connection, waits for the threads (a
  // worker finishes the ask it is in) and removes the socket file.
  void Stop();

  const std::string& Address() const { return address_; }
  // Open connections (tests).
  std::size_t OpenConnections() { return caps_.Open(); }

 private:
  struct Client {
    std::unique_ptr<ipc::PipeConn> conn;
    uid_t peer;  // the real uid of the process at the other end
    ConnectionSlot slot;
    std::chrono::steady_clock::time_point deadline;  // the steady clock's
    std::chrono::steady_clock::time_point arrived;   // options.clock's
    std::string request;
  };
  struct PendingAsk {
    std::vector<Client> clients;
    std::chrono::steady_clock::time_point arrived;  // of the first client
  };

  LookupServer(std::string address, std::unique_ptr<ipc::Listener> listener, UniqueFd wake,
               std::shared_ptr<LookupResolver> resolver, LookupServerOptions options);

  // The acceptor, the reader and the workers; the first failure stops the
  // starting (the owner stops those already running).
  [[nodiscard]] Result<void> StartThreads();
  void AcceptLoop();
  void ReadLoop();
  void WorkLoop();

  // Reads what `client` sent; true when the client is done with (answered,
  // handed to a worker, or dropped).
  bool ReadRequest(Client& client);
  void Handle(const std::string& name, Client client);
  void Answer(Client& client, const std::optional<wire::CachedUser>& user);
  void Wake();

  const std::string address_;
  std::unique_ptr<ipc::Listener> listener_;
  UniqueFd wake_;  // an eventfd that wakes the reading thread
  std::shared_ptr<LookupResolver> resolver_;
  const LookupServerOptions options_;
  ConnectionCaps caps_;

  std::mutex inbox_mu_;
  std::vector<Client> inbox_;  // accepted, not yet taken by the reading thread

  std::mutex asks_mu_;
  std::condition_variable asks_cv_;
  std::map<std::string, PendingAsk> asks_;  // by name: queued or being asked
  std::deque<std::string> queue_;           // names not yet taken by a worker

  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_

  std::thread acceptor_;
  std::thread reader_;
  std::vector<std::thread> workers_;
};

}  // namespace orvexa::nss::agent
