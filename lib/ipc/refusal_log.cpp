#include "lib/ipc/refusal_log.h"

#include "lib/ipc/log.h"

namespace orvexa::ipc {

void RefusalLog::Refused(std::string_view reason) {
  ++untold_;
  last_reason_ = reason;
  if (Due()) Write();
}

void RefusalLog::Flush() {
  if (untold_ > 0 && Due()) Write();
}

bool RefusalLog::Due() const { return !last_line_ || clock_.Monotonic() - *last_line_ >= interval_; }

void RefusalLog::Write() {
  log.Warning("Turned away {} connection(s) to the sign-in socket (last: {})", untold_, last_reason_);
  untold_ = 0;
  last_line_ = clock_.Monotonic();
}

}  // namespace orvexa::ipc
