/*
 * Implements cancellable contexts on top of std::stop_source, plus the wait group. Each context
 * owns a shared State; a stop callback registered on the parent's token carries cancellation down
 * to the child, and nothing carries it back up. Waits sleep on a condition variable that the stop
 * token wakes.
 */
#include "lib/base/context.h"

#include <thread>

namespace orvexa {

// Members are destroyed in reverse order, so the timer thread is stopped and joined before the
// link and the source go away.
struct Context::State {
  std::stop_source source;
  // Links this context to its parent's cancellation.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  // Cancels a context made WithTimeout once its time is up.
  std::jthread timer;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  std::stop_source child_source = child->source;
  // If the parent is already cancelled, the callback runs inside emplace, so the child starts out
  // cancelled. It captures the stop source, not the State, which would otherwise own itself
  // through its callback.
  child->parent_link.emplace(s_->source.get_token(),
                             std::function<void()>([child_source]() mutable {
                               child_source.request_stop();
                             }));
  return Context(child);
}

Context Context::WithTimeout(Duration timeout) const {
  Context child = WithCancel();
  std::stop_source target = child.s_->source;
  std::stop_token done = child.s_->source.get_token();
  child.s_->timer = std::jthread([target, done, timeout](std::stop_token own) mutable {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    std::stop_callback wake(done, [&] { cv.notify_all(); });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool stopped = cv.wait_until(lock, own, deadline, [&] { return done.stop_requested(); });
    // When the last copy is dropped, the jthread destructor requests a stop on `own`; that ends
    // the wait early and must not count as a time-out.
    if (!stopped && !own.stop_requested()) target.request_stop();
  });
  return child;
}

void Context::Cancel() const { s_->source.request_stop(); }

bool Context::Done() const { return s_->source.stop_requested(); }

std::stop_token Context::Token() const { return s_->source.get_token(); }

bool Context::WaitFor(Duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  std::stop_token token = Token();
  // The predicate is constantly false, so wait_for returns false even on cancellation; the token
  // tells the two endings apart.
  return cv.wait_for(lock, token, d, [] { return false; }) || token.stop_requested();
}

void Context::Wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, Token(), [] { return false; });
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(m_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(Duration d) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, d, [this] { return count_ <= 0; });
}

}  // namespace orvexa
