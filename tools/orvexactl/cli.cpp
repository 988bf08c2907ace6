#include "tools/orvexactl/cli.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "lib/base/text.h"
#include "lib/logger/log_line.h"
#include "lib/logger/logger.h"
#include "lib/utils/files.h"
#include "tools/orvexactl/doctor.h"
#include "tools/orvexactl/log_lines.h"
#include "tools/orvexactl/probes.h"
#include "tools/orvexactl/status.h"

namespace orvexa::ctl {

namespace {

// The exit statuses named here are produced by Run and the three commands below, and 64 is
// kUsageExit. Change the text together with them.
constexpr const char* kMainHelp =
    "usage: orvexactl COMMAND [OPTIONS]\n"
    "       orvexactl --help | --version\n"
    "\n"
    "The operator's command for the Orvexa agent (vantorix-service). It reads the\n"
    "agent's data folder ($PROGRAMDATA/Quorvane/OrvexaAgent, else /var/lib/...) and\n"
    "asks the running agent on its socket ($ORVEXA_PIPE_DIR/vantorix-service, else\n"
    "/run/vantorix-service). It changes nothing. Run it as root.\n"
    "\n"
    "commands:\n"
    "  status   the agent's state at a glance (--json for scripts)\n"
    "  doctor   check the installation step by step, with the next step for each problem\n"
    "  logs     print the service log, filtered by level and component (-f to follow)\n"
    "\n"
    "`orvexactl COMMAND --help` describes each command.\n"
    "\n"
    "exit status: 0 healthy / no check failed, 1 not healthy / a check failed or an\n"
    "error, 2 not installed, 64 bad command line.\n";

constexpr const char* kStatusHelp =
    "usage: orvexactl status [--json] [--socket-timeout MS]\n"
    "\n"
    "Shows: whether the agent is installed; the device status (item device_status);\n"
    "whether the agent answers, holds its master key and is connected to the\n"
    "directory (the configured domain); the account backend (item account_backend,\n"
    "default \"table\"); whether a sign-in needs a one-time code after the\n"
    "password (item signin_second_factor: off, the default, totp or totp_required;\n"
    "any other value is shown as invalid: sign-ins then need a code); the managed\n"
    "accounts: the local accounts of that backend whose name is a directory user\n"
    "held in the agent's verifier store (data/verifier.db), \"guest\" and the\n"
    "service account left out; the activity records waiting for their upload\n"
    "(activity.db); the agent's version (item agent_version, else the built-in\n"
    "one); the last error line of the service log.\n"
    "When not healthy, a last line \"Next step:\" says what to do (JSON: next_step,\n"
    "null when healthy).\n"
    "\n"
    "  --json               one JSON object with stable keys\n"
    "  --socket-timeout MS  how long to wait for the agent (default 3000)\n"
    "\n"
    "exit status: 0 healthy (installed, agent answering, master key ready,\n"
    "connected), 1 not healthy, 2 not installed.\n";

constexpr const char* kDoctorHelp =
    "usage: orvexactl doctor [--socket-timeout MS] [--tls-timeout MS] [--max-clock-skew SECONDS]\n"
    "\n"
    "Checks, each with a verdict (ok, warn, FAIL) and a next step when not ok:\n"
    "the data folder's items are present and readable; the key files have mode\n"
    "0600; the stored device signature matches this machine; the directory's\n"
    "TLS certificate chain and host name verify (through https_proxy/no_proxy,\n"
    "without signing in); the local clock is within the allowed skew of the\n"
    "server's Date header; the agent answers on its socket; the device status\n"
    "(approved ok; staged and init warn; newly_installed, reboot_needed, removed,\n"
    "device_signature_changed, device_uuid_duplicated fail); the agent holds its\n"
    "master key; it is connected to the directory; it may lock memory\n"
    "(CAP_IPC_LOCK, a locked-memory limit unlimited or at least 8 MiB, no\n"
    "\"locking memory\" failure in its log since its start); the log folder is\n"
    "writable; the account backend can be used. Whenever `orvexactl status` is\n"
    "not healthy, a check fails.\n"
    "\n"
    "  --socket-timeout MS       how long to wait for the agent (default 3000)\n"
    "  --tls-timeout MS          how long the TLS check may take (default 10000)\n"
    "  --max-clock-skew SECONDS  the allowed clock difference (default 300)\n"
    "\n"
    "exit status: 0 no check failed, 1 a check failed, 2 not installed.\n";

constexpr const char* kLogsHelp =
    "usage: orvexactl logs [-f] [--level LEVEL] [--component NAME] [--poll-interval MS]\n"
    "\n"
    "Prints the service log (log/service.log in the data folder).\n"
    "\n"
    "  -f, --follow          keep printing new lines, across rotation\n"
    "  --level LEVEL         the least severe level shown: panic, fatal, error,\n"
    "                        warning, info, debug, trace (or 0-6)\n"
    "  --component NAME      only entries written by NAME: the log lines carry no\n"
    "                        logger name, so NAME matches the source file of the\n"
    "                        entry (\"program\" or \"program.cpp\") or its function\n"
    "                        (func=...)\n"
    "  --poll-interval MS    how often -f looks for new lines (default 250)\n";

// A problem with the command line. The option loops hold it in an optional: as soon as it is set
// the loop ends, and its message goes to UsageError.
struct Usage {
  std::string message;
};

// Reads the value of an option that takes one.
std::optional<std::string> ValueOf(const std::vector<std::string>& args, std::size_t& i,
                                   std::optional<Usage>& usage) {
  // Gives nullopt and sets `usage` when the option is the last word. On success `i` is left on the
  // value, so the caller's ++i goes to the next option: for {"--level", "error"} it moves from 0
  // to 1.
  if (i + 1 >= args.size()) {
    usage = Usage{fmt::format("option {} needs a value", args[i])};
    return std::nullopt;
  }
  return args[++i];
}

// Refuses both text that is no number and numbers below 1: "soon" fails in ParseDecimal, "0"
// parses and fails the comparison. Either way `usage` is set, so the caller need not add a message
// of its own.
std::optional<std::int64_t> PositiveNumber(const std::string& option, const std::string& text,
                                           std::optional<Usage>& usage) {
  std::optional<std::int64_t> n = ParseDecimal(text);
  if (!n || *n <= 0) {
    usage = Usage{fmt::format("option {} needs a positive number, not '{}'", option, text)};
    return std::nullopt;
  }
  return n;
}

// The hint names the command whose help applies: "status" gives `orvexactl status --help`, and an
// empty command gives `orvexactl --help`. The message has to stay on one line, which the tests
// check.
int UsageError(std::ostream& err, const std::string& message, const std::string& command) {
  err << "orvexactl: " << message << " (see orvexactl " << (command.empty() ? "" : command + " ")
      << "--help)\n";
  return kUsageExit;
}

// Reports that the data folder could not be resolved. On a permission error there is no resolved
// path to name, so the message uses PROGRAMDATA, or /var/lib when that is unset or empty.
int PlacesFailed(const Error& error, std::ostream& err) {
  if (Is(error, ErrPermission)) {
    const char* env = std::getenv("PROGRAMDATA");
    err << "orvexactl: " << DeniedMessage(env != nullptr && env[0] != '\0' ? env : "/var/lib") << "\n";
  } else {
    err << "orvexactl: cannot find the data folder (" << error.Text() << ")\n";
  }
  return 1;
}

// The places and the installation; prints the one-line error and gives the
// exit status when the command cannot go on.
std::optional<int> CheckInstalled(const Result<Places>& places, std::ostream& err) {
  // Has to come first, since `places->` below is valid only when the places were resolved. A
  // caller that gets nullopt may therefore dereference its own `places` without another check.
  if (!places) return PlacesFailed(places.error(), err);
  InstallProbe probe = ProbeInstallation(places->data_folder);
  // Being denied is kept apart from not being installed: without access nothing is known about the
  // installation, so this gives 1, while 2 is kept for a folder that was examined.
  if (probe.state == InstallState::kDenied) {
    err << "orvexactl: " << probe.detail << "\n";
    return 1;
  }
  if (probe.state == InstallState::kNotInstalled) {
    err << "orvexactl: the agent is not installed (no installation in " << places->data_folder << ")\n";
    return 2;
  }
  return std::nullopt;
}

// Does not use CheckInstalled, because a missing installation is an answer here: the report is
// still printed ("Installed: no", or `"installed": false` in JSON) and the exit status is 2. Only
// unresolved places and a denied folder stop it before the report.
int Status(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool json = false;
  StatusOptions options;
  std::optional<Usage> usage;
  for (std::size_t i = 0; i < args.size() && !usage; ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      out << kStatusHelp;
      return 0;
    } else if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--socket-timeout") {
      if (auto v = ValueOf(args, i, usage)) {
        // ValueOf has already moved `i` to the value, so the option's name for the message is one
        // place back.
        if (auto n = PositiveNumber(args[i - 1], *v, usage)) options.socket_timeout = std::chrono::milliseconds(*n);
      }
    } else {
      usage = Usage{fmt::format("unknown argument '{}'", args[i])};
    }
  }
  if (usage) return UsageError(err, usage->message, "status");
  auto places = ResolvePlaces();
  if (!places) return PlacesFailed(places.error(), err);
  InstallProbe install = ProbeInstallation(places->data_folder);
  if (install.state == InstallState::kDenied) {
    err << "orvexactl: " << install.detail << "\n";
    return 1;
  }
  StatusReport report = GatherStatus(*places, options);
  out << (json ? RenderStatusJson(report) : RenderStatusText(report));
  // The report has already gone to `out`, so JSON readers get a complete object there; this line
  // on `err` only adds why the agent could not be asked. The exit status still comes from the
  // report.
  if (report.installed && report.agent == AgentState::kDenied) {
    err << "orvexactl: " << DeniedMessage(places->socket) << "\n";
  }
  return StatusExitCode(report);
}

