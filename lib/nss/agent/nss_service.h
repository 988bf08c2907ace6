// The agent's side of the name service module, as one object: it publishes
// the cache file and serves the look-up socket, both in the agent's pipe
// folder, and publishes again at start and after every change of the
// account table or of /etc/passwd and /etc/group (watched, not polled; at
// most once per `publish_delay`). What the look-ups learn (the names the
// directory does not know, the users who have no account yet) stays in the
// agent's memory: it is never published.
//
// Threads: the look-up server's, the file watcher's and the publisher's,
// all ended by Stop (and the destructor).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/nss/agent/answer_cache.h"
#include "lib/nss/agent/cache_publisher.h"
#include "lib/nss/agent/cache_source.h"
#include "lib/nss/agent/coalesced_task.h"
#include "lib/nss/agent/file_watcher.h"
#include "lib/nss/agent/lookup_resolver.h"
#include "lib/nss/agent/lookup_server.h"
#include "lib/nss/agent/negative_cache.h"
#include "lib/nss/agent/rate_limiter.h"
#include "lib/nss/agent/system_files.h"
#include "lib/user/linux/text/new_account_ids.h"

namespace orvexa::nss::agent {

struct NssServiceOptions {
  // Where the cache file and the socket go: the folder of the sign-in socket.
  std::string pipe_folder;
  // The "table" backend publishes the table's directory users; the "system"
  // backend none (the machine's own files hold its accounts).
  bool table_backend = true;
  // The account table's file (empty: local-accounts.json in the machine-wide
  // data folder).
  std::string table_path;
  std::string etc_folder = kDefaultEtcFolder;
  // The least time between two publications.
  Duration publish_delay = std::chrono::milliseconds(50);
  // Its clock is `clock` below, whatever it says.
  LookupServerOptions server;
  ResolverOptions resolver;
  NegativeCacheOptions negatives;
  AnswerCacheOptions answers;
  RateLimit rate;
  // Reads data-folder items (null: utils::GetConfig).
  ConfigReader config;
  // The time of the caches, of the rate limit and of the answer budget.
  const Clock* clock = &RealClock();
};

class NssService {
 public:
  // Publishes the cache, then serves the socket. Fails when the socket
  // cannot be served (another process serves it) or a thread of the
  // publisher or of the socket cannot start.
  [[nodiscard]] static Result<std::unique_ptr<NssService>> Start(NssServiceOptions options, AskDirectory ask);
  ~NssService();
  NssService(const NssService&) = delete;
  NssService& operator=(const NssService&) = delete;

  // Stops the socket (its file goes), the watcher and the publisher. The
  // cache file stays: the accounts it holds stay known while the agent is
  // away.
  void Stop();
  // Asks for a publication (coalesced).
  void Republish();
  // Builds the content anew and writes the file when it changed, before it
  // returns: an account just made is served from then on.
  void PublishNow();

  // The ids a look-up gave the directory user `name`, who has no account
  // yet, while that answer is kept.
  std::optional<user::linux_accounts::NewAccountIds> ServedIds(const std::string& name);

  std::string CachePath() const { return publisher_.Path(); }
  std::string SocketPath() const;

 private:
  explicit NssService(NssServiceOptions options);
  std::shared_ptr<const LocalAccounts> Accounts();

  const NssServiceOptions options_;
  std::shared_ptr<SystemAccountFiles> system_;
  std::shared_ptr<user::platform::FileAccountStore> table_;  // null: the "system" backend
  CacheSource source_;
  CachePublisher publisher_;
  std::shared_ptr<NegativeCache> negatives_;
  std::shared_ptr<AnswerCache> answers_;

  std::mutex accounts_mu_;
  std::shared_ptr<const LocalAccounts> accounts_;  // as last built
  std::mutex publish_mu_;                          // one publication at a time
  std::string last_build_problem_;                 // guarded by publish_mu_

  std::unique_ptr<CoalescedTask> publish_;
  std::unique_ptr<FileWatcher> watcher_;
  std::unique_ptr<LookupServer> server_;
};

}  // namespace orvexa::nss::agent
