// Callbacks that tell of a change, so that a thread waiting for it can sleep
// instead of looking again and again. The side that changes calls Notify; a
// side that wants to know adds a callback and holds the Subscription, whose
// end removes the callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace orvexa {

class Listeners {
 public:
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }

    // Removes the callback; once it returns, the callback runs no more.
    void Reset();

   private:
    friend class Listeners;
    Subscription(Listeners* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Listeners* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  Listeners() = default;
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // `fn` is called by every Notify until the subscription ends; the
  // subscription must end before this list does.
  [[nodiscard]] Subscription Add(std::function<void()> fn);

  // Calls every callback on the calling thread, one at a time. A callback
  // should be short (wake a thread, no more) and must neither notify this
  // list nor add or end one of its subscriptions.
  void Notify();

 private:
  void Remove(std::uint64_t id);

  std::mutex m_;
  std::map<std::uint64_t, std::function<void()>> fns_;
  std::uint64_t next_id_ = 0;
};

}  // namespace orvexa
