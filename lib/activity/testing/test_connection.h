// Test support: an in-process server connection that records what the
// agent writes, and a conversation running over it on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/protocol/messages.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/conversation.h"

namespace orvexa::testing {

// Reads block until the connection is closed or a message is pushed; every
// written text message is kept. Writes can be made to hang until released
// or until the connection is closed (which fails them).
class RecordingConnection final : public websocket::ConnectionInterface {
 public:
  Result<websocket::ReadResult> ReadMessage() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !incoming_.empty(); });
    if (!incoming_.empty()) {
      websocket::ReadResult r{websocket::TextMessage, incoming_.front()};
      incoming_.erase(incoming_.begin());
      return r;
    }
    return Fail(websocket::ErrConnectionClosed);
  }

  Result<void> WriteMessage(int type, std::string_view data) override {
    std::unique_lock l(mu_);
    if (closed_) return Fail(websocket::ErrConnectionClosed);
    if (block_writes_) {
      ++hanging_;
      cv_.notify_all();
      cv_.wait(l, [&] { return closed_ || !block_writes_; });
      --hanging_;
      if (closed_) return Fail(websocket::ErrConnectionClosed);
    }
    written_.emplace_back(data);
    times_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
    return Ok();
  }

  // While set, writes hang (and are not recorded) until it is cleared.
  void BlockWrites(bool block) {
    std::lock_guard l(mu_);
    block_writes_ = block;
    cv_.notify_all();
  }
  // True once a write hangs.
  bool WaitHangingWrite(std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return hanging_ > 0; });
  }

  Result<void> Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    ++closes_;
    cv_.notify_all();
    return Ok();
  }

  // Hands a message from the "server" to the reader.
  void Push(std::string text) {
    std::lock_guard l(mu_);
    incoming_.push_back(std::move(text));
    cv_.notify_all();
  }

  std::vector<std::string> Written() {
    std::lock_guard l(mu_);
    return written_;
  }

  // When each message was written.
  std::vector<std::chrono::steady_clock::time_point> WrittenTimes() {
    std::lock_guard l(mu_);
    return times_;
  }

  // The written envelopes, parsed.
  std::vector<protocol::Message> Messages() {
    std::vector<protocol::Message> out;
    for (const std::string& w : Written()) {
      if (auto m = protocol::Unmarshal<protocol::Message>(w)) out.push_back(*m);
    }
    return out;
  }

  // True once at least `n` messages were written.
  bool WaitWritten(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return written_.size() >= n; });
  }

  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  int Closes() {
    std::lock_guard l(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> incoming_;
  std::vector<std::string> written_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  bool closed_ = false;
  int closes_ = 0;
  bool block_writes_ = false;
  int hanging_ = 0;
};

// A conversation running over a RecordingConnection until Stop (or until a
// handler closes the connection).
class RunningConversation {
 public:
  explicit RunningConversation(websocket::conversation& conv) : conv_(conv) {
    conn_ = std::make_shared<RecordingConnection>();
    conv_.Reset();
    conv_.SetConn(conn_);
    thread_ = std::thread([this] { conv_.Run(); });
  }
  ~RunningConversation() { Stop(); }
  RunningConversation(const RunningConversation&) = delete;
  RunningConversation& operator=(const RunningConversation&) = delete;

  // Ends the run (the reader fails on the closed connection) and waits for it.
  void Stop() {
    if (!thread_.joinable()) return;
    (void)conn_->Close();  // the reader's failure is what ends the run
    thread_.join();
  }

  RecordingConnection& Conn() { return *conn_; }

 private:
  websocket::conversation& conv_;
  std::shared_ptr<RecordingConnection> conn_;
  std::thread thread_;
};

}  // namespace orvexa::testing
