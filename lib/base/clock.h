// Time as the agent sees it, injectable so tests need not wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvexa {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Monotonic time, for periods.
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;

  std::int64_t UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

// The process's real clock.
inline const Clock& RealClock() {
  static const SystemClock clock;
  return clock;
}

// A clock that moves only when told to; both readings move together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t unix_seconds = 1'700'000'000)
      : ns_(unix_seconds * 1'000'000'000LL) {}
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  void SetUnixSeconds(std::int64_t s) { ns_ = s * 1'000'000'000LL; }

 private:
  std::atomic<std::int64_t> ns_;
};

}  // namespace orvexa
