// A sign-in connection fed from memory, for the fuzz targets of the sign-in
// socket: the client's bytes go into a real socket in the chunks given, and
// the agent's frame reader (StringIpc on a PipeConn) reads them from the
// other end. The agent's end never blocks: when the reader wants bytes and
// none are queued, the next chunk is sent, so each read sees the bytes as
// they arrived, split as the chunks split them; after the last chunk the
// client's end is shut and the reader sees the end of the stream. What the
// agent answers is kept in memory, one entry per frame written.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/ipc/wire/channel.h"
#include "lib/ipc/wire/pipe.h"

namespace orvexa::fuzz {

class FedConnection final : public ipc::IChannel {
 public:
  // The next chunk the client sends; nullopt when it has no more.
  using ChunkSource = std::function<std::optional<std::string>()>;

  explicit FedConnection(ChunkSource next, std::size_t max_buffer = ipc::kMaxFrameBuffer)
      : next_(std::move(next)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
    conn_ = std::make_unique<ipc::PipeConn>(fds[0]);
    client_.Reset(fds[1]);
    frames_ = std::make_unique<ipc::StringIpc>(*conn_, ipc::kDelimiter, max_buffer);
  }

  // The agent's reader: the next frame, feeding the socket while it would
  // wait.
  Result<std::optional<std::string>> Read() override {
    while (true) {
      auto frame = frames_->Read();
      if (frame || !Is(frame.error(), ErrnoError(EAGAIN)) || !Feed()) {
        if (frame && frame->has_value()) read_.push_back(**frame);
        return frame;
      }
    }
  }

  // The agent's answers are kept, not sent.
  Result<void> Write(std::string_view data) override {
    written_.emplace_back(data);
    return Ok();
  }

  // Every frame the agent read, and every frame it wrote, in order.
  const std::vector<std::string>& FramesRead() const { return read_; }
  const std::vector<std::string>& FramesWritten() const { return written_; }

 private:
  // Sends what the client has next; false when it has sent everything and
  // its end is shut.
  bool Feed() {
    while (pending_.empty()) {
      std::optional<std::string> chunk;
      if (next_) chunk = next_();
      if (!chunk) {
        if (shut_) return false;
        ::shutdown(client_.Get(), SHUT_WR);
        shut_ = true;
        return true;
      }
      pending_ = std::move(*chunk);
    }
    ssize_t n = ::send(client_.Get(), pending_.data(), pending_.size(), MSG_NOSIGNAL);
    if (n <= 0) std::abort();  // the agent's end is empty: there is room
    pending_.erase(0, static_cast<std::size_t>(n));
    return true;
  }

  ChunkSource next_;
  std::unique_ptr<ipc::PipeConn> conn_;
  UniqueFd client_;
  std::unique_ptr<ipc::StringIpc> frames_;
  std::string pending_;
  bool shut_ = false;
  std::vector<std::string> read_;
  std::vector<std::string> written_;
};

// Chunks taken in order from a list.
inline FedConnection::ChunkSource ChunksOf(std::vector<std::string> chunks) {
  auto queue = std::make_shared<std::deque<std::string>>(chunks.begin(), chunks.end());
  return [queue]() -> std::optional<std::string> {
    if (queue->empty()) return std::nullopt;
    std::string next = std::move(queue->front());
    queue->pop_front();
    return next;
  };
}

}  // namespace orvexa::fuzz
