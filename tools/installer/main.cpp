// orvexa-install: prepares this machine as the agent's installation would
// and enrolls it in the development directory.
//
//   orvexa-install (--directory DIR | --state FILE --domain HOST:PORT)
//                  [--tenant T] [--programdata DIR]
//                  [--report-status-period SECONDS] [--sync-period SECONDS]
//                  [--device-status WORD] [--server-status WORD]
//                  [--accounts system|table] [--second-factor totp|totp_required|off]
//                  [--local-user NAME[:FULL NAME[:GROUP,...]]]... [--session NAME]...
//                  [--force]
//   orvexa-install --help
//
// --directory names the directory server's folder: its state file and (when
// --domain is not given) the domain it serves. PROGRAMDATA (or
// --programdata) decides where the machine's files go. The last line of the
// output says what happens next. Exit status 0 on success (and for --help,
// printed on standard output), 1 on failure, 2 for a usage error (told on
// standard error).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "tools/directory-server/server.h"
#include "tools/installer/installer.h"

namespace {

using orvexa::installer::InstallOptions;

constexpr const char* kUsage =
    "usage: orvexa-install (--directory DIR | --state FILE --domain HOST:PORT)\n"
    "                      [--tenant T] [--programdata DIR]\n"
    "                      [--report-status-period SECONDS] [--sync-period SECONDS]\n"
    "                      [--device-status WORD] [--server-status WORD]\n"
    "                      [--accounts system|table] [--second-factor totp|totp_required|off]\n"
    "                      [--local-user NAME[:FULL NAME[:GROUP,...]]]... [--session NAME]...\n"
    "                      [--force]\n"
    "       orvexa-install --help\n"
    "\n"
    "Enrols this machine with the development directory and writes the agent's\n"
    "installation. The last line of the output says what happens next.\n"
    "\n"
    "  --directory DIR       the directory server's folder (state file and domain)\n"
    "  --state FILE          the directory's state file (with --domain)\n"
    "  --domain HOST:PORT    the directory server's address\n"
    "  --tenant T            the tenant to enrol with (default: the directory's)\n"
    "  --programdata DIR     the machine-wide data folder (default $PROGRAMDATA or /var/lib)\n"
    "  --report-status-period SECONDS, --sync-period SECONDS\n"
    "                        the agent's report and synchronization periods\n"
    "  --device-status WORD  the first device_status (default init: the agent's first\n"
    "                        start connects; newly_installed: it reports once and\n"
    "                        waits for its restart)\n"
    "  --server-status WORD  the device's standing in the directory (default staged;\n"
    "                        \"approved\" stands for updated)\n"
    "  --accounts BACKEND    where the agent keeps the accounts: \"table\" (default, the\n"
    "                        local account table) or \"system\" (this machine's own\n"
    "                        users; --local-user and --session cannot be used)\n"
    "  --second-factor WORD  whether a sign-in needs a one-time code after the\n"
    "                        password: \"totp\" (users with a key in the directory),\n"
    "                        \"totp_required\" (every directory user) or \"off\";\n"
    "                        without it no setting is written (off)\n"
    "  --local-user SPEC     a local account to create; groups default to Users, and\n"
    "                        the word \"disabled\" among them creates it disabled\n"
    "  --session NAME        an open session of that account\n"
    "  --force               replace an existing installation (what it made outside\n"
    "                        the data folder stays recorded in enrolment_made)\n"
    "  -h, --help            this text\n"
    "\n"
    "exit status: 0 enrolled, 1 failed, 2 bad command line.\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "orvexa-install: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

int Help() {
  std::fputs(kUsage, stdout);
  return 0;
}

// Zero and negative periods are refused along with text that does not parse, so "0" and "-5" both
// make main exit with 2 before Install sees them.
bool ParsePeriod(const std::string& text, std::int64_t& out) {
  return orvexa::utils::ParseDecimalInt(text, out) && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  InstallOptions opts;
  std::string directory_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") return Help();
    if (a == "--force") {
      opts.force = true;
      continue;
    }
    if (i + 1 >= args.size()) return Usage("unknown or incomplete option " + a);
    const std::string& v = args[++i];
    if (a == "--directory") {
      directory_dir = v;
    } else if (a == "--state") {
      opts.state_path = v;
    } else if (a == "--domain") {
      opts.domain = v;
    } else if (a == "--tenant") {
      opts.tenant = v;
    } else if (a == "--programdata") {
      ::setenv("PROGRAMDATA", v.c_str(), 1);
    } else if (a == "--report-status-period") {
      if (!ParsePeriod(v, opts.report_status_period)) return Usage("bad period " + v);
    } else if (a == "--sync-period") {
      if (!ParsePeriod(v, opts.sync_period)) return Usage("bad period " + v);
    } else if (a == "--device-status") {
      if (std::find(std::begin(orvexa::installer::kDeviceStatuses), std::end(orvexa::installer::kDeviceStatuses),
                    v) == std::end(orvexa::installer::kDeviceStatuses)) {
        return Usage("unknown device status " + v);
      }
      opts.device_status = v;
    } else if (a == "--server-status") {
      opts.server_status = v == "approved" ? "updated" : v;
    } else if (a == "--accounts") {
      if (v != "system" && v != "table") return Usage("--accounts takes system or table");
      opts.accounts = v;
    } else if (a == "--second-factor") {
      if (!orvexa::installer::IsSecondFactorSetting(v)) {
        return Usage("--second-factor takes totp, totp_required or off");
      }
      opts.second_factor = v;
    } else if (a == "--local-user") {
      auto spec = orvexa::installer::ParseLocalUser(v);
      if (!spec) return Usage(spec.error().Text());
      opts.local_users.push_back(std::move(*spec));
    } else if (a == "--session") {
      opts.sessions.push_back(v);
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (!directory_dir.empty()) {
    if (opts.state_path.empty()) {
      opts.state_path = directory_dir + "/" + orvexa::directory::kStateFileName;
    }
    if (opts.domain.empty()) {
      auto info = orvexa::utils::ReadFileToJson(directory_dir + "/" +
                                                orvexa::directory::kInfoFileName);
      if (!info || !info->contains("domain") || !(*info)["domain"].is_string()) {
        std::fprintf(stderr,
                     "orvexa-install: no running directory server in %s (give --domain)\n",
                     directory_dir.c_str());
        return 1;
      }
      opts.domain = (*info)["domain"].get<std::string>();
    }
  }
  if (opts.state_path.empty() || opts.domain.empty()) {
    return Usage("name the directory with --directory, or --state and --domain");
  }

  // A sandboxed machine's application data folder may not exist yet.
  if (const char* pd = std::getenv("PROGRAMDATA"); pd != nullptr && *pd != '\0') {
    std::error_code ec;
    std::filesystem::create_directories(pd, ec);
  }
  auto report = orvexa::installer::Install(opts);
  if (!report) {
    std::fprintf(stderr, "orvexa-install: %s\n", report.error().Text().c_str());
    return 1;
  }
  for (const std::string& note : report->notes) std::printf("note: %s\n", note.c_str());
  std::printf("installed into %s (device status %s)\n", report->data_folder.c_str(),
              report->device_status.c_str());
  std::printf("device %s enrolled in tenant %s of the directory at %s\n",
              report->device_uuid.c_str(), report->tenant.c_str(), report->domain.c_str());
  auto outlook = orvexa::installer::ProbeStartOutlook(*report);
  std::printf("%s\n", orvexa::installer::WhatHappensNext(report->device_status, outlook).c_str());
  return 0;
}
