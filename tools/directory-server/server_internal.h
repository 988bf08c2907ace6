// Shared by the translation units of the directory server only: the
// server's inner state and the helpers its parts share.
//
//   server.cpp     start, stop, the state file and the information file
//   kept_files.cpp what the folder keeps across restarts: ports, CA, certificate
//   admission.cpp  which upgrade requests become connections
//   sessions.cpp   the connected agents: reading, answering, pushing
//   commands.cpp   the control commands
//   packages.cpp   the packages offered for the self-update and their serving
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
using websocket::testing::FileAnswer;
using websocket::testing::HandshakeRequest;
using websocket::testing::ServerSession;
using websocket::testing::TestCA;
using websocket::testing::TestServer;

// The server's component logger, made while the process initializes like
// every package's.
inline logger::CLogger& log = logger::New("tool_directory_server");

// Milliseconds since the epoch.
std::int64_t NowMs();

// --- What the folder keeps across restarts (kept_files.cpp) ---

// The ports of the last start; 0 for one not known.
struct KeptPorts {
  int port = 0;
  int control_port = 0;
  bool operator==(const KeptPorts&) const = default;
};
// The ports file's content; zeros when there is none. Fails for a file that
// does not read as one.
Result<KeptPorts> ReadPorts(const std::string& path);
Result<void> WritePorts(const std::string& path, const KeptPorts& ports);

// What the websocket port serves with.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::string ca_path;  // the CA certificate to trust; empty when not known
};
// The server certificate and key of the folder, with the CA that issued
// them: read, or made when missing (see ServerOptions).
Result<TlsIdentity> KeptTlsIdentity(const ServerOptions& opts);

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
  std::string packages_dir;
  std::string token;
  std::unique_ptr<directory::StateFile> file;

  std::mutex mutate_mu;  // one state change at a time, in file order
  std::mutex offer_mu;   // one package offered at a time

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

  std::unique_ptr<TestServer> ws;
  std::unique_ptr<ControlServer> control;
  std::thread acceptor;
  std::atomic<bool> accepting{true};
  bool stopped = false;
  bool info_written = false;  // the information file is this server's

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

  // The answer to a request for kPackagesPath<name>; nothing for other
  // paths, which go on to the admission.
  std::optional<FileAnswer> ServePackage(const HandshakeRequest& r);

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

  // The current one-time code of a user's key ("unix_time" for another
  // moment): for demonstrations and tests of the development directory.
  json TotpCode(const json& c);

  json SetDeviceStatus(const json& c);

  json Push(const json& c);

  // The enrolled device named by "device", or the only one.
  Result<std::string> OneDevice(const std::string& device);

  // Copies the package into the packages folder and announces it to the
  // device in a "deviceUpgrade" message.
  json OfferUpgrade(const json& c);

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