// Parses the three limits, each of which takes a positive number, and runs the checks only on an
// installed agent. The exit status is that of the checks.
int Doctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  DoctorOptions options;
  std::optional<Usage> usage;
  for (std::size_t i = 0; i < args.size() && !usage; ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out << kDoctorHelp;
      return 0;
    }
    // Unknown names are refused before a value is looked for. Otherwise `doctor --foo` would
    // complain about a missing value rather than about --foo.
    if (a != "--socket-timeout" && a != "--tls-timeout" && a != "--max-clock-skew") {
      usage = Usage{fmt::format("unknown argument '{}'", a)};
      break;
    }
    auto v = ValueOf(args, i, usage);
    if (!v) break;
    auto n = PositiveNumber(a, *v, usage);
    if (!n) break;
    if (a == "--socket-timeout") {
      options.socket_timeout = std::chrono::milliseconds(*n);
    } else if (a == "--tls-timeout") {
      options.tls.total_timeout = std::chrono::milliseconds(*n);
      // Connecting is part of the whole, so its limit must not exceed the total. With a connect
      // limit of 5000 ms, `--tls-timeout 2000` lowers it to 2000, while `--tls-timeout 8000`
      // leaves it at 5000.
      options.tls.connect_timeout = std::min<Duration>(options.tls.connect_timeout, options.tls.total_timeout);
    } else {
      options.max_clock_skew = std::chrono::seconds(*n);
    }
  }
  if (usage) return UsageError(err, usage->message, "doctor");
  auto places = ResolvePlaces();
  // Covers unresolved places, a denied folder and a missing installation, so `*places` below holds
  // a value.
  if (auto stop = CheckInstalled(places, err)) return *stop;
  std::vector<Check> checks = RunDoctor(*places, options);
  out << RenderChecks(checks);
  return DoctorExitCode(checks);
}

