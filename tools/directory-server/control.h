// The directory server's control interface: JSON commands over a tiny HTTP
// API on the loopback address, and its client.
//
//   POST /control HTTP/1.1
//   Authorization: Bearer <token>
//   Content-Type: application/json
//
//   {"cmd": "add-user", "username": "alice", "password": "...", ...}
//
// The answer is a JSON object with "ok" (true, 200) or "ok" false and an
// "error" text (400; 401 for a missing or wrong token).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace orvexa::directory {

inline constexpr const char* kControlPath = "/control";

class ControlServer {
 public:
  using Handler = std::function<nlohmann::json(const nlohmann::json& command)>;

  // Listens on 127.0.0.1:`port` (0: a port chosen by the system). Every
  // request runs on a thread of its own.
  static Result<std::unique_ptr<ControlServer>> Start(int port, std::string token,
                                                      Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  int Port() const;
  // Stops listening, cuts open requests and waits for their threads.
  void Stop();

 private:
  ControlServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where a running server takes commands.
struct ControlEndpoint {
  int port = 0;
  std::string token;
};

// Reads "control_port" and "token" of a server's information file.
Result<ControlEndpoint> ReadControlEndpoint(const std::string& info_path);

// Sends one command and returns the answer object (also when "ok" is false).
// Fails when the server cannot be reached or does not answer in time.
Result<nlohmann::json> CallControl(const ControlEndpoint& endpoint, const nlohmann::json& command,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace orvexa::directory
