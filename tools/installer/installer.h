// The installer: prepares this machine as the agent's installation would.
//
// In the data folder (PROGRAMDATA/Quorvane/OrvexaAgent) it writes the
// configuration (`tenant`, `domain`, the two periods), the device key `k2`
// with `key2_prefix`/`key2_suffix`, a fresh RSA signing key sealed into
// `private.key`, `config_version` 3, `verifierdb_version` 2, the first
// `device_status` and `device_signature`, the `data` and `log` folders and
// `random.db` with the random key sealed under the tenant's master key, and,
// when asked for, `signin_second_factor` (whether sign-ins need a one-time
// code after the password; without the item they do not). It
// enrolls the device (uuid, signing key, device key) in the development
// directory's state file, puts the service account's file-encryption
// certificate into PROGRAMDATA/TrustedPeople and adds the built-in
// "Administrator", the service account "vantorixaccount" and the given
// local users to the local account table PROGRAMDATA/local-accounts.json,
// or, for the system account backend, makes the service account a system
// account of the machine when it has none. `device_signature` is written
// last: vantorix-service.path starts the agent once it and `private.key` are
// there, and its first start finds everything else in place.
// Every file that holds a secret is mode 0600.
//
// The first device_status is "init": the agent's first start connects to the
// directory for real (a Linux machine needs no reboot before the agent takes
// over: the PAM and NSS modules are loaded by each program at its next
// sign-in). "newly_installed" can still be asked for; the agent then reports
// once and waits for its restart.
//
// What the enrolment made outside the data folder is recorded in the data
// folder's item `enrolment_made` (mode 0600), one line per thing, so that the
// package's purge removes exactly that:
//   account vantorixaccount   the service account, made as a system account
//   folder <path>             PROGRAMDATA/TrustedPeople
//   file <path>               the local account table
// A replaced installation keeps the lines of the one it replaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/utils/config.h"

namespace orvexa::installer {

inline constexpr const char* kServiceAccount = "vantorixaccount";
inline constexpr const char* kBuiltinAdministrator = "Administrator";
inline constexpr std::uint32_t kBuiltinAdministratorUid = 500;
inline constexpr std::uint32_t kServiceAccountUid = 990;
inline constexpr std::uint32_t kFirstLocalUid = 1001;
inline constexpr const char* kTrustedPeopleFolder = "TrustedPeople";
inline constexpr const char* kServiceCertFile = "vantorixaccount.pem";
// The file-encryption usage the agent looks for in the certificate.
inline constexpr const char* kFileEncryptionUsage = "1.3.6.1.4.1.311.10.3.4";
// The `algo` text of the random key row.
inline constexpr const char* kRandomKeyAlgo = "AES-256-GCM";
inline constexpr std::size_t kRandomKeySize = 32;
// The data folder's record of what the enrolment made outside it.
inline constexpr const char* kEnrolmentMadeFile = "enrolment_made";
// The device status written unless another is asked for.
inline constexpr const char* kDefaultDeviceStatus = utils::kStatusInit;
// The device status words the agent knows.
inline constexpr const char* kDeviceStatuses[] = {
    utils::kStatusNewlyInstalled, utils::kStatusRebootNeeded,         utils::kStatusInit,
    utils::kStatusStaged,         utils::kStatusApproved,             utils::kStatusRemoved,
    utils::kStatusDeviceUuidDuplicated, utils::kStatusDeviceSignatureChanged};

// A local account to create.
struct LocalUserSpec {
  std::string name;
  std::string full_name;
  std::vector<std::string> groups{"Users"};
  bool enabled = true;
  std::optional<std::uint32_t> uid;  // none: the next free one from 1001
};

// "name[:full name[:group,group...]]"; a group list may hold "disabled" to
// create the account disabled.
Result<LocalUserSpec> ParseLocalUser(const std::string& spec);

struct InstallOptions {
  std::string state_path;  // the development directory's state file
  std::string tenant;      // empty: the state file's tenant (or the default for a new one)
  std::string domain;      // host[:port] of the directory server
  std::int64_t report_status_period = 3600;
  std::int64_t sync_period = 43200;
  std::string device_status = kDefaultDeviceStatus;
  // The device's standing in the directory ("staged", "updated", ...).
  std::string server_status = "staged";
  // The account backend written to "account_backend": "table" (the local
  // account table, which the installer fills) or "system" (the machine's own
  // accounts, which the installer leaves alone but for the agent's service
  // account, made as a system account when it is missing).
  std::string accounts = "table";
  // The item signin_second_factor: "off", "totp" or "totp_required"
  // (utils::SecondFactorName), or empty
  // for no item (sign-ins need no code).
  std::string second_factor;
  std::vector<LocalUserSpec> local_users;
  std::vector<std::string> sessions;  // account names with an open session
  bool force = false;                 // replace an existing installation
  int rsa_bits = 2048;
};

struct InstallReport {
  std::string program_data;
  std::string data_folder;
  std::string device_uuid;
  std::string tenant;
  std::string domain;
  std::string device_status;  // as written
  bool replaced = false;       // an installation was there before (--force)
  std::vector<std::string> notes;
  // The lines of enrolment_made, as written.
  std::vector<std::string> made;
};

// The data folder's files that mark an installation.
bool InstallationExists(const std::string& data_folder);

// Whether `word` is exactly one of the item signin_second_factor's words
// (utils::SecondFactorName): "off" (also without the item), "totp" (users
// whose record carries a key), "totp_required" (every directory user).
bool IsSecondFactorSetting(const std::string& word);

// Installs into the data folder of the current PROGRAMDATA.
Result<InstallReport> Install(const InstallOptions& options);

// --- What happens after the enrolment ---

// Where this machine shows whether systemd runs it and whether the agent's
// units are installed (tests point them at a fixture tree).
struct SystemdPlaces {
  // Exists while systemd is the machine's init system.
  std::string running_marker = "/run/systemd/system";
  // Where unit files are found, in systemd's order.
  std::vector<std::string> unit_folders = {"/etc/systemd/system", "/lib/systemd/system",
                                           "/usr/lib/systemd/system"};
  // The data folder that vantorix-service.path watches.
  std::string watched_data_folder = "/var/lib/Quorvane/OrvexaAgent";
};

struct StartOutlook {
  bool systemd = false;         // systemd runs the machine
  bool unit_installed = false;  // vantorix-service.service and .path are installed
  bool watched_folder = false;  // the installation is in the folder the path unit watches
  std::string program_data;     // PROGRAMDATA of the installation
  bool replaced = false;        // it replaced an installation
};
StartOutlook ProbeStartOutlook(const InstallReport& report, const SystemdPlaces& places = {});

// The installer's last line: how the agent starts now (through
// vantorix-service.path, or the command that starts it), how to check it,
// and, for a device status that waits for the restart, that it waits for it.
std::string WhatHappensNext(const std::string& device_status, const StartOutlook& outlook);

}  // namespace orvexa::installer
