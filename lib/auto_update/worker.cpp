#include "lib/auto_update/worker.h"

#include <utility>

#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/log.h"

namespace orvexa::auto_update {

namespace {

Result<void> UpdateWithDefaults(const protocol::DeviceUpgrade& message, const Context& ctx) {
  return Update(message, ctx, DefaultOptions());
}

}  // namespace

Worker::Worker(const Context& stop, UpgradeFn upgrade)
    : ctx_(stop.WithCancel()),
      upgrade_(upgrade ? std::move(upgrade) : UpgradeFn(UpdateWithDefaults)),
      thread_([this] { Run(); }) {}

Worker::~Worker() {
  ctx_.Cancel();
  thread_.join();
}

void Worker::Announce(const protocol::DeviceUpgrade& message) {
  std::lock_guard lock(mu_);
  if (ctx_.Done()) {
    log.Info("deviceUpgrade to build '{}' dropped: the service stops", message.BuildNumber);
    return;
  }
  if (running_ && *running_ == message.Checksum) {
    log.Info("deviceUpgrade to build '{}' is the running one, dropped", message.BuildNumber);
    return;
  }
  if (done_ && *done_ == message.Checksum) {
    log.Info("deviceUpgrade to build '{}' was carried out already, dropped", message.BuildNumber);
    return;
  }
  if (running_) {
    log.Info("deviceUpgrade to build '{}' waits for the running one", message.BuildNumber);
  }
  if (waiting_) log.Info("deviceUpgrade to build '{}' no longer waits", waiting_->BuildNumber);
  waiting_ = message;
  cv_.notify_all();
}

bool Worker::WaitIdle(Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return !waiting_ && !running_; });
}

void Worker::Run() {
  std::stop_token stop = ctx_.Token();
  std::unique_lock lock(mu_);
  // A stop ends the loop even with an announcement waiting.
  while (cv_.wait(lock, stop, [&] { return waiting_.has_value(); }) && !stop.stop_requested()) {
    protocol::DeviceUpgrade message = std::move(*waiting_);
    waiting_.reset();
    running_ = message.Checksum;
    lock.unlock();
    Result<void> r = upgrade_(message, ctx_);
    if (!r) log.Error("Failed to update, {}", r.error());
    lock.lock();
    // The installer of a package it started replaces this agent: the same
    // package again would start a second one.
    if (r) done_ = message.Checksum;
    running_.reset();
    cv_.notify_all();
  }
  if (waiting_) {
    log.Info("deviceUpgrade to build '{}' dropped: the service stops", waiting_->BuildNumber);
    waiting_.reset();
  }
  cv_.notify_all();
}

}  // namespace orvexa::auto_update
