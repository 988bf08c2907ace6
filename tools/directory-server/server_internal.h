// Shared by the translation units of the directory server only: the
// server's inner state and the helpers its parts share.
//
//   server.cpp     start, stop, the state file and the information file
//   admission.cpp  which upgrade requests become connections
//   sessions.cpp   the connected agents: reading, answering, pushing
//   commands.cpp   the control commands
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/logger/logger.h"
#include "tools/tls_server/pki.h"
#include "tools/tls_server/test_server.h"
#include "tools/directory-server/control.h"
#include "tools/directory-server/server.h"
#include "tools/directory-server/state.h"

namespace orvexa::directory {

using json = nlohmann::json;
using websocket::testing::HandshakeRequest;
using websocket::testing::ServerSession;
using websocket::testing::TestCA;
using websocket::testing::TestServer;

// The server's component logger, made while the process initializes like
// every package's.
inline logger::CLogger& log = logger::New("tool_directory_server");

// Milliseconds since the epoch.
std::int64_t NowMs();

// What the caller of a connection says of itself in its client information
// header.
struct ClientInfo {
  std::string tenant;
  std::string role;
  std::string uuid;
};
Result<ClientInfo> DecodeClientInfo(const HandshakeRequest& r);

// One message an agent sent.
struct Received {
  std::int64_t seq = 0;
  std::int64_t time_ms = 0;
  std::string device;
  int session = 0;
  std::string channel;
  std::string data;  // the raw JSON text of "data" (or the whole text when not an envelope)
  bool envelope = true;
};

// Thread rules: `mu` guards the state, the received messages, the mutes and
// the sessions and is never held while sending; `mutate_mu` orders the
// state changes. Each session's reading thread is joined by the acceptor
// once it is done, or by Stop.
struct DirectoryServer::Impl {
  ServerOptions opts;
  std::string state_path;
  std::string ca_path;
  std::string info_path;
  std::string token;
  std::unique_ptr<directory::StateFile> file;

  std::mutex mutate_mu;  // one state change at a time, in file order

  struct Session {
    int id = 0;
    std::string device;
    std::int64_t since_ms = 0;
    std::shared_ptr<ServerSession> ws;
    std::thread thread;
    std::atomic<bool> done{false};

    // Whether the connection is still up: its socket may have closed a
    // moment before its reading thread notices and marks it done.
    bool Open() const { return !done && !ws->WaitClosed(std::chrono::milliseconds(0)); }
  };

  std::mutex mu;  // guards everything below; never held while sending
  std::condition_variable cv;
  State state;
  std::string stamp;
  bool stopping = false;
  std::deque<Received> messages;
  std::int64_t next_seq = 1;
  std::set<std::string> muted;
  std::vector<std::shared_ptr<Session>> sessions;
  int next_session = 1;
  // The most connections that were open at one moment, counted when one is
  // accepted: a connection counts from its acceptance until its socket
  // closed, not until its reading thread noticed.
  int peak_sessions = 0;

  std::unique_ptr<TestCA> ca;
  std::unique_ptr<TestServer> ws;
  std::unique_ptr<ControlServer> control;
  std::thread acceptor;
  std::atomic<bool> accepting{true};
  bool stopped = false;

  // --- State ---

  Result<State> Create() const;

  // Reloads the state when the file changed (under `mu`).
  Result<void> RefreshLocked();

  Result<State> Mutate(const directory::StateFile::Change& change);

  // --- Connections ---

  // The answer to an upgrade request: 101 for an enrolled device whose
  // signature is good.
  int Admit(const HandshakeRequest& r);

  int Refuse(int status, const std::string& why);

  void AcceptLoop();

  void ReapSessions();

  // How many connections are open now (under `mu`).
  int OpenSessionsLocked();

  bool Stopping();

  void ReadLoop(Session& s);

  void Record(Received r);

  void Handle(Session& s, const std::string& text);

  void Send(Session& s, std::string_view channel, const Result<std::string>& text);

  void AnswerMetaKey(Session& s);

  void AnswerStatus(Session& s);

  void AnswerUser(Session& s, const std::string& data);

  // Sends `text` to every connected session (of `device` when given), as a
  // text message or a binary one.
  int SendTo(const std::string& device, const std::string& text, bool binary = false);

  int PushUserChanged(const UserRecord& u, const std::string& event);

  // --- Commands ---

  json Execute(const json& c);

  static json Error(const std::string& text);

  json Info();

  json AddUser(const json& c);

  // Users prefix0001, prefix0002, ... ("count" of them from "first"), all
  // with one password, in one write of the state.
  json AddUsers(const json& c);

  json UpdateUser(const json& c, const std::string& event,
                  const std::function<void(UserRecord&)>& preset);

  json DeleteUser(const json& c);

  json SetDeviceStatus(const json& c);

  json Push(const json& c);

  // Waits until `enough()` holds, the time is up or the server stops
  // (under `l`). True when `enough()` holds.
  bool WaitUntil(std::unique_lock<std::mutex>& l, std::int64_t wait_ms,
                 const std::function<bool()>& enough);

  struct Filter {
    std::string channel;
    std::string device;
    std::int64_t since = 0;
    std::string contains;
    bool Match(const Received& r) const {
      return r.seq > since && (channel.empty() || r.channel == channel) &&
             (device.empty() || r.device == device) &&
             (contains.empty() || r.data.find(contains) != std::string::npos);
    }
  };

  Filter ReadFilter(const json& c);

  json Messages(const json& c);

  json Activities(const json& c);

  json Drop(const json& c);

  json Mute(const json& c);

  // --- Files ---

  Result<void> WriteInfo();
};

}  // namespace orvexa::directory
