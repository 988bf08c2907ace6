// Frames on the sign-in socket and the layers stacked on them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ipc/wire/pipe.h"
#include "lib/base/error.h"

namespace orvexa::ipc {

// Every frame ends with this 13-byte delimiter, in both directions.
inline constexpr std::string_view kDelimiter = "^^2552*1814^^";
// A frame's content and its delimiter together fit in this many bytes.
inline constexpr std::size_t kMaxFrameBuffer = 65536;

// Carries frames. Read gives the next frame's content, or nullopt at the end
// of the stream.
class IChannel {
 public:
  virtual ~IChannel() = default;
  virtual Result<std::optional<std::string>> Read() = 0;
  virtual Result<void> Write(std::string_view data) = 0;
};

// One transform layer: Read for the incoming direction, Write outgoing.
class IPipe {
 public:
  virtual ~IPipe() = default;
  virtual Result<std::string> Read(std::string_view data) = 0;
  virtual Result<std::string> Write(std::string_view data) = 0;
};

// Told of a write that failed, before the failure is returned (the agent
// logs it; a client may leave it empty).
using WriteFailureReport = void (*)(const Error& err);

// The frame reader and writer on a connection.
//
// Without a frame time-out (a client), reads wait as the connection's own
// read deadline allows. With one (the agent), each frame must be complete
// within that time of Read starting to wait for it, and within the exchange
// deadline while one is set; once a read ran out of time the reader is
// spent: every later Read fails with that error, as the bytes of a frame cut
// short cannot be told from the next.
class StringIpc final : public IChannel {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  StringIpc(PipeConn& m, std::string_view spliter = kDelimiter,
            std::size_t max_buffer = kMaxFrameBuffer, WriteFailureReport report = nullptr);
  Result<std::optional<std::string>> Read() override;
  Result<void> Write(std::string_view data) override;

  // Bounds the wait for each later frame.
  void SetFrameTimeout(Duration timeout) { frame_timeout_ = timeout; }
  // Bounds every later wait, with the frame time-out, until it is cleared
  // (nullopt): one whole exchange of several frames.
  void SetExchangeDeadline(std::optional<TimePoint> deadline) { exchange_deadline_ = deadline; }

 private:
  // When the frame Read starts to wait for is due; nothing without bounds.
  std::optional<TimePoint> FrameDue() const;
  // The failure of a wait that ran out of time, by the bound that ended it.
  Error TimedOut(const Error& cause, TimePoint due) const;

  PipeConn& m_;
  const std::string t_;
  const std::size_t max_buffer_;
  const WriteFailureReport report_;
  std::string buf_;  // unread bytes
  bool eof_ = false;
  std::optional<Duration> frame_timeout_;
  std::optional<TimePoint> exchange_deadline_;
  std::optional<Error> timed_out_;  // the reader is spent
};

// A channel on top of another, passing frames through its layers.
class ChannelPipe final : public IChannel {
 public:
  explicit ChannelPipe(IChannel& c) : c_(c) {}
  // Appends a layer as the newest.
  void AddPipe(std::unique_ptr<IPipe> layer) { d_.push_back(std::move(layer)); }
  std::size_t Layers() const { return d_.size(); }
  // Incoming frames pass the layers oldest first.
  Result<std::optional<std::string>> Read() override;
  // Outgoing frames pass the layers newest first.
  Result<void> Write(std::string_view data) override;

 private:
  IChannel& c_;
  std::vector<std::unique_ptr<IPipe>> d_;
};

}  // namespace orvexa::ipc
