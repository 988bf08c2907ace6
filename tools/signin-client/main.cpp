// orvexa-signin: talks to the agent's sign-in socket the way the sign-in
// component does. For people checking an installation and for tests.
//
//   orvexa-signin [--socket PATH] status
//   orvexa-signin [--socket PATH] [--code-env VAR] auth USER
//   orvexa-signin [--socket PATH] [--code-env VAR] get-random-key USER
//   orvexa-signin [--socket PATH] set-connected true|false
//   orvexa-signin [--socket PATH] check-login PROCESS_ID
//   orvexa-signin [--socket PATH] add-activity [--level N] [--time MS] [--actor A] EVENT [ARG...]
//   orvexa-signin --help
//
// The socket is ORVEXA_PIPE_DIR/vantorix-service (else /run/vantorix-service)
// unless --socket names another. "auth" and "get-random-key" read the user's
// password from ORVEXA_SIGNIN_PASSWORD when set, else one line of standard
// input (not echoed on a terminal). When the agent asks for a one-time code
// after the password, they take it from the variable --code-env names, else
// ask for it on the terminal ("Verification code: ", not echoed) or read the
// next line of standard input. Failures print their code and reason to
// standard error and exit with status 1; usage errors exit with status 2
// (the usage on the standard error); --help prints it on the standard
// output and exits 0.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "lib/ipc/wire/pipe.h"
#include "lib/ipc/client/code_sign_in.h"
#include "lib/ipc/client/signin_client.h"
#include "lib/utils/base64.h"

