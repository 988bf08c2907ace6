// A private view of the machine's account database for tests that run the
// real account tools (useradd, usermod, gpasswd, chpasswd) or a whole agent
// with the system account backend.
//
// Enter() moves the calling process into a mount namespace of its own (once;
// mounts made there never reach the machine) and binds fresh copies over
// /etc, /home, /var/log and /var/mail. The copy of /etc is the machine's,
// with /etc/passwd, /etc/group, /etc/shadow and /etc/gshadow replaced by a
// minimal fixed set with the machine's ids: the accounts root, daemon, bin,
// sys and nobody, and the groups root, daemon, bin, sys, adm, shadow, sudo,
// users, nogroup, utmp, mail and staff; no regular user (nor their
// subordinate ids, nor the tools' backups and lock files). The
// destructor unbinds the copies and removes them, so the next Enter starts
// from the same state. The machine's own files are never written.
//
// EnableNssModule(path) goes further, for tests of the NSS module: a fresh
// tmpfs over /run (where the module finds the agent's cache and socket),
// "orvexa" right after "files" on the passwd, group and shadow lines of the
// copy's nsswitch.conf, and the module as libnss_orvexa.so.2 in the library
// folder (a read-only overlay over it; the copy's ld.so.cache names it), so
// that glibc in every program started afterwards (getent, id, su, sshd)
// loads it. The destructor undoes it first.
//
// Needs root and mount namespaces: Enter() fails with the reason otherwise,
// and tests skip with it. Call it while the process has one thread (the
// namespace belongs to the calling thread; children inherit it), and run
// tools from that thread.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"

namespace orvexa::user::linux_accounts::testing {

class PrivateSystemRoot {
 public:
  static Result<std::unique_ptr<PrivateSystemRoot>> Enter();
  ~PrivateSystemRoot();
  PrivateSystemRoot(const PrivateSystemRoot&) = delete;
  PrivateSystemRoot& operator=(const PrivateSystemRoot&) = delete;

  // The temporary folder that holds the copies (its "etc" is what /etc shows).
  const std::string& Folder() const { return folder_; }

  // Makes glibc NSS load the module built at `module_path` (above). Once per
  // root; on a failure its mounts are undone.
  [[nodiscard]] Result<void> EnableNssModule(const std::string& module_path);

 private:
  explicit PrivateSystemRoot(std::string folder) : folder_(std::move(folder)) {}
  void DisableNssModule();

  std::string folder_;
  bool nss_run_ = false;      // a tmpfs over /run
  bool nss_library_ = false;  // the overlay over the library folder
};

}  // namespace orvexa::user::linux_accounts::testing
