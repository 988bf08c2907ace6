// What the look-up socket answers for one name, apart from the socket: the
// name rules, the accounts the machine already has, the negative and the
// positive caches, the rate limit and the directory's answer.
//
// In that order: a name the rules refuse is unknown; a name that is already
// an account (of the table or of /etc/passwd) is answered from the published
// content or not at all, never from the directory; a name the negative cache
// holds is unknown; a kept answer is given again; only then is the directory
// asked (when the rate limit of the asking peer lets it). Of the directory's
// answer:
//   - a record whose name is not byte for byte the name asked: unknown (and
//     the name asked is held as unknown);
//   - the user is unknown or forbidden: unknown, held in the negative cache;
//   - no answer in time, or any other failure: unknown, held for a short time;
//   - a record: the user, with the ids that its account will get, kept in
//     the positive cache.
// Both caches live in the agent's memory alone: nothing of a look-up is
// ever published in the cache file.
//
// Thread rules: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/nss/agent/answer_cache.h"
#include "lib/nss/agent/cache_source.h"
#include "lib/nss/agent/name_rules.h"
#include "lib/nss/agent/negative_cache.h"
#include "lib/nss/agent/new_user_ids.h"
#include "lib/nss/agent/rate_limiter.h"
#include "lib/nss/wire/cache_writer.h"
#include "lib/user/context/user_ctx.h"

namespace orvexa::nss::agent {

// Asks the directory for the user named `name`, waiting at most `timeout`
// (the login manager's Lookup in the agent).
using AskDirectory = std::function<Result<user::context::UserCtx>(const std::string& name, Duration timeout)>;

struct ResolverOptions {
  // How long a name stays unknown after the directory did not answer in time
  // (or the ask failed otherwise).
  Duration failure_ttl = std::chrono::seconds(5);
  // How long a name refused by the rate limit stays unknown (0: not held).
  Duration rate_limited_ttl = Duration::zero();
};

struct ResolverParts {
  AskDirectory ask;
  std::shared_ptr<NameRules> rules;
  std::shared_ptr<NegativeCache> negatives;
  std::shared_ptr<AnswerCache> answers;
  std::shared_ptr<RateLimiter> limiter;
  std::shared_ptr<NewUserIds> ids;
  // The accounts as last published (null: not known yet).
  std::function<std::shared_ptr<const LocalAccounts>()> accounts;
};

// The answer without the directory, or the word that the directory must be
// asked.
struct Decision {
  bool ask_directory = false;
  std::optional<wire::CachedUser> answer;  // when not asking
};

class LookupResolver {
 public:
  explicit LookupResolver(ResolverParts parts, ResolverOptions options = {});

  // Decides what it can without the directory.
  [[nodiscard]] Decision Decide(const std::string& name);
  // Takes one ask from the rate limit of `peer` (the real uid that looked
  // the name up); false when the ask is refused (the name is then unknown).
  [[nodiscard]] bool MayAsk(const std::string& name, uid_t peer);
  // Asks the directory for a name that Decide sent there, waiting at most
  // `wait`, and settles the answer.
  [[nodiscard]] std::optional<wire::CachedUser> AskDirectory(const std::string& name, Duration wait);
  // The answer to give for the directory's `answer` about `name`.
  [[nodiscard]] std::optional<wire::CachedUser> Settle(const std::string& name,
                                                       const Result<user::context::UserCtx>& answer);

 private:
  void HoldUnknown(const std::string& name, std::optional<Duration> ttl);
  std::optional<wire::CachedUser> UserFor(const std::string& name, const user::context::UserCtx& record);

  ResolverParts parts_;
  const ResolverOptions options_;
};

}  // namespace orvexa::nss::agent
