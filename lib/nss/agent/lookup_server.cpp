#include "lib/nss/agent/lookup_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "lib/nss/agent/log.h"
#include "lib/nss/agent/start_thread.h"
#include "lib/nss/wire/cache_format.h"

namespace orvexa::nss::agent {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The largest request there is: its header and the longest name.
constexpr std::size_t kMaxRequestBytes = wire::kRequestHeaderSize + wire::kMaxNameSize;

int PollTimeoutMs(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

}  // namespace

std::optional<Duration> DirectoryWait(Duration budget, Duration least, SteadyClock::time_point arrived,
                                      SteadyClock::time_point now) {
  const Duration spent = now > arrived ? now - arrived : Duration::zero();
  if (spent >= budget) return std::nullopt;
  const Duration left = budget - spent;
  if (left < least) return std::nullopt;
  return left;
}

Result<std::unique_ptr<LookupServer>> LookupServer::Start(const std::string& address,
                                                          std::shared_ptr<LookupResolver> resolver,
                                                          LookupServerOptions options) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Wrap(ErrnoError(errno), "eventfd"));
  ipc::ListenOptions listen;
  listen.probe_timeout = options.probe_timeout;
  listen.write_timeout = options.write_timeout;
  auto listener = ipc::Listen(address, listen);
  if (!listener) return Fail(listener.error());
  std::unique_ptr<LookupServer> server(
      new LookupServer(address, std::move(*listener), std::move(wake), std::move(resolver), options));
  if (auto started = server->StartThreads(); !started) {
    server->Stop();  // ends the threads that did start
    return Fail(started.error());
  }
  return server;
}

LookupServer::LookupServer(std::string address, std::unique_ptr<ipc::Listener> listener, UniqueFd wake,
                           std::shared_ptr<LookupResolver> resolver, LookupServerOptions options)
    : address_(std::move(address)),
      listener_(std::move(listener)),
      wake_(std::move(wake)),
      resolver_(std::move(resolver)),
      options_(options),
      caps_(options.limits) {}

LookupServer::~LookupServer() { Stop(); }

Result<void> LookupServer::StartThreads() {
  auto acceptor = StartThread("the look-up socket's acceptor", [this] { AcceptLoop(); });
  if (!acceptor) return Fail(acceptor.error());
  acceptor_ = std::move(*acceptor);
  auto reader = StartThread("the look-up socket's reader", [this] { ReadLoop(); });
  if (!reader) return Fail(reader.error());
  reader_ = std::move(*reader);
  for (std::size_t i = 0; i < std::max<std::size_t>(options_.workers, 1); ++i) {
    auto worker = StartThread("a look-up worker", [this] { WorkLoop(); });
    if (!worker) return Fail(worker.error());
    workers_.push_back(std::move(*worker));
  }
  return Ok();
}

void LookupServer::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(asks_mu_);
    stopping_ = true;
  }
  asks_cv_.notify_all();
  if (auto closed = listener_->Close(); !closed) log.Warning("closing the look-up socket failed ({})", closed.error());
  Wake();
  if (acceptor_.joinable()) acceptor_.join();
  if (reader_.joinable()) reader_.join();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  // The connections still waiting for an answer close here.
  {
    std::lock_guard lock(asks_mu_);
    asks_.clear();
    queue_.clear();
  }
  {
    std::lock_guard lock(inbox_mu_);
    inbox_.clear();
  }
  (void)listener_->Release();  // closed above; only gives the descriptors back
}

void LookupServer::Wake() {
  const std::uint64_t one = 1;
  // A full counter still wakes the reader: nothing to do about a failure.
  (void)!::write(wake_.Get(), &one, sizeof(one));
}

void LookupServer::AcceptLoop() {
  while (!stopping_) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (stopping_) return;
      if (Is(conn.error(), ipc::ErrTurnedAway)) continue;
      log.Warning("look-up socket: {}", conn.error());
      std::this_thread::sleep_for(options_.exhausted_pause);
      continue;
    }
    const uid_t uid = (*conn)->Peer().real_uid;
    // Over a cap the connection closes at once: the module answers from
    // the cache alone then.
    if (!caps_.Take(uid)) continue;
    Client client{std::move(*conn), uid, ConnectionSlot(caps_, uid), SteadyClock::now() + options_.request_deadline,
                  options_.clock->Monotonic(), {}};
    {
      std::lock_guard lock(inbox_mu_);
      inbox_.push_back(std::move(client));
    }
    Wake();
  }
}

