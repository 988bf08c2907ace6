#include "lib/activity/uploader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "lib/activity/internal.h"
#include "lib/activity/log.h"
#include "lib/protocol/messages.h"
#include "lib/websocket/conversation.h"

namespace orvexa::activity {

bool atomicSetter::Get() {
  std::lock_guard l(mu_);
  return value_;
}

void atomicSetter::Set(bool value) {
  std::lock_guard l(mu_);
  value_ = value;
  if (value_) cv_.notify_all();
}

bool atomicSetter::WaitTrue(const Context& ctx) {
  std::unique_lock l(mu_);
  return cv_.wait(l, ctx.Token(), [this] { return value_; });
}

atomicSetter& CacheUpdated() {
  static atomicSetter setter;
  return setter;
}

UploadOutcome uploadActivity(const std::vector<ActivityCtx>& records, websocket::conversation& conv,
                             const Context& abortCtx) {
  std::vector<std::uint64_t> ids;
  std::vector<protocol::ActivityMessage> messages;
  ids.reserve(records.size());
  messages.reserve(records.size());
  for (const ActivityCtx& record : records) {
    ids.push_back(record.ID);
    Result<protocol::ActivityMessage> m = ToMessage(record);
    if (!m) {
      log.Error("convert to activity message failed: {}", DescribeRecord(record));
      continue;
    }
    messages.push_back(std::move(*m));
  }

  // The batch leaves the cache only once the connection has written it.
  // `done` runs on the conversation's sender thread right after the write
  // (or on the thread that drops the batch) and takes only the cache's own
  // lock; so the records go even when this uploader has stopped waiting,
  // and before it could list them again. A batch that is dropped (the run
  // ended with it still queued, Reset, a failed write) stays cached for the
  // next connection.
  auto fate = std::make_shared<Channel<websocket::SendOutcome>>(1);
  db::activityDb* cache = &detail::Cache();
  auto done = [fate, cache, ids](websocket::SendOutcome outcome) {
    if (outcome == websocket::SendOutcome::kWritten) {
      if (Result<void> r = cache->DeleteActivityCache(ids); !r) {
        log.Error("DeleteActivityCache: {}", r.error());
      }
    }
    (void)fate->TrySend(outcome);
  };
  Result<void> queued = conv.BufferResponse(protocol::kChannelLog, messages, std::move(done));
  if (!queued) {
    log.Error("upload activity failed: {}", queued.error());
    return UploadOutcome::kFailed;
  }
  std::optional<websocket::SendOutcome> outcome = fate->Receive(&abortCtx);
  if (!outcome) return UploadOutcome::kPending;
  if (*outcome != websocket::SendOutcome::kWritten) {
    log.Warning("upload activity dropped by the ending connection, {} records kept", ids.size());
    return UploadOutcome::kDropped;
  }
  return UploadOutcome::kSent;
}

void RunUploader(WaitGroup& wg, const Context& abortCtx, const UploaderOptions& options) {
  log.Info("[activity upload thread] start");
  websocket::conversation& conv =
      options.conv != nullptr ? *options.conv : websocket::Conversation();
  utils::FlagWatcher& flags = options.flags != nullptr ? *options.flags : utils::GlobalWatcher();

  while (!abortCtx.Done()) {
    if (!flags.Wait(utils::WebsocketConnected, true, &abortCtx, Duration(-1))) break;

    if (!CacheUpdated().WaitTrue(abortCtx)) break;

    // The setter stays locked while listing, so a record added meanwhile
    // sets it again only after the listing's result was stored.
    Result<std::vector<ActivityCtx>> batch = CacheUpdated().WithLock([&](bool& updated) {
      Result<std::vector<ActivityCtx>> r =
          detail::Cache().ListActivityCache(static_cast<int>(options.batch_size));
      if (r) updated = !r->empty();
      return r;
    });
    if (!batch) {
      log.Error("ListActivityCache: {}", batch.error());
      if (abortCtx.WaitFor(options.upload_interval)) break;
      continue;
    }
    if (batch->empty()) continue;

    uploadActivity(*batch, conv, abortCtx);
    if (abortCtx.WaitFor(options.upload_interval)) break;
  }
  log.Info("[activity upload thread] stop");
  wg.Done();
}

}  // namespace orvexa::activity
