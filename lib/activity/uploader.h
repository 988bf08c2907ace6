// The activity uploader: one thread per server connection that sends the
// cached activity records to the server on the channel "log", one batch at
// a time, and deletes a batch from the cache once the connection has
// written it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "lib/activity/activity.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/utils/flag_watcher.h"

namespace orvexa::websocket {
class conversation;
}

namespace orvexa::activity {

inline constexpr std::size_t kUploadBatchSize = 100;
// The pause after each batch, and after a failed listing of the cache.
inline constexpr Duration kUploadInterval = std::chrono::seconds(60);

struct UploaderOptions {
  std::size_t batch_size = kUploadBatchSize;
  Duration upload_interval = kUploadInterval;
  // Null: the process's conversation and flags.
  websocket::conversation* conv = nullptr;
  utils::FlagWatcher* flags = nullptr;
};

// A boolean with its own mutex. Set to true whenever a record is added; the
// uploader sleeps in WaitTrue until then, and sets it, under the same mutex,
// from what it finds in the cache.
class atomicSetter {
 public:
  bool Get();
  // A true value wakes the waiters of WaitTrue.
  void Set(bool value);
  // True as soon as the value is true; false when `ctx` was cancelled first.
  bool WaitTrue(const Context& ctx);
  // Runs `fn` with the mutex held; `fn` gets the value to change.
  template <class F>
  auto WithLock(F&& fn) {
    std::lock_guard l(mu_);
    struct WakeIfTrue {
      atomicSetter& s;
      ~WakeIfTrue() {
        if (s.value_) s.cv_.notify_all();
      }
    } wake{*this};
    return fn(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool value_ = false;
};

// The process's cache-updated setter (false at start).
atomicSetter& CacheUpdated();

// What became of a batch.
enum class UploadOutcome {
  kSent,     // written to the connection; its records were deleted
  kFailed,   // not queued (time-out, or the data could not be written)
  kDropped,  // queued but never written (the run ended first): the records stay
  kPending,  // `abortCtx` ended the wait first; the records are deleted
             // if the connection still writes the batch, kept otherwise
};

// Formats the records, queues them as one "log" message and waits, until
// `abortCtx` is cancelled, for the connection to write or drop it. Only a
// written message deletes the records of the batch (those that could not be
// formatted included) from the cache.
UploadOutcome uploadActivity(const std::vector<ActivityCtx>& records, websocket::conversation& conv,
                             const Context& abortCtx = Context::Background());

// The uploader thread's body: sleeps until the server connection is there
// and a record was added, uploads at most one batch per upload interval, and
// ends when `abortCtx` is cancelled. Marks itself done in `wg`.
void RunUploader(WaitGroup& wg, const Context& abortCtx, const UploaderOptions& options = {});

}  // namespace orvexa::activity
