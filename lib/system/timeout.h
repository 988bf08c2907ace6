// Runs a read on a thread of its own and waits for it a limited time.
#pragma once

#include <chrono>
#include <functional>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace orvexa::system {

// How long an inventory query may take.
inline constexpr Duration kQueryTimeout = std::chrono::seconds(10);

// The cause of every query that ran out of time.
inline const Error ErrQueryTimeout = Error::Named("query timed out");

// Runs `read` on a new thread and returns its result when it arrives within
// `timeout`; otherwise a time-out error naming `what`. A late result is
// dropped: the thread hands it to a slot with room for one and ends, so it
// never blocks, and it is never stopped. `read` must own what it uses.
template <typename T>
Result<T> RunWithTimeout(std::string_view what, Duration timeout, std::function<Result<T>()> read) {
  auto slot = std::make_shared<Channel<Result<T>>>(1);
  try {
    std::thread([slot, what = std::string(what), read = std::move(read)]() mutable {
      Result<T> result = Fail("no result");
      try {
        result = read();
      } catch (const std::exception& e) {
        result = Failf("{}: {}", what, e.what());
      }
      slot->TrySend(std::move(result));
    }).detach();
  } catch (const std::system_error& e) {
    return Failf("{}: cannot start the query thread ({})", what, e.what());
  }
  ChanStatus status = ChanStatus::kOk;
  auto result = slot->Receive(nullptr, timeout, &status);
  if (!result) {
    auto secs = std::chrono::duration<double>(timeout).count();
    return Fail(Errorf("{} timed out after {}s", what, secs).WithCause(ErrQueryTimeout));
  }
  return std::move(*result);
}

}  // namespace orvexa::system
