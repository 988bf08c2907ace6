#include "lib/service/sync_loop.h"

#include <algorithm>

namespace orvexa::service {

namespace {

using Clock = std::chrono::steady_clock;

// `at` + `d`, or nullopt when that is beyond the clock's range.
std::optional<Clock::time_point> Later(Clock::time_point at, Duration d) {
  if (d > Clock::time_point::max() - at) return std::nullopt;
  return at + d;
}

std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::optional<Clock::time_point> SyncLoop::NextDeadline(Clock::time_point now,
                                                        Clock::time_point last_sync,
                                                        bool connected) {
  // A synchronization that is due and did not run waits for the flags (and
  // the device status, which changes with them) to allow it.
  std::optional<Clock::time_point> deadline = Later(last_sync, period_);
  if (deadline && *deadline <= now) deadline.reset();
  if (connected) {
    // A report that is still due after it was sent waits for the next
    // event, rather than being sent again at once.
    std::optional<Duration> report = reports_.TimeToReport();
    if (report && *report > Duration::zero()) deadline = Earlier(deadline, Later(now, *report));
  }
  return deadline;
}

void SyncLoop::Run(const Context& abort_ctx) {
  // One pending wake-up is enough: each round looks at everything again.
  Channel<bool> wake(1);
  auto poke = [&wake] { (void)wake.TrySend(true); };
  Listeners::Subscription on_flags = flags_.OnChange(poke);
  Listeners::Subscription on_error = reports_.OnArmed(poke);

  Clock::time_point last_sync = Clock::now();
  while (!abort_ctx.Done()) {
    Clock::time_point now = Clock::now();
    if (now - last_sync >= period_ && flags_.Get(utils::DeviceStatusReady) && actions_.approved()) {
      actions_.sync();
      last_sync = now;
    }
    const bool connected = flags_.Get(utils::WebsocketConnected);
    if (connected && reports_.TimeToReport() == Duration::zero()) actions_.send_report();

    now = Clock::now();
    const std::optional<Clock::time_point> deadline = NextDeadline(now, last_sync, connected);
    const Duration timeout = deadline ? std::max(*deadline - now, Duration::zero()) : Duration(-1);
    (void)wake.Receive(&abort_ctx, timeout);
  }
}

}  // namespace orvexa::service
