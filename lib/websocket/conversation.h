// The conversation: the message pump between the server connection and the
// rest of the agent.
//
// A run has three threads: the reader hands each incoming text message to
// the handler thread (a hand-over: the reader waits until the handler takes
// it), the handler thread parses the envelope, logs it with its secrets
// masked and calls the route table's handler for its channel, and the sender
// thread writes the envelopes queued with BufferResponse (a queue of one).
// The first failure of any of them ends the run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/protocol/messages.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/websocket/connection.h"

namespace orvexa::websocket {

// How long BufferResponse waits for room in the send queue.
inline constexpr Duration kBufferResponseTimeout = std::chrono::seconds(10);
inline const Error ErrorTimeout = Error::Named("websocket timeout");

// The text that stands for a secret in the log.
inline constexpr const char* kMask = "******";
// A message at least this large gives the memory it took back to the system
// once it is handled.
inline constexpr std::size_t kLargeMessage = 1u << 20;

// Handles the data of one channel's messages.
class MessageHandlerInterface {
 public:
  virtual ~MessageHandlerInterface() = default;
  virtual void Handle(const std::string& data) = 0;
};

// A handler of the channel "user" that takes the answer as the conversation
// parsed it for its log line, so that a large answer is parsed once.
class UserAnswerHandler : public MessageHandlerInterface {
 public:
  virtual void HandleUsers(protocol::UserInfos infos) = 0;
};

// A handler made from a function.
class FuncHandler final : public MessageHandlerInterface {
 public:
  explicit FuncHandler(std::function<void(const std::string&)> fn) : fn_(std::move(fn)) {}
  void Handle(const std::string& data) override { fn_(data); }

 private:
  std::function<void(const std::string&)> fn_;
};

// Channel name to handler; looked up by exact, case-sensitive name.
class MessageRoute {
 public:
  // Adds or replaces the handler of `name` (a null handler is not added).
  void AddRoute(std::string name, std::shared_ptr<MessageHandlerInterface> handler);
  void AddRoute(std::string name, std::function<void(const std::string&)> fn);
  // The handler of `name`, or null when none is routed.
  std::shared_ptr<MessageHandlerInterface> Route(std::string_view name) const;
  std::size_t Size() const { return routes_.size(); }

 private:
  std::map<std::string, std::shared_ptr<MessageHandlerInterface>, std::less<>> routes_;
};

MessageRoute NewMessageRoute();

// What became of an envelope handed to BufferResponse.
enum class SendOutcome {
  kWritten,  // written to the connection
  kDropped,  // never will be: not queued, or the run ended, Reset came or
             // the write failed before it was written
};

// Told once what became of an envelope. It runs on the thread that settles
// the envelope: the sender thread, the thread ending the run or calling
// Reset, or the caller of BufferResponse itself. It must be short and must
// not wait for this conversation (no BufferResponse from inside it).
using SendDone = std::function<void(SendOutcome)>;

class conversation {
 public:
  explicit conversation(Duration buffer_response_timeout = kBufferResponseTimeout);
  ~conversation();
  conversation(const conversation&) = delete;
  conversation& operator=(const conversation&) = delete;

  // New queues and a new run context; anything still queued is dropped.
  // Called only while no run is active.
  void Reset();
  void SetConn(std::shared_ptr<ConnectionInterface> conn);
  // Replaces the route table whole; effective for the next message handled.
  void SetRouteMap(MessageRoute route);

  // Runs the reader, handler and sender threads; returns when all three have
  // ended. When one fails, the run's context is cancelled and the connection
  // closed so that a pending read ends too.
  void Run();

  // Queues one message for the server. Success when queued, and also when
  // the run has ended (the envelope is then dropped); ErrorTimeout when the
  // queue stayed full for the time-out; "Fail to dump message: ..." when the
  // data cannot be written as JSON.
  //
  // `done`, when given, is told exactly once, whatever this returns, whether
  // the envelope was written to the connection or dropped. An envelope still
  // queued when the run ends, or when Reset comes, is dropped and told so.
  template <class T>
  Result<void> BufferResponse(std::string_view channel, const T& data, SendDone done = nullptr) {
    Result<std::string> envelope = protocol::MarshalEnvelope(channel, data);
    if (!envelope) {
      if (done) done(SendOutcome::kDropped);
      return Fail(WrapF(envelope.error(), "Fail to dump message: {}", envelope.error()));
    }
    return QueueEnvelope(std::move(*envelope), std::move(done));
  }

  // Takes one envelope from the send queue and writes it. Waits for one up
  // to `wait` (negative: without limit) or until the run is cancelled; with
  // nothing to send it succeeds without writing.
  Result<void> SendResponse(Duration wait = Duration(-1));

  // Closes the current connection (forces a reconnection).
  Result<void> Close();

  // The current run's context: cancelled when the run ends (its connection
  // fails or is closed, also by the service's stop) or is replaced by Reset;
  // already cancelled when no run was armed. A handler that waits on
  // something outside gives up on it.
  Context RunContext() const;

  // The reader's and the handler's step (each thread repeats its step).
  Result<void> readConn();
  Result<void> handleMessage();

  void SetBufferResponseTimeout(Duration d);

 private:
  struct RunState;
  std::shared_ptr<RunState> Current() const;
  Result<void> QueueEnvelope(std::string envelope, SendDone done);
  // Ends the run's send queue and drops what it still holds.
  static void DropQueued(RunState& s);
  Result<void> ReadStep(RunState& s);
  Result<void> HandleStep(RunState& s);
  Result<void> HandleMessage(std::string raw);
  Result<void> SendStep(RunState& s, Duration wait);

  mutable std::mutex state_mu_;  // guards state_, conn_ and the time-out
  std::shared_ptr<RunState> state_;
  std::shared_ptr<ConnectionInterface> conn_;
  Duration buffer_response_timeout_;

  std::mutex lock_;  // guards routeMap_
  std::shared_ptr<const MessageRoute> routeMap_;
};

// The one conversation of the process, made on first use.
conversation& Conversation();

// The log text of an incoming envelope: "[channel] " and the data, with the
// secrets of "user" answers masked and "deviceMetaKey" data left out.
std::string filterOutSensitive(const protocol::Message& message);
// The same for a "user" message whose data was parsed already (null: it
// did not parse).
std::string filterOutSensitive(const protocol::Message& message, const protocol::UserInfos* infos);

}  // namespace orvexa::websocket
