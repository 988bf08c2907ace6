#include "tools/pam_orvexa/testing/pam_sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace orvexa::system_test {

using user::linux_accounts::testing::PrivateSystemRoot;

Conversation Answering(std::vector<std::string> passwords) {
  Conversation c;
  c.passwords = std::move(passwords);
  return c;
}

Conversation Failing() {
  Conversation c;
  c.fail = true;
  return c;
}

int Converse(int n, const pam_message** msgs, pam_response** resp, void* data) {
  auto* c = static_cast<Conversation*>(data);
  if (c->fail || n <= 0) return PAM_CONV_ERR;
  for (int i = 0; i < n; ++i) {
    if (msgs[i]->msg_style == PAM_PROMPT_ECHO_OFF && c->fail_from_prompt >= 0 && c->prompts >= c->fail_from_prompt) {
      c->hidden.emplace_back(msgs[i]->msg);
      ++c->prompts;
      return PAM_CONV_ERR;
    }
  }
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    switch (msgs[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: {
        c->hidden.emplace_back(msgs[i]->msg);
        if (c->on_prompt) c->on_prompt(msgs[i]->msg);
        const std::string& pw = c->passwords.empty()
                                    ? std::string()
                                    : c->passwords[std::min<std::size_t>(static_cast<std::size_t>(c->prompts),
                                                                         c->passwords.size() - 1)];
        ++c->prompts;
        out[i].resp = strdup(pw.c_str());
        break;
      }
      case PAM_ERROR_MSG:
        c->errors.emplace_back(msgs[i]->msg);
        break;
      default:
        break;
    }
  }
  *resp = out;
  return PAM_SUCCESS;
}

std::string HostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof(buf) - 1);
  return buf;
}
int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d != nullptr && ::readdir(d) != nullptr) ++n;
  if (d != nullptr) ::closedir(d);
  return n;
}
int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// --- PamModule ---

std::string PamModule::Service(const std::string& name, std::string lines) {
  std::filesystem::create_directories(ConfDir());
  for (std::size_t at; (at = lines.find("MODULE")) != std::string::npos;) {
    lines.replace(at, 6, ORVEXA_PAM_MODULE);
  }
  std::ofstream(ConfDir() + "/" + name) << lines;
  return name;
}

std::string PamModule::Plain(const std::string& options) {
  return Service("orvexa-plain" + std::to_string(services_++),
                 "auth required MODULE nodelay socket=" + SocketPath() + " timeout=20 " + options +
                     "\naccount required MODULE\n");
}

PamRun PamModule::Authenticate(const std::string& service, const std::string& user, Conversation conv) {
  PamRun run;
  run.conv = std::move(conv);
  pam_conv pc{&Converse, &run.conv};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start_confdir(service.c_str(), user.c_str(), &pc, ConfDir().c_str(), &pamh);
  EXPECT_EQ(rc, PAM_SUCCESS);
  if (rc != PAM_SUCCESS) return run;
  auto start = std::chrono::steady_clock::now();
  run.auth = pam_authenticate(pamh, 0);
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const void* token = nullptr;
  if (pam_get_item(pamh, PAM_AUTHTOK, &token) == PAM_SUCCESS && token != nullptr) {
    run.authtok = static_cast<const char*>(token);
  }
  if (run.auth == PAM_SUCCESS) run.account = pam_acct_mgmt(pamh, 0);
  pam_end(pamh, run.auth);
  return run;
}

