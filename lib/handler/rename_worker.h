// The renames that wait for the processes of a signed-out user to end: one
// at a time, on a thread of the worker's own, so that the message thread
// goes on with other messages meanwhile.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "lib/base/context.h"
#include "lib/db/verifier_db.h"
#include "lib/handler/user.h"

namespace orvexa::handler {

// The account gets the user's stored record once it has its new name.
struct RenameJob {
  db::PendingRename rename;
};

class RenameWorker {
 public:
  explicit RenameWorker(Deps deps);
  // Ends a wait at once; a rename that did not happen stays pending.
  ~RenameWorker();
  RenameWorker(const RenameWorker&) = delete;
  RenameWorker& operator=(const RenameWorker&) = delete;

  // Queues a rename; the thread starts with the first one.
  void Add(RenameJob job);
  // Whether a rename of the user is queued or under way.
  bool Holds(const std::string& user_id);
  // Returns once every job added so far is done.
  void WaitIdle();

 private:
  void Run();
  void Do(const RenameJob& job);

  Deps deps_;
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RenameJob> jobs_;  // guarded by mu_
  std::string current_;         // guarded by mu_: the user id under way (empty: none)
  bool busy_ = false;           // guarded by mu_
  bool done_ = false;           // guarded by mu_
  std::thread thread_;          // started by the first Add
};

}  // namespace orvexa::handler
