#include "lib/nss/agent/nss_service.h"

#include <utility>
#include <vector>

#include "lib/nss/agent/log.h"
#include "lib/nss/agent/name_rules.h"
#include "lib/nss/agent/new_user_ids.h"
#include "lib/nss/wire/cache_format.h"
#include "lib/utils/files.h"

namespace orvexa::nss::agent {

namespace {

std::shared_ptr<user::platform::FileAccountStore> TableOf(const NssServiceOptions& options) {
  if (!options.table_backend) return nullptr;
  return std::make_shared<user::platform::FileAccountStore>(options.table_path);
}

}  // namespace

NssService::NssService(NssServiceOptions options)
    : options_(std::move(options)),
      system_(std::make_shared<SystemAccountFiles>(options_.etc_folder)),
      table_(TableOf(options_)),
      source_(table_, system_, options_.config),
      publisher_(options_.pipe_folder),
      negatives_(std::make_shared<NegativeCache>(*options_.clock, options_.negatives)) {}

Result<std::unique_ptr<NssService>> NssService::Start(NssServiceOptions options, AskDirectory ask) {
  std::unique_ptr<NssService> service(new NssService(std::move(options)));
  NssService* self = service.get();
  const NssServiceOptions& o = self->options_;
  self->PublishNow();
  auto publish = CoalescedTask::Start([self] { self->PublishNow(); }, o.publish_delay);
  if (!publish) return Fail(WrapF(publish.error(), "unable to publish the name service cache ({})", publish.error()));
  self->publish_ = std::move(*publish);

  if (self->table_) {
    std::vector<std::string> watched{self->system_->PasswdPath(), self->system_->GroupPath()};
    auto table_path = self->table_->Path();
    if (table_path) {
      watched.push_back(*table_path);
    } else {
      log.Warning("changes of the account table are not watched ({})", table_path.error());
    }
    auto watcher = FileWatcher::Start(watched, [self] { self->Republish(); });
    if (watcher) {
      self->watcher_ = std::move(*watcher);
    } else {
      log.Error("changes of the account files are not watched ({})", watcher.error());
    }
  }

  ResolverParts parts;
  parts.ask = std::move(ask);
  parts.rules = std::make_shared<NameRules>(self->system_);
  parts.negatives = self->negatives_;
  self->answers_ = std::make_shared<AnswerCache>(*o.clock, o.answers);
  parts.answers = self->answers_;
  parts.limiter = std::make_shared<RateLimiter>(*o.clock, o.rate);
  parts.ids = std::make_shared<NewUserIds>(self->system_, o.config);
  parts.accounts = [self] { return self->Accounts(); };
  auto resolver = std::make_shared<LookupResolver>(std::move(parts), o.resolver);
  LookupServerOptions server_options = o.server;
  server_options.clock = o.clock;  // one clock for the caches, the rate and the answer budget
  auto server = LookupServer::Start(self->SocketPath(), std::move(resolver), server_options);
  if (!server) return Fail(WrapF(server.error(), "unable to serve the look-up socket ({})", server.error()));
  self->server_ = std::move(*server);
  log.Info("Serving the name service look-ups at '{}'", self->SocketPath());
  return service;
}

NssService::~NssService() { Stop(); }

void NssService::Stop() {
  if (server_) server_->Stop();
  if (watcher_) watcher_->Stop();
  if (publish_) publish_->Stop();
}

std::optional<user::linux_accounts::NewAccountIds> NssService::ServedIds(const std::string& name) {
  if (!answers_) return std::nullopt;
  std::optional<wire::CachedUser> served = answers_->Find(name);
  if (!served) return std::nullopt;
  return user::linux_accounts::NewAccountIds{served->uid, served->gid};
}

void NssService::Republish() {
  if (publish_) publish_->Trigger();
}

std::string NssService::SocketPath() const { return utils::JoinPath(options_.pipe_folder, wire::kLookupSocketName); }

std::shared_ptr<const LocalAccounts> NssService::Accounts() {
  std::lock_guard lock(accounts_mu_);
  return accounts_;
}

void NssService::PublishNow() {
  std::lock_guard publishing(publish_mu_);
  std::shared_ptr<const LocalAccounts> accounts;
  auto built = source_.Build();
  if (built) {
    accounts = *built;
    last_build_problem_.clear();
    std::lock_guard lock(accounts_mu_);
    accounts_ = accounts;
  } else {
    // The accounts as last built stay published (and served) meanwhile.
    if (built.error().Text() != last_build_problem_) {
      log.Error("unable to read the accounts for the name service cache ({})", built.error());
      last_build_problem_ = built.error().Text();
    }
    accounts = Accounts();
    if (!accounts) return;
  }
  const wire::CacheContent& content = accounts->content;
  auto written = publisher_.Publish(content);
  if (!written) {
    log.Error("unable to publish the name service cache ({})", written.error());
  } else if (*written) {
    log.Debug("published the name service cache: {} user(s), {} group(s)", content.users.size(),
              content.groups.size());
  }
}

}  // namespace orvexa::nss::agent
