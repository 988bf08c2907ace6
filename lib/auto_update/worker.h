// The self-update's own thread. The "deviceUpgrade" handler hands it each
// announcement and returns at once; the worker runs the upgrades one at a
// time under its owner's context alone, so that no sign-in waits for a
// download and no end of a connection or of a conversation cancels one.
//
// Thread rules: Announce and WaitIdle may be called from any thread and
// return at once (WaitIdle: within its time-out); the upgrades run on the
// worker's thread; the destructor, on the owner's thread, cancels the running
// upgrade and joins the thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/protocol/messages.h"

namespace orvexa::auto_update {

// Where announcements go.
class Announcements {
 public:
  virtual ~Announcements() = default;
  // Takes an announcement for an upgrade later on and returns at once.
  virtual void Announce(const protocol::DeviceUpgrade& message) = 0;
};

// One upgrade run for an announcement; it ends early when the context is
// cancelled.
using UpgradeFn = std::function<Result<void>(const protocol::DeviceUpgrade&, const Context&)>;

// The worker owns its thread: made with the object, cancelled and joined by
// its destructor. One upgrade runs at a time. An announcement that comes
// while one runs waits, the latest in place of an earlier waiting one; one
// with the running one's checksum, or with the checksum of the last one
// carried out, is dropped.
class Worker final : public Announcements {
 public:
  // `stop` (the service's stop) cancels the running upgrade and ends the
  // thread. `upgrade` runs one upgrade; null: Update with DefaultOptions,
  // read anew for each.
  explicit Worker(const Context& stop, UpgradeFn upgrade = nullptr);
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Announce(const protocol::DeviceUpgrade& message) override;
  // True once no upgrade runs and none waits, within `timeout`.
  bool WaitIdle(Duration timeout);

 private:
  void Run();

  const Context ctx_;  // cancelled by the owner's stop or the destructor
  const UpgradeFn upgrade_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<protocol::DeviceUpgrade> waiting_;
  std::optional<std::string> running_;  // the checksum of the running upgrade
  std::optional<std::string> done_;     // the checksum of the last one carried out
  std::thread thread_;                  // last: it starts once the rest is made
};

}  // namespace orvexa::auto_update
