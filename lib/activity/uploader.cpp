#include "lib/activity/uploader.h"

#include <cstdint>

#include "lib/activity/internal.h"
#include "lib/protocol/messages.h"
#include "lib/websocket/conversation.h"

namespace orvexa::activity {

namespace {
logger::CLogger& log = detail::Log();
}  // namespace

bool atomicSetter::Get() {
  std::lock_guard l(mu_);
  return value_;
}

void atomicSetter::Set(bool value) {
  std::lock_guard l(mu_);
  value_ = value;
}

atomicSetter& CacheUpdated() {
  static atomicSetter setter;
  return setter;
}

UploadOutcome uploadActivity(const std::vector<ActivityCtx>& records,
                             websocket::conversation& conv) {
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

  Result<websocket::QueueOutcome> queued = conv.BufferResponseQueued(protocol::kChannelLog, messages);
  if (!queued) {
    log.Error("upload activity failed: {}", queued.error());
    return UploadOutcome::kFailed;
  }
  // A connection that is ending drops what it is given; the records then
  // stay cached for the next connection rather than being lost.
  if (*queued != websocket::QueueOutcome::kQueued) {
    log.Warning("upload activity dropped by the ending connection, {} records kept", ids.size());
    return UploadOutcome::kDropped;
  }
  if (Result<void> r = detail::Cache().DeleteActivityCache(ids); !r) {
    log.Error("DeleteActivityCache: {}", r.error());
  }
  return UploadOutcome::kQueued;
}

void RunUploader(WaitGroup& wg, const Context& abortCtx, const UploaderOptions& options) {
  log.Info("[activity upload thread] start");
  websocket::conversation& conv =
      options.conv != nullptr ? *options.conv : websocket::Conversation();
  utils::FlagWatcher& flags = options.flags != nullptr ? *options.flags : utils::GlobalWatcher();

  while (!abortCtx.Done()) {
    if (!flags.Wait(utils::WebsocketConnected, true, &abortCtx, Duration(-1))) break;

    bool cancelled = false;
    while (!CacheUpdated().Get()) {
      if (abortCtx.WaitFor(options.cache_check_interval)) {
        cancelled = true;
        break;
      }
    }
    if (cancelled) break;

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

    uploadActivity(*batch, conv);
    if (abortCtx.WaitFor(options.upload_interval)) break;
  }
  log.Info("[activity upload thread] stop");
  wg.Done();
}

}  // namespace orvexa::activity
