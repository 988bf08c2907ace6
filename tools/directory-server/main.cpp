// orvexa-directory: the development directory server, and its control client.
//
//   orvexa-directory serve --dir DIR [--state FILE] [--tenant T] [--port N]
//                          [--control-port N] [--cert PEM --key PEM]
//   orvexa-directory ctl [--dir DIR | --info FILE] COMMAND [key=text] [key:=json]...
//                        [--password-env VAR] [--print /path/*/field]...
//   orvexa-directory [serve | ctl] --help
//
// "serve" runs until SIGTERM or SIGINT (under systemd it reports READY=1
// once it listens). "ctl" sends one control command to the server whose
// folder (or information file) is given, prints the answer (as JSON, or
// the values that --print selects, one per line) and exits with status 0
// when the answer says "ok", 1 otherwise. --help prints the usage on the
// standard output and exits 0; a usage error prints it on the standard
// error and exits 2.
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "lib/base/text.h"
#include "tools/directory-server/control.h"
#include "tools/directory-server/server.h"

namespace {

using json = nlohmann::json;
using orvexa::directory::CallControl;
using orvexa::directory::DirectoryServer;
using orvexa::directory::ReadControlEndpoint;
using orvexa::directory::ServerOptions;

constexpr const char* kServeUsage =
    "  orvexa-directory serve --dir DIR [--state FILE] [--tenant T] [--port N]\n"
    "                         [--control-port N] [--cert PEM --key PEM]\n";
constexpr const char* kServeHelp =
    "serve options:\n"
    "    --dir DIR           the server's folder (made 0700): state.json, ca.pem,\n"
    "                        ca-key.pem, server-cert.pem, server-key.pem, ports.json,\n"
    "                        packages/, server.json while it runs\n"
    "    --state FILE        the tenant state file (default DIR/state.json)\n"
    "    --tenant T          the tenant of a state file made new (default orvexa-dev)\n"
    "    --port N            the websocket port on 127.0.0.1 (default: the one kept in\n"
    "                        DIR/ports.json, else one the system chooses; kept there)\n"
    "    --control-port N    the control port, likewise\n"
    "    --cert PEM --key PEM  serve with this certificate and key instead of DIR's\n";
constexpr const char* kCtlUsage =
    "  orvexa-directory ctl [--dir DIR | --info FILE] COMMAND [key=text] [key:=json]...\n"
    "                       [--password-env VAR] [--print /path/*/field]...\n";
constexpr const char* kCtlHelp =
    "ctl options:\n"
    "    --dir DIR           the server's folder (default $ORVEXA_DIRECTORY_DIR)\n"
    "    --info FILE         its information file instead (DIR/server.json)\n"
    "    key=text, key:=json a parameter of the command as a text or a JSON value\n"
    "    --password-env VAR  \"password\" from the environment variable VAR\n"
    "    --print PATH        print the values at PATH of the answer, one a line\n"
    "commands: info, add-user, add-users, update-user, disable-user, enable-user,\n"
    "          rename-user, delete-user, totp-code, set-device-status, push,\n"
    "          offer-upgrade, messages, activities, drop, mute (their parameters:\n"
    "          orvexa-directory(1))\n"
    "    totp_key=new (add-user, update-user) gives the user a fresh one-time code\n"
    "    key, totp_key= removes it; --print /otpauth_uri prints the key's URI for\n"
    "    an authenticator app; totp-code user=NAME answers the user's current code\n"
    "    (development only)\n";

enum class Part { kAll, kServe, kCtl };

void PrintUsage(std::FILE* to, Part part) {
  std::fputs("usage:\n", to);
  if (part != Part::kCtl) std::fputs(kServeUsage, to);
  if (part != Part::kServe) std::fputs(kCtlUsage, to);
  if (part == Part::kAll) std::fputs("  orvexa-directory [serve | ctl] --help\n", to);
  if (part != Part::kCtl) std::fputs(kServeHelp, to);
  if (part != Part::kServe) std::fputs(kCtlHelp, to);
}

// --help: the usage on the standard output.
int Help(Part part) {
  PrintUsage(stdout, part);
  return 0;
}

int Usage(const std::string& why = "", Part part = Part::kAll) {
  if (!why.empty()) std::fprintf(stderr, "orvexa-directory: %s\n", why.c_str());
  PrintUsage(stderr, part);
  return 2;
}

bool IsHelp(const std::string& a) { return a == "--help" || a == "-h"; }

// A port number from 1 to 65535.
std::optional<int> ParsePort(const std::string& text) {
  std::optional<std::int64_t> n = orvexa::ParseDecimal(text);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

int Serve(const std::vector<std::string>& args) {
  ServerOptions opts;
  std::string cert_file;
  std::string key_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (IsHelp(a)) return Help(Part::kServe);
    if (a == "--dir" && value(opts.dir)) continue;
    if (a == "--state" && value(opts.state_path)) continue;
    if (a == "--tenant" && value(opts.tenant)) continue;
    if (a == "--cert" && value(cert_file)) continue;
    if (a == "--key" && value(key_file)) continue;
    if ((a == "--port" || a == "--control-port") && value(v)) {
      std::optional<int> port = ParsePort(v);
      if (!port) return Usage(a + " takes a port number from 1 to 65535", Part::kServe);
      (a == "--port" ? opts.port : opts.control_port) = *port;
      continue;
    }
    return Usage("unknown or incomplete option " + a, Part::kServe);
  }
  if (opts.dir.empty()) return Usage("serve needs --dir", Part::kServe);
  if (cert_file.empty() != key_file.empty()) {
    return Usage("--cert and --key go together", Part::kServe);
  }
  if (!cert_file.empty() &&
      (!ReadWholeFile(cert_file, opts.cert_pem) || !ReadWholeFile(key_file, opts.key_pem))) {
    std::fprintf(stderr, "orvexa-directory: cannot read %s or %s\n", cert_file.c_str(),
                 key_file.c_str());
    return 1;
  }

  // The stop signals are taken by sigwait below, on this thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto server = DirectoryServer::Start(std::move(opts));
  OPENSSL_cleanse(opts.key_pem.data(), opts.key_pem.size());
  if (!server) {
    std::fprintf(stderr, "orvexa-directory: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("directory server ready: domain %s, control port %d, information in %s\n",
              (*server)->Domain().c_str(), (*server)->ControlPort(),
              (*server)->InfoFile().c_str());
  std::fflush(stdout);
  sd_notify(0, "READY=1");
  int sig = 0;
  sigwait(&stop_signals, &sig);
  sd_notify(0, "STOPPING=1");
  (*server)->Stop();
  return 0;
}

// Values of `doc` selected by a path such as "/activities/*/event".
void Select(const json& doc, const std::vector<std::string>& parts, std::size_t at,
            std::vector<json>& out) {
  if (at == parts.size()) {
    out.push_back(doc);
    return;
  }
  const std::string& p = parts[at];
  if (p == "*") {
    if (doc.is_array() || doc.is_object()) {
      // For an object this visits the values, not the keys.
      for (const json& v : doc) Select(v, parts, at + 1, out);
    }
  } else if (doc.is_object() && doc.contains(p)) {
    // Objects are tried before indexes, so a part like "0" is a key in an object and a position in
    // an array. A missing key adds nothing and is no error.
    Select(doc.at(p), parts, at + 1, out);
  } else if (doc.is_array() && !p.empty() &&
             p.find_first_not_of("0123456789") == std::string::npos) {
    // An index too large for a number selects nothing, as one past the end does.
    std::optional<std::int64_t> i = orvexa::ParseDecimal(p);
    // ParseDecimal gives no value for a number that does not fit, and the bound keeps at() from
    // throwing.
    if (i && static_cast<std::uint64_t>(*i) < doc.size()) {
      Select(doc.at(static_cast<std::size_t>(*i)), parts, at + 1, out);
    }
  }
}

int Ctl(const std::vector<std::string>& args) {
  std::string info_file;
  std::vector<std::string> prints;
  json command = json::object();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (IsHelp(a)) return Help(Part::kCtl);
    if ((a == "--dir" || a == "--info" || a == "--print") && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (a == "--dir") info_file = v + "/" + orvexa::directory::kInfoFileName;
      if (a == "--info") info_file = v;
      if (a == "--print") prints.push_back(v);
      continue;
    }
    if (a == "--password-env" && i + 1 < args.size()) {
      const char* secret = std::getenv(args[++i].c_str());
      if (secret == nullptr) return Usage("the environment has no " + args[i], Part::kCtl);
      command["password"] = secret;
      continue;
    }
    if (a.starts_with("--")) return Usage("unknown option " + a, Part::kCtl);
    if (!command.contains("cmd")) {
      command["cmd"] = a;
      continue;
    }
    if (std::size_t j = a.find(":="); j != std::string::npos && j < a.find('=')) {
      json v = json::parse(a.substr(j + 2), nullptr, false);
      if (v.is_discarded()) return Usage("not JSON: " + a, Part::kCtl);
      command[a.substr(0, j)] = v;
    } else if (std::size_t k = a.find('='); k != std::string::npos) {
      command[a.substr(0, k)] = a.substr(k + 1);
    } else {
      return Usage("expected key=value or key:=json, got " + a, Part::kCtl);
    }
  }
  if (!command.contains("cmd")) return Usage("no command", Part::kCtl);
  // The server resolves paths from its own working folder.
  if (auto it = command.find("package"); it != command.end() && it->is_string()) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(it->get<std::string>(), ec);
    if (!ec) *it = absolute.string();
  }
  if (info_file.empty()) {
    const char* dir = std::getenv("ORVEXA_DIRECTORY_DIR");
    if (dir == nullptr || *dir == '\0') {
      return Usage("name the server with --dir or --info", Part::kCtl);
    }
    info_file = std::string(dir) + "/" + orvexa::directory::kInfoFileName;
  }
  auto endpoint = ReadControlEndpoint(info_file);
  if (!endpoint) {
    std::fprintf(stderr, "orvexa-directory: %s\n", endpoint.error().Text().c_str());
    return 1;
  }
  auto wait_ms = command.value("wait_ms", json(0));
  std::chrono::milliseconds timeout(30000 +
                                    (wait_ms.is_number_integer() ? wait_ms.get<long long>() : 0));
  auto answer = CallControl(*endpoint, command, timeout);
  if (command.contains("password") && command["password"].is_string()) {
    std::string& pw = command["password"].get_ref<std::string&>();
    OPENSSL_cleanse(pw.data(), pw.size());
  }
  if (!answer) {
    std::fprintf(stderr, "orvexa-directory: %s\n", answer.error().Text().c_str());
    return 1;
  }
  bool ok = answer->value("ok", false);
  if (prints.empty()) {
    std::cout << answer->dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  } else {
    for (const std::string& path : prints) {
      std::vector<std::string> parts;
      std::stringstream ss(path);
      for (std::string p; std::getline(ss, p, '/');) {
        if (!p.empty()) parts.push_back(p);
      }
      std::vector<json> values;
      Select(*answer, parts, 0, values);
      for (const json& v : values) {
        std::cout << (v.is_string() ? v.get<std::string>()
                                    : v.dump(-1, ' ', false, json::error_handler_t::replace))
                  << "\n";
      }
    }
  }
  if (!ok) {
    std::fprintf(stderr, "orvexa-directory: %s\n", answer->value("error", "failed").c_str());
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no subcommand");
  if (IsHelp(args[0])) return Help(Part::kAll);
  std::string sub = args[0];
  args.erase(args.begin());
  if (sub == "serve") return Serve(args);
  if (sub == "ctl") return Ctl(args);
  return Usage("unknown subcommand " + sub);
}
