// The log of connections the sign-in socket turns away: during a flood one
// line per interval with the count, instead of one line per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/context.h"

namespace orvexa::ipc {

inline constexpr Duration kDefaultRefusalLogInterval = std::chrono::seconds(1);

// Thread rules: one thread (the accepting one) calls it.
class RefusalLog {
 public:
  explicit RefusalLog(Duration interval = kDefaultRefusalLogInterval, const Clock& clock = RealClock())
      : interval_(interval), clock_(clock) {}

  // Counts one connection turned away for `reason`; writes a line when none
  // was written for an interval.
  void Refused(std::string_view reason);
  // Writes the count not told yet, once an interval has passed since the
  // last line (the flood is over).
  void Flush();

 private:
  bool Due() const;
  void Write();

  const Duration interval_;
  const Clock& clock_;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
  std::uint64_t untold_ = 0;
  std::string last_reason_;
};

}  // namespace orvexa::ipc