PamRun PamModule::AuthenticateAs(uid_t uid, gid_t gid, const std::string& service, const std::string& user,
                                 Conversation conv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return PamRun{};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    if (::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      PamRun run = Authenticate(service, user, std::move(conv));
      report = json{{"auth", run.auth},
                    {"account", run.account},
                    {"prompts", run.conv.prompts},
                    {"hidden", run.conv.hidden},
                    {"errors", run.conv.errors}}
                   .dump();
    }
    for (std::size_t at = 0; at < report.size();) {
      const ssize_t n = ::write(fds[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);  // nothing of the test's own runs in the child past this
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  PamRun run;
  run.conv = std::move(conv);
  const json doc = json::parse(text, nullptr, false);
  EXPECT_TRUE(doc.is_object()) << "the child as uid " << uid << " reported nothing";
  if (!doc.is_object()) return run;
  run.auth = doc.value("auth", -1);
  run.account = doc.value("account", -1);
  run.conv.prompts = doc.value("prompts", 0);
  run.conv.hidden = doc.value("hidden", std::vector<std::string>{});
  run.conv.errors = doc.value("errors", std::vector<std::string>{});
  return run;
}

ToolRun PamModule::SigninWith(const std::vector<std::string>& args, const EnvVars& env) {
  std::vector<std::string> argv{ORVEXA_SIGNIN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv, env);
}

void PamModule::AddUserWith(const std::string& username, const std::string& param) {
  std::string password = NewPassword();
  CtlAnswer a = Ctl({"add-user", "username=" + username, "display_name=" + username, param, "--password-env",
                     "SYSTEM_TEST_PASSWORD"},
                    {{"SYSTEM_TEST_PASSWORD", password}});
  ASSERT_TRUE(a.ok()) << "add-user " << username << ": " << a.err;
  passwords_[username] = password;
}

// --- PamSystemStack ---

void PamSystemStack::SetUp() {
  auto root = PrivateSystemRoot::Enter();
  if (!root) GTEST_SKIP() << "no private system root here: " << root.error().Text();
  root_view_ = std::move(*root);
  AgentSandbox::SetUp();
  if (HasFatalFailure()) return;
  // Programs of other users (a screen locker) reach the socket and the list
  // of the accounts the agent keeps; the data folder stays root's.
  std::filesystem::permissions(root_, std::filesystem::perms(0755));
  std::filesystem::permissions(PipeDir(), std::filesystem::perms(0755));
  // pam-auth-update reads its profiles from /usr/share/pam-configs and keeps
  // its state in /var/lib/pam: private copies of both, inside the namespace.
  // Its debconf database is private too, so that tests running side by side
  // do not wait for each other's lock.
  for (const std::string dir : {"/usr/share/pam-configs", "/var/lib/pam", "/var/cache/debconf"}) {
    const std::string copy = root_ + "/bound" + dir;
    std::filesystem::create_directories(copy);
    std::filesystem::copy(dir, copy, std::filesystem::copy_options::recursive);
    ASSERT_EQ(::mount(copy.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << dir;
    bound_.push_back(dir);
  }
  std::filesystem::copy_file(std::string(ORVEXA_SOURCE_DIR) + "/packaging/pam-configs/orvexa",
                             "/usr/share/pam-configs/orvexa");
  ASSERT_NO_FATAL_FAILURE(StartDirectory());
}

void PamSystemStack::TearDown() {
  if (root_view_ == nullptr) return;
  AgentSandbox::TearDown();
  for (auto it = bound_.rbegin(); it != bound_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  root_view_.reset();
}

bool PamSystemStack::UsersSynchronized() {
  for (const auto& [name, full] : display_names_) {
    ToolRun run = RunTool({"/usr/bin/getent", "passwd", name});
    if (run.out.find(":" + full) == std::string::npos) return false;
  }
  return true;
}

void PamSystemStack::Run(const std::vector<std::string>& argv) {
  ToolRun run = RunTool(argv);
  ASSERT_EQ(run.exit_code, 0) << argv[0] << ": " << run.err;
}

void PamSystemStack::AddLocalUser(const std::string& name, const std::string& password,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> add{"/usr/sbin/useradd", "-m"};
  add.insert(add.end(), extra.begin(), extra.end());
  add.push_back(name);
  ASSERT_NO_FATAL_FAILURE(Run(add));
  if (password.empty()) return;
  // openssl reads the password from its standard input: through a shell
  // that takes it from the environment, never from the command line.
  ToolRun hash = RunTool({"/bin/sh", "-c", "printf '%s\\n' \"$TEST_PASSWORD\" | /usr/bin/openssl passwd -6 -stdin"},
                 {{"TEST_PASSWORD", password}});
  ASSERT_EQ(hash.exit_code, 0) << hash.err;
  ASSERT_NO_FATAL_FAILURE(Run({"/usr/sbin/usermod", "-p", hash.out.substr(0, hash.out.find('\n')), name}));
}

uid_t PamSystemStack::UidOf(const std::string& name) {
  struct passwd* pw = ::getpwnam(name.c_str());
  EXPECT_NE(pw, nullptr) << name;
  return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
}

void PamSystemStack::EnableProfile() {
  ASSERT_NO_FATAL_FAILURE(Run({"/usr/sbin/pam-auth-update", "--package", "--force", "--enable", "orvexa"}));
  const std::string auth = ReadFile("/etc/pam.d/common-auth");
  ASSERT_NE(auth.find("pam_orvexa.so"), std::string::npos) << auth;
  ASSERT_LT(auth.find("pam_orvexa.so"), auth.find("pam_unix.so")) << auth;
  // The first session of an account made at the first sign-in makes its home.
  const std::string session = ReadFile("/etc/pam.d/common-session");
  ASSERT_NE(session.find("session\toptional\tpam_mkhomedir.so umask=0077"), std::string::npos) << session;
}

std::string PamSystemStack::SystemStack(const std::string& module_options) {
  std::string text;
  for (const std::string name : {"common-auth", "common-account"}) text += ReadFile("/etc/pam.d/" + name);
  std::string with = std::string(ORVEXA_PAM_MODULE) + " socket=" + SocketPath();
  if (!module_options.empty()) with += " " + module_options;
  for (std::size_t at = 0; (at = text.find("pam_orvexa.so", at)) != std::string::npos; at += with.size()) {
    text.replace(at, 13, with);
  }
  return Service("orvexa-system" + std::to_string(services_++), text);
}

std::string PamSystemStack::SystemService(const std::string& module_options) {
  const std::string name = SystemStack(module_options);
  std::filesystem::copy_file(ConfDir() + "/" + name, "/etc/pam.d/" + name,
                             std::filesystem::copy_options::overwrite_existing);
  return name;
}

std::string PamSystemStack::AsUser(const std::string& user) {
  return "--reuid=" + user + " --regid=" + user + " --init-groups";
}

ToolRun PamSystemStack::Pamtester(const std::string& setpriv_options, const std::string& service,
                                  const std::string& user, const std::string& password) {
  // The password reaches pamtester's prompt through a pipe, from the
  // environment of the shell that writes it, never from a command line.
  const std::string run_as = setpriv_options.empty() ? "" : "/usr/bin/setpriv " + setpriv_options + " ";
  const std::string script = "printf '%s\\n' \"$TEST_PASSWORD\" | exec " + run_as + "/usr/bin/pamtester -v " +
                             service + " \"$TEST_USER\" authenticate";
  EnvVars env{{"TEST_PASSWORD", password}, {"TEST_USER", user}};
  // A module built with sanitizers needs their runtimes loaded first, and
  // pam_unix's libcrypt with them (the runtimes intercept crypt_r).
  if (const std::string preload = ORVEXA_SANITIZER_PRELOAD; !preload.empty()) {
    env.emplace_back("LD_PRELOAD", preload);
    env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  }
  return RunTool({"/bin/sh", "-c", script}, env);
}

}  // namespace orvexa::system_test
