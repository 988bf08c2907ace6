// The development directory server: the peer of the agent's websocket on
// this machine. It serves "wss://127.0.0.1:<port>/ws/v1/websocket" with a
// certificate of its own CA, admits only enrolled devices whose handshake
// carries a valid signature, answers the agent's requests from the tenant
// state file, records everything the agent sends, pushes any server-to-agent
// message on demand and serves the packages it offers for the self-update
// at "https://127.0.0.1:<port>/packages/<name>". People and tests drive it
// through the control interface (control.h); `Execute` runs the same
// commands in process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace orvexa::directory {

// Files in the server's folder. The CA, the server certificate, their keys
// and the ports are made once and kept: the enrolled agents trust that CA
// and dial those ports.
inline constexpr const char* kStateFileName = "state.json";
inline constexpr const char* kCaFileName = "ca.pem";
inline constexpr const char* kCaKeyFileName = "ca-key.pem";
inline constexpr const char* kCertFileName = "server-cert.pem";
inline constexpr const char* kKeyFileName = "server-key.pem";
inline constexpr const char* kPortsFileName = "ports.json";
inline constexpr const char* kPackagesDirName = "packages";
inline constexpr const char* kInfoFileName = "server.json";

// Where the websocket port serves the files of `dir`/packages.
inline constexpr const char* kPackagesPath = "/packages/";

struct ServerOptions {
  // The server's folder (made with mode 0700 when missing): the state file,
  // the CA and the server certificate with their keys, the ports, the
  // packages offered and the information file.
  std::string dir;
  // The tenant state file; empty: `dir`/state.json.
  std::string state_path;
  // The tenant of a state file made new.
  std::string tenant = "orvexa-dev";
  // The websocket and control ports on 127.0.0.1. 0: the one remembered in
  // `dir`/ports.json, else one chosen by the system. The ports taken are
  // remembered there for the next start; a remembered port that is taken
  // by another program fails the start.
  int port = 0;
  int control_port = 0;
  // The server certificate (chain) and key, PEM, used as they are. Empty:
  // `dir`/server-cert.pem and server-key.pem, issued for "localhost" and
  // 127.0.0.1 by the CA of `dir`/ca.pem and ca-key.pem, each made when
  // missing (a certificate also when it has expired).
  std::string cert_pem;
  std::string key_pem;
  // How long a CA and a server certificate made here are valid.
  std::chrono::hours ca_validity{24 * 3650};
  std::chrono::hours cert_validity{24 * 825};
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
  // The folder of the packages served at https://<domain>/packages/<name>.
  std::string PackagesDir() const;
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