// Prints the log lines that pass the filter. `stop` is handed on to ReadLog, so that a caller can
// end a run that follows the log.
int Logs(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const Context& stop) {
  LogFilter filter;
  FollowOptions follow;
  std::optional<Usage> usage;
  for (std::size_t i = 0; i < args.size() && !usage; ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out << kLogsHelp;
      return 0;
    } else if (a == "-f" || a == "--follow") {
      follow.follow = true;
    } else if (a == "--level") {
      if (auto v = ValueOf(args, i, usage)) {
        // An unknown level leaves the optional empty, which the next line turns into a usage
        // error. Without that, a mistyped level would go on to ReadLog as if no level had been
        // given.
        filter.max_level = logger::ParseLevelName(*v);
        if (!filter.max_level) usage = Usage{fmt::format("unknown level '{}'", *v)};
      }
    } else if (a == "--component") {
      if (auto v = ValueOf(args, i, usage)) filter.component = *v;
    } else if (a == "--poll-interval") {
      if (auto v = ValueOf(args, i, usage)) {
        if (auto n = PositiveNumber(a, *v, usage)) follow.poll = std::chrono::milliseconds(*n);
      }
    } else {
      usage = Usage{fmt::format("unknown argument '{}'", a)};
    }
  }
  if (usage) return UsageError(err, usage->message, "logs");
  auto places = ResolvePlaces();
  if (auto code = CheckInstalled(places, err)) return *code;
  std::string path = utils::JoinPath(places->log_folder, kServiceLogFile);
  // Lines are written as ReadLog hands them over, not gathered first, as a followed log has no
  // end. The flush while following makes each line appear at once, even into a pipe; a plain run
  // leaves the buffering to the stream.
  auto read = ReadLog(path, filter, follow, stop, [&](std::string_view line) {
    out << line << '\n';
    if (follow.follow) out.flush();
  });
  if (!read) {
    // The installation was found above, so a missing log means only that there is none yet. It
    // gives 1 like the other read errors, not the 2 of a missing installation.
    if (Is(read.error(), ErrNotExist)) {
      err << "orvexactl: no service log at " << path << " (the agent has not written one yet)\n";
    } else if (Is(read.error(), ErrPermission)) {
      err << "orvexactl: " << DeniedMessage(path) << "\n";
    } else {
      err << "orvexactl: cannot read " << path << "\n";
    }
    return 1;
  }
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Context& stop) {
  // The agent's packages log to standard output until a service points them
  // at its file; this program's output is its own.
  for (logger::CLogger* l : logger::Loggers()) l->SetLevel(-1);
  // Has to stand before args[0] is read, which an empty list does not have.
  if (args.empty()) return UsageError(err, "no command given", "");
  const std::string& command = args[0];
  // The command word is dropped, so the option loops of the commands can start at index 0.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    out << kMainHelp;
    return 0;
  }
  if (command == "--version") {
    out << "orvexactl " << BuiltInVersion() << "\n";
    return 0;
  }
  // Only Logs is given `stop`, being the one command with a mode that keeps running.
  if (command == "status") return Status(rest, out, err);
  if (command == "doctor") return Doctor(rest, out, err);
  if (command == "logs") return Logs(rest, out, err, stop);
  return UsageError(err, fmt::format("unknown command '{}'", command), "");
}

}  // namespace orvexa::ctl