namespace {

using orvexa::ipc::ClientFailure;
using orvexa::ipc::Json;
using orvexa::ipc::SigninClient;

constexpr const char* kUsage =
    "usage: orvexa-signin [--socket PATH] [--code-env VAR] COMMAND\n"
    "       orvexa-signin --help\n"
    "commands:\n"
    "  status                          master key and server connection readiness\n"
    "  auth USER                       sign USER in (password from ORVEXA_SIGNIN_PASSWORD or stdin)\n"
    "  get-random-key USER             sign USER in and print the random key (base64)\n"
    "  set-connected true|false        simulate regaining or losing the server connection\n"
    "  check-login PROCESS_ID          report a sign-in check\n"
    "  add-activity [--level N] [--time MS] [--actor A] EVENT [ARG...]\n"
    "                                  record an activity (level 0, now, actor \"system\")\n"
    "options:\n"
    "  --socket PATH                   the agent's socket (default\n"
    "                                  $ORVEXA_PIPE_DIR/vantorix-service, else\n"
    "                                  /run/vantorix-service)\n"
    "  --code-env VAR                  the one-time code, when the agent asks for one,\n"
    "                                  from the environment variable VAR (else asked\n"
    "                                  on the terminal or read from stdin)\n"
    "  -h, --help                      print this and exit\n"
    "exit status: 0 done, 1 failed (code and reason on standard error), 2 usage error\n";

// --help: the usage on the standard output.
int Help() {
  std::fputs(kUsage, stdout);
  return 0;
}

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// kLocalFailure marks a failure that carries no code, so only its reason is shown; any other
// failure prints both, for example "error: code 7: reason". The result is the exit status, which
// lets callers write "return Failed(...)".
int Failed(const ClientFailure& f) {
  if (f.code == ClientFailure::kLocalFailure) {
    std::fprintf(stderr, "error: %s\n", f.reason.c_str());
  } else {
    std::fprintf(stderr, "error: code %d: %s\n", f.code, f.reason.c_str());
  }
  return 1;
}

// One line of standard input, read without echo after `prompt` when it is a
// terminal.
bool ReadHiddenLine(const char* prompt, std::string& out) {
  bool tty = ::isatty(STDIN_FILENO) == 1;
  termios old{};
  if (tty) {
    std::fputs(prompt, stderr);
    ::tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fputs("\n", stderr);
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return ok;
}

// The password: the environment, else one line of standard input.
bool ReadPassword(std::string& out) {
  if (const char* env = std::getenv("ORVEXA_SIGNIN_PASSWORD"); env != nullptr) {
    out = env;
    return true;
  }
  return ReadHiddenLine("Password: ", out);
}

// The one-time code into `code` (the sign-in's wiped buffer): the variable
// `code_env` names when given, else one line of standard input.
orvexa::ipc::ClientResult<void> ReadCode(const std::string& code_env, std::string& code) {
  auto none = [](std::string why) {
    return std::unexpected(ClientFailure{ClientFailure::kLocalFailure, std::move(why)});
  };
  if (!code_env.empty()) {
    const char* env = std::getenv(code_env.c_str());
    if (env == nullptr || *env == '\0') return none("no code in " + code_env);
    const std::size_t n = std::strlen(env);
    code.reserve(n);
    code.append(env, n);
    return {};
  }
  std::string line;
  line.reserve(256);  // a code this long or shorter is read without a growth's stray copy
  const bool read = ReadHiddenLine("Verification code: ", line);
  if (read && !line.empty()) {
    code.reserve(line.size());
    code.append(line);
  }
  OPENSSL_cleanse(line.data(), line.capacity());
  if (code.empty()) return none("no code given");
  return {};
}

// Accepts text only if strtoll consumes all of it: "12" passes, "12x" stops at the x and fails.
// Empty text needs its own test, since strtoll would give 0 and stop at the terminator as if all
// were well. errno is cleared first because a value out of range shows only there. out may be
// overwritten even when the result is false.
bool ParseInt64(const std::string& text, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

// The password, read before connecting: the agent gives a connection only a
// few seconds for each frame, however long a person takes to type.
bool TakePassword(std::string& password) {
  if (ReadPassword(password)) return true;
  std::fputs("error: no password given\n", stderr);
  return false;
}

// Signs `user` in on a connection to `socket`, with the code when the agent
// asks for one; `conn` is then the signed-in connection.
int SignIn(const std::string& socket, const std::string& code_env, const std::string& user, std::string& password,
           std::unique_ptr<SigninClient>& conn) {
  auto dial = [&socket]() -> orvexa::Result<std::unique_ptr<SigninClient>> {
    auto made = SigninClient::Connect(socket);
    if (!made) return orvexa::Failf("cannot connect to {}: {}", socket, made.error().Text());
    return made;
  };
  auto ask = [&code_env](std::string& code) { return ReadCode(code_env, code); };
  orvexa::ipc::CodeSignIn done = orvexa::ipc::SignInWithCode(dial, user, password, ask);
  OPENSSL_cleanse(password.data(), password.size());
  conn = std::move(done.client);
  if (!done.result) return Failed(done.result.error());
  std::fprintf(stderr, "signed in as %s (user id %s)\n", user.c_str(), done.result->user_id.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socket = orvexa::ipc::PipeAddress();
  std::string code_env;
  if (!args.empty() && IsHelp(args[0])) return Help();
  while (args.size() >= 2 && (args[0] == "--socket" || args[0] == "--code-env")) {
    (args[0] == "--socket" ? socket : code_env) = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  if (IsHelp(args[0])) return Help();
  const std::string command = args[0];

  std::unique_ptr<SigninClient> conn;
  auto connect = [&]() -> SigninClient* {
    auto made = SigninClient::Connect(socket);
    if (!made) {
      std::fprintf(stderr, "error: cannot connect to %s: %s\n", socket.c_str(), made.error().Text().c_str());
      return nullptr;
    }
    conn = std::move(*made);
    return conn.get();
  };

  if (command == "status" && args.size() == 1) {
    if (connect() == nullptr) return 1;
    SigninClient& client = *conn;
    auto master = client.Call("check_master_key", nullptr);
    if (!master) return Failed(master.error());
    auto server = client.Call("check_websocket_connected", nullptr);
    if (!server) return Failed(server.error());
    std::printf("master key ready: %s\n", master->value("ready", false) ? "yes" : "no");
    std::printf("server connection ready: %s\n", server->value("ready", false) ? "yes" : "no");
    return 0;
  }
  if (command == "auth" && args.size() == 2) {
    std::string password;
    if (!TakePassword(password)) return 1;
    return SignIn(socket, code_env, args[1], password, conn);
  }
  if (command == "get-random-key" && args.size() == 2) {
    std::string password;
    if (!TakePassword(password)) return 1;
    if (int rc = SignIn(socket, code_env, args[1], password, conn); rc != 0) return rc;
    SigninClient& client = *conn;
    auto key = client.GetRandomKey(args[1]);
    if (!key) return Failed(key.error());
    std::string text = orvexa::utils::Base64Encode(*key);
    OPENSSL_cleanse(key->data(), key->size());
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    OPENSSL_cleanse(text.data(), text.size());
    return 0;
  }
  if (command == "set-connected" && args.size() == 2) {
    if (args[1] != "true" && args[1] != "false") return Usage();
    if (connect() == nullptr) return 1;
    SigninClient& client = *conn;
    auto r = client.Call("set_connected", Json{{"connected", args[1] == "true"}});
    if (!r) return Failed(r.error());
    std::printf("server connection %s\n", args[1] == "true" ? "allowed" : "cut");
    return 0;
  }
  if (command == "check-login" && args.size() == 2) {
    long long pid = 0;
    if (!ParseInt64(args[1], pid) || pid < 0) return Usage();
    if (connect() == nullptr) return 1;
    SigninClient& client = *conn;
    auto r = client.Call("check_login", Json{{"process_id", static_cast<unsigned long long>(pid)}});
    if (!r) return Failed(r.error());
    std::printf("ok\n");
    return 0;
  }
  if (command == "add-activity") {
    long long level = 0;
    long long time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::string actor = "system";
    std::size_t i = 1;
    for (; i + 1 < args.size() && args[i].starts_with("--"); i += 2) {
      if (args[i] == "--level") {
        if (!ParseInt64(args[i + 1], level)) return Usage();
      } else if (args[i] == "--time") {
        if (!ParseInt64(args[i + 1], time_ms)) return Usage();
      } else if (args[i] == "--actor") {
        actor = args[i + 1];
      } else {
        return Usage();
      }
    }
    if (i >= args.size()) return Usage();
    Json display = Json::array();
    for (std::size_t j = i + 1; j < args.size(); ++j) display.push_back(args[j]);
    if (connect() == nullptr) return 1;
    SigninClient& client = *conn;
    auto r = client.Call("add_activity", Json{{"level", level},
                                              {"log_time", time_ms},
                                              {"actor", actor},
                                              {"event", args[i]},
                                              {"display_args", display}});
    if (!r) {
      // This action answers its failures without a code.
      if (r.error().code == ClientFailure::kLocalFailure && r.error().reason == "request failed") {
        std::fputs("error: the agent refused the activity\n", stderr);
        return 1;
      }
      return Failed(r.error());
    }
    std::printf("ok\n");
    return 0;
  }
  return Usage();
}