void LookupServer::ReadLoop() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  while (!stopping_) {
    fds.assign(1, pollfd{wake_.Get(), POLLIN, 0});
    std::optional<SteadyClock::time_point> next;
    for (const Client& c : clients) {
      fds.push_back(pollfd{c.conn->Fd(), POLLIN, 0});
      next = next ? std::min(*next, c.deadline) : c.deadline;
    }
    const int n = ::poll(fds.data(), fds.size(), PollTimeoutMs(next));
    if (n < 0 && errno != EINTR) {
      log.Error("look-up socket: poll failed ({})", ErrnoError(errno));
      std::this_thread::sleep_for(options_.exhausted_pause);
    }
    if (stopping_) return;
    // Every client that was polled is looked at: the ready ones read, the
    // late ones dropped. New clients join after.
    std::vector<Client> kept;
    const auto now = SteadyClock::now();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const bool ready = n > 0 && fds[i + 1].revents != 0;
      if (ready && ReadRequest(c)) continue;
      if (now >= c.deadline) continue;  // too late: closed
      kept.push_back(std::move(c));
    }
    clients = std::move(kept);
    if (n > 0 && fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_.Get(), &count, sizeof(count));
      std::lock_guard lock(inbox_mu_);
      for (Client& c : inbox_) clients.push_back(std::move(c));
      inbox_.clear();
    }
  }
}

bool LookupServer::ReadRequest(Client& client) {
  char buf[kMaxRequestBytes];
  const std::size_t room = kMaxRequestBytes - std::min(client.request.size(), kMaxRequestBytes);
  const ssize_t got = ::recv(client.conn->Fd(), buf, std::max<std::size_t>(room, 1), MSG_DONTWAIT);
  if (got < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  if (got == 0) return true;  // the client left before its request was whole
  client.request.append(buf, static_cast<std::size_t>(got));
  const std::optional<std::size_t> size = wire::LookupRequestSize(client.request);
  if (!size) return client.request.size() >= kMaxRequestBytes;
  if (client.request.size() < *size) return false;
  auto name = wire::DecodeLookupRequest(std::string_view(client.request).substr(0, *size));
  if (!name) return true;
  Handle(*name, std::move(client));
  return true;
}

void LookupServer::Handle(const std::string& name, Client client) {
  Decision decision = resolver_->Decide(name);
  if (!decision.ask_directory) {
    Answer(client, decision.answer);
    return;
  }
  {
    std::lock_guard lock(asks_mu_);
    if (auto it = asks_.find(name); it != asks_.end()) {
      // One ask per name: this client waits for the answer already asked for.
      it->second.clients.push_back(std::move(client));
      return;
    }
  }
  if (!resolver_->MayAsk(name, client.peer)) {
    Answer(client, std::nullopt);
    return;
  }
  {
    std::lock_guard lock(asks_mu_);
    PendingAsk& ask = asks_[name];
    if (ask.clients.empty()) {
      ask.arrived = client.arrived;
      queue_.push_back(name);
    }
    ask.clients.push_back(std::move(client));
  }
  asks_cv_.notify_one();
}

void LookupServer::WorkLoop() {
  while (true) {
    std::string name;
    std::optional<SteadyClock::time_point> arrived;
    {
      std::unique_lock lock(asks_mu_);
      asks_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      name = std::move(queue_.front());
      queue_.pop_front();
      if (auto it = asks_.find(name); it != asks_.end()) arrived = it->second.arrived;
    }
    // An ask that waited too long for a worker is not made: its clients
    // have (nearly) given up by the time an answer could come.
    std::optional<wire::CachedUser> user;
    const std::optional<Duration> wait =
        arrived ? DirectoryWait(options_.answer_budget, options_.least_directory_wait, *arrived,
                                options_.clock->Monotonic())
                : std::nullopt;
    if (wait) user = resolver_->AskDirectory(name, *wait);
    std::vector<Client> waiting;
    {
      std::lock_guard lock(asks_mu_);
      auto it = asks_.find(name);
      if (it != asks_.end()) {
        waiting = std::move(it->second.clients);
        asks_.erase(it);
      }
    }
    for (Client& c : waiting) Answer(c, user);
  }
}

void LookupServer::Answer(Client& client, const std::optional<wire::CachedUser>& user) {
  // A client that stopped reading loses its answer; the module then says
  // "unknown" itself.
  (void)client.conn->Write(wire::EncodeLookupAnswer(user));
  client.conn.reset();
}

}  // namespace orvexa::nss::agent
