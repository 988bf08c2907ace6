// Cancellation, wait groups and channels shared by every thread of the agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace orvexa {

using Duration = std::chrono::steady_clock::duration;

// A cancellable context. Copies share one state; a derived context is
// cancelled with its parent, and cancelling it leaves the parent alone.
// Cancellation is final.
class Context {
 public:
  // A fresh root context that nothing cancels but its own Cancel.
  static Context Background();

  // A child: cancelled when this context is cancelled or by its own Cancel.
  Context WithCancel() const;
  // A child that cancels itself once `timeout` has passed.
  Context WithTimeout(Duration timeout) const;

  void Cancel() const;
  bool Done() const;
  std::stop_token Token() const;

  // Waits up to `d` for the cancellation; true when cancelled.
  bool WaitFor(Duration d) const;
  // Waits for the cancellation.
  void Wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Counts running work; Wait returns when the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // True when the count reached zero within `d`.
  bool WaitFor(Duration d);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

enum class ChanStatus { kOk, kTimeout, kCancelled, kClosed };

// A FIFO channel between threads. With capacity 0 it is a hand-over: a
// sender waits until a receiver has taken its value. With capacity n a sender
// waits only while n values are queued. Every wait may be bounded by a
// time-out (negative: none) and ended by a context's cancellation.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ChanStatus Send(T value, const Context* ctx = nullptr, Duration timeout = Duration(-1)) {
    std::unique_lock lock(m_);
    std::stop_token token = ctx != nullptr ? ctx->Token() : std::stop_token();
    const auto deadline = Deadline(timeout);
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    auto has_room = [&] { return closed_ || items_.size() < room; };
    if (!WaitUntil(lock, token, deadline, has_room)) {
      return token.stop_requested() ? ChanStatus::kCancelled : ChanStatus::kTimeout;
    }
    if (closed_) return ChanStatus::kClosed;
    const std::uint64_t ticket = ++sent_;
    items_.push_back(Item{ticket, std::move(value)});
    cv_.notify_all();
    if (capacity_ != 0) return ChanStatus::kOk;
    // Hand-over: wait until a receiver took this value.
    auto taken = [&] { return taken_ >= ticket || closed_; };
    if (WaitUntil(lock, token, deadline, taken) && taken_ >= ticket) {
      return ChanStatus::kOk;
    }
    if (taken_ >= ticket) return ChanStatus::kOk;
    // Withdraw the value that nobody took.
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->ticket == ticket) {
        items_.erase(it);
        break;
      }
    }
    cv_.notify_all();
    if (closed_) return ChanStatus::kClosed;
    return token.stop_requested() ? ChanStatus::kCancelled : ChanStatus::kTimeout;
  }

  // Sends without waiting: kTimeout when there is no room (for a hand-over:
  // always, as nobody can take the value at once).
  ChanStatus TrySend(T value) { return Send(std::move(value), nullptr, Duration::zero()); }

  // Receives the oldest value. On failure `status` (when given) tells why.
  std::optional<T> Receive(const Context* ctx = nullptr, Duration timeout = Duration(-1),
                           ChanStatus* status = nullptr) {
    std::unique_lock lock(m_);
    std::stop_token token = ctx != nullptr ? ctx->Token() : std::stop_token();
    const auto deadline = Deadline(timeout);
    auto ready = [&] { return closed_ || !items_.empty(); };
    ChanStatus st = ChanStatus::kOk;
    std::optional<T> out;
    if (!WaitUntil(lock, token, deadline, ready)) {
      st = token.stop_requested() ? ChanStatus::kCancelled : ChanStatus::kTimeout;
    } else if (!items_.empty()) {
      Item item = std::move(items_.front());
      items_.pop_front();
      taken_ = item.ticket;
      out = std::move(item.value);
      cv_.notify_all();
    } else {
      st = ChanStatus::kClosed;
    }
    if (status != nullptr) *status = st;
    return out;
  }

  // Ends the channel: waiting senders and receivers return kClosed; values
  // still queued can be received.
  void Close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

  std::size_t Size() {
    std::lock_guard lock(m_);
    return items_.size();
  }

 private:
  struct Item {
    std::uint64_t ticket;
    T value;
  };
  using Clock = std::chrono::steady_clock;

  static std::optional<Clock::time_point> Deadline(Duration timeout) {
    if (timeout < Duration::zero()) return std::nullopt;
    return Clock::now() + timeout;
  }

  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, const std::stop_token& token,
                 const std::optional<Clock::time_point>& deadline, Pred pred) {
    if (deadline) return cv_.wait_until(lock, token, *deadline, pred);
    return cv_.wait(lock, token, pred);
  }

  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<Item> items_;
  std::size_t capacity_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace orvexa
