// The development directory server: the peer of the agent's websocket on
// this machine. It serves "wss://127.0.0.1:<port>/ws/v1/websocket" with a
// certificate of its own test CA, admits only enrolled devices whose
// handshake carries a valid signature, answers the agent's requests from the
// tenant state file, records everything the agent sends and pushes any
// server-to-agent message on demand. People and tests drive it through the
// control interface (control.h); `Execute` runs the same commands in
// process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace orvexa::directory {

// Files in the server's folder.
inline constexpr const char* kStateFileName = "state.json";
inline constexpr const char* kCaFileName = "ca.pem";
inline constexpr const char* kInfoFileName = "server.json";

struct ServerOptions {
  // The server's folder (made with mode 0700 when missing): the state file,
  // the CA certificate to trust and the information file.
  std::string dir;
  // The tenant state file; empty: `dir`/state.json.
  std::string state_path;
  // The tenant of a state file made new.
  std::string tenant = "orvexa-dev";
  int port = 0;          // websocket port on 127.0.0.1; 0: chosen by the system
  int control_port = 0;  // control port on 127.0.0.1; 0: chosen by the system
  // The server certificate (chain) and key, PEM. Empty: a test CA of the
  // server's own issues one for "localhost" and 127.0.0.1 and its
  // certificate is written to `dir`/ca.pem.
  std::string cert_pem;
  std::string key_pem;
  // How many received messages are kept (the oldest go first).
  std::size_t max_messages = 20000;
};

class DirectoryServer {
 public:
  static Result<std::unique_ptr<DirectoryServer>> Start(ServerOptions options);
  ~DirectoryServer();
  DirectoryServer(const DirectoryServer&) = delete;
  DirectoryServer& operator=(const DirectoryServer&) = delete;

  // "127.0.0.1:<port>": the agent's `domain`.
  std::string Domain() const;
  int Port() const;
  int ControlPort() const;
  const std::string& Token() const;
  // The CA certificate file to trust (SSL_CERT_FILE); empty when the
  // certificate was given.
  std::string CaFile() const;
  std::string StateFile() const;
  // The information file: domain, ports, token, file paths (mode 0600).
  std::string InfoFile() const;

  // Runs one control command; see the README for the commands.
  nlohmann::json Execute(const nlohmann::json& command);

  // Closes every connection and stops serving. Waits in progress end.
  void Stop();

 private:
  DirectoryServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvexa::directory
