#include "lib/ipc/wire/channel.h"

#include <algorithm>
#include <cstdint>

namespace orvexa::ipc {

namespace {

std::int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

StringIpc::StringIpc(PipeConn& m, std::string_view spliter, std::size_t max_buffer,
                     WriteFailureReport report)
    : m_(m), t_(spliter), max_buffer_(max_buffer), report_(report) {}

std::optional<StringIpc::TimePoint> StringIpc::FrameDue() const {
  std::optional<TimePoint> due = exchange_deadline_;
  if (frame_timeout_) {
    const TimePoint frame_due = std::chrono::steady_clock::now() + *frame_timeout_;
    due = due ? std::min(*due, frame_due) : frame_due;
  }
  return due;
}

Error StringIpc::TimedOut(const Error& cause, TimePoint due) const {
  if (exchange_deadline_ && due == *exchange_deadline_) {
    return Wrap(cause, "the exchange did not finish in time");
  }
  return WrapF(cause, "no whole frame within {} ms ({})", Millis(frame_timeout_.value_or(Duration{})),
               cause.Text());
}

Result<std::optional<std::string>> StringIpc::Read() {
  if (timed_out_) return Fail(*timed_out_);
  const std::optional<TimePoint> due = FrameDue();
  while (true) {
    if (std::size_t at = buf_.find(t_); at != std::string::npos) {
      std::string frame = buf_.substr(0, at);
      buf_.erase(0, at + t_.size());
      return std::optional<std::string>(std::move(frame));
    }
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string frame = std::move(buf_);
      buf_.clear();
      return std::optional<std::string>(std::move(frame));
    }
    if (buf_.size() >= max_buffer_) return Fail("token too long");
    char chunk[4096];
    std::size_t want = std::min(sizeof(chunk), max_buffer_ - buf_.size());
    if (due) m_.SetReadDeadline(*due);
    auto n = m_.Read(chunk, want);
    if (!n && due && Is(n.error(), ErrTimedOut)) {
      timed_out_ = TimedOut(n.error(), *due);
      return Fail(*timed_out_);
    }
    if (!n) return Fail(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

Result<void> StringIpc::Write(std::string_view data) {
  std::string frame;
  frame.reserve(data.size() + t_.size());
  frame.append(data);
  frame.append(t_);
  auto r = m_.Write(frame);
  if (!r && report_ != nullptr) report_(r.error());
  return r;
}

Result<std::optional<std::string>> ChannelPipe::Read() {
  auto frame = c_.Read();
  if (!frame || !frame->has_value()) return frame;
  std::string data = std::move(**frame);
  for (auto& layer : d_) {
    auto out = layer->Read(data);
    if (!out) return Fail(out.error());
    data = std::move(*out);
  }
  return std::optional<std::string>(std::move(data));
}

Result<void> ChannelPipe::Write(std::string_view data) {
  // The plaintext is not copied: only sealed forms are kept here.
  std::string out;
  std::string_view next_in = data;
  for (auto it = d_.rbegin(); it != d_.rend(); ++it) {
    auto next = (*it)->Write(next_in);
    if (!next) return Fail(next.error());
    // The old text in out can be replaced only now, because next_in pointed into it while the
    // layer ran.
    out = std::move(*next);
    next_in = out;
  }
  return c_.Write(next_in);
}

}  // namespace orvexa::ipc
