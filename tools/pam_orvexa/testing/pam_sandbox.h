// Test support for pam_orvexa.so under real Linux-PAM: the test program is
// the application. Service files in a folder of the sandbox name the built
// module by its path and drive it through pam_start_confdir, against the real
// agent, the development directory server and the installer running as child
// processes (tests/system/agent_sandbox.h). PamSystemStack adds the machine's
// own accounts in a private mount namespace with the stack that Debian's
// pam-auth-update writes from the package's profile.
#pragma once

#include <security/pam_appl.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/user/linux/testing/private_system_root.h"
#include "tests/system/agent_sandbox.h"

namespace orvexa::system_test {

inline constexpr const char* kMayNot = "This account may not sign in to this computer.";
inline constexpr const char* kDisabled = "This account is disabled.";
inline constexpr const char* kChange = "Change your password in the directory, then sign in again.";
inline constexpr const char* kUnavailable = "The sign-in service is not available; try again shortly.";

// What the application's conversation answers and what it was told.
struct Conversation {
  std::vector<std::string> passwords;  // answers to the hidden prompts, in turn (the last repeats)
  bool fail = false;                   // every call fails
  int fail_from_prompt = -1;           // the calls from this hidden prompt on fail (-1: none)
  // Runs before each hidden prompt is answered, with its text.
  std::function<void(const std::string& prompt)> on_prompt;
  int prompts = 0;
  std::vector<std::string> hidden;  // the hidden prompts' texts, in turn
  std::vector<std::string> errors;  // PAM_ERROR_MSG texts
};

Conversation Answering(std::vector<std::string> passwords);
Conversation Failing();
int Converse(int n, const pam_message** msgs, pam_response** resp, void* data);

// The outcome of one pam_authenticate (and pam_acct_mgmt after a success).
struct PamRun {
  int auth = -1;
  int account = -1;  // -1 when not asked
  Conversation conv;
  std::chrono::milliseconds took{0};
  std::string authtok;  // PAM_AUTHTOK after pam_authenticate
};

std::string HostName();
int OpenDescriptors();
int Threads();

class PamModule : public AgentSandbox {
 protected:
  std::string ConfDir() const { return root_ + "/pam.d"; }

  // A service file whose lines name the module by its path ("MODULE").
  std::string Service(const std::string& name, std::string lines);
  // The module alone, with `options`, against the sandbox's agent (without
  // the failure delay, which a test of many failures would wait out).
  std::string Plain(const std::string& options = "");

  PamRun Authenticate(const std::string& service, const std::string& user, Conversation conv);
  PamRun WithPassword(const std::string& service, const std::string& user, const std::string& password) {
    return Authenticate(service, user, Answering({password}));
  }
  // Authenticate in a child process of real and effective uid `uid` (and
  // its groups), as a screen locker of that user runs; the conversation's
  // outcome comes back (not its hook's effects).
  PamRun AuthenticateAs(uid_t uid, gid_t gid, const std::string& service, const std::string& user, Conversation conv);

  // orvexa-signin with `args` and extra environment variables.
  ToolRun SigninWith(const std::vector<std::string>& args, const EnvVars& env);

  // A directory user with its own status or mark, and a fresh password.
  void AddUserWith(const std::string& username, const std::string& param);

  int services_ = 0;
};

// The machine's own accounts (account backend "system") in a private mount
// namespace, with the package's pam-auth-update profile in a private copy of
// Debian's PAM configuration.
class PamSystemStack : public PamModule {
 protected:
  void SetUp() override;
  void TearDown() override;
  bool UsersSynchronized() override;

  // Runs a tool that must succeed.
  void Run(const std::vector<std::string>& argv);
  // A local account with `password` as its local password (or none).
  void AddLocalUser(const std::string& name, const std::string& password, const std::vector<std::string>& extra = {});
  uid_t UidOf(const std::string& name);
  // pam-auth-update with the package's profile enabled, as the package's
  // installation runs it.
  void EnableProfile();

  // The stack pam-auth-update wrote into the private /etc/pam.d, its lines
  // copied into one service file (an include would be looked up beside the
  // system's files), with the module named by its path and pointed at the
  // sandbox's agent, plus `module_options`.
  std::string SystemStack(const std::string& module_options = "");
  // The same stack as a service of the private /etc/pam.d, for programs
  // that read their services there (pamtester); returns its name.
  std::string SystemService(const std::string& module_options = "");

  // pamtester authenticating `user` on `service` with `password` typed at
  // its prompt, run through setpriv with `setpriv_options` (as root when
  // empty): AsUser is a program of the user itself, as a screen locker is.
  ToolRun Pamtester(const std::string& setpriv_options, const std::string& service, const std::string& user,
                    const std::string& password);
  static std::string AsUser(const std::string& user);

  std::unique_ptr<user::linux_accounts::testing::PrivateSystemRoot> root_view_;
  std::vector<std::string> bound_;
};

}  // namespace orvexa::system_test
