#include "lib/handler/rename_worker.h"

#include <utility>

#include "lib/handler/log.h"
#include "lib/handler/user_steps.h"

namespace orvexa::handler {

RenameWorker::RenameWorker(Deps deps) : deps_(std::move(deps)), ctx_(deps_.stop.WithCancel()) {}

RenameWorker::~RenameWorker() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  ctx_.Cancel();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RenameWorker::Add(RenameJob job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  cv_.notify_all();
}

bool RenameWorker::Holds(const std::string& user_id) {
  std::lock_guard lock(mu_);
  if (current_ == user_id && busy_) return true;
  for (const RenameJob& job : jobs_) {
    if (job.rename.UserID == user_id) return true;
  }
  return false;
}

void RenameWorker::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_ || (jobs_.empty() && !busy_); });
}

void RenameWorker::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return done_ || !jobs_.empty(); });
    if (done_) return;
    RenameJob job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    current_ = job.rename.UserID;
    lock.unlock();
    Do(job);
    lock.lock();
    busy_ = false;
    current_.clear();
    cv_.notify_all();
  }
}

void RenameWorker::Do(const RenameJob& job) {
  const db::PendingRename& rename = job.rename;
  if (Result<void> r = deps_.accounts.WaitForNoProcesses(rename.OldName, deps_.rename_wait, &ctx_); !r) {
    log.Warning("The rename of '{}' to '{}' waits for the next synchronization ({})", rename.OldName,
                rename.NewName, r.error());
    return;
  }
  // The pending rename may have changed while the job waited.
  Result<std::optional<db::PendingRename>> now = deps_.verifiers.PendingRenameOf(rename.UserID);
  if (!now || !*now || **now != rename) return;
  const user::managed::PublishAtEnd publish(deps_.managed);
  if (!detail::RenameNow(rename, deps_, deps_.activities)) return;
  // The record as the directory's latest answer left it.
  Result<UserCtx> record = deps_.verifiers.GetByUserID(rename.UserID);
  if (!record) {
    log.Error("Update account (GetByUsername) failed {}, {}", rename.NewName, record.error());
    return;
  }
  detail::ApplyAccountSettings(*record, record->Username, deps_, deps_.activities);
}

}  // namespace orvexa::handler
