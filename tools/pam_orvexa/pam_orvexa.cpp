// pam_orvexa.so: the sign-in component on Linux. Directory users sign in to
// the machine through PAM: the module runs the "auth" handshake over the
// agent's sign-in socket with the password PAM collected (the agent checks it
// against the directory's verifier, online or from its local stores) and
// records the sign-in through "add_activity". When the agent's last answer of
// the handshake asks for a one-time code, the module asks the user for it
// through the conversation ("Verification code: ", never echoed, also when
// the password came from an earlier module) and sends it on the now
// encrypted connection ("verify_code"); only a right code signs the user in.
// A directory user whose account the agent does not keep yet (the first
// sign-in here) has the agent make it through "create_account" on the same
// connection, once signed in.
//
// Options (in the PAM service file):
//   socket=PATH      the agent's socket (default /run/vantorix-service); the
//                    list of the accounts the agent keeps lies beside it
//   probe_timeout=SECONDS  how long the agent may take to answer at all
//                    (default 2): a hung or overloaded agent costs a local
//                    user no more than that
//   timeout=SECONDS  bound of the sign-in exchange once the agent answered
//                    (default 30: the agent may wait for the directory)
//   nodelay          no failure delay (by default a failed sign-in asks PAM
//                    for the usual 2 seconds)
//   debug            log the steps through pam_syslog (never a password)
//   use_first_pass   take the password an earlier module collected; fail
//                    when there is none
//   try_first_pass   take it when there is one; ask again when it is wrong
//
// Rules of a module that lives inside other programs (login, sshd, su,
// sudo, display managers): no state beyond what the PAM handle holds, no
// threads, no signal handlers, no exit, no exception crossing into C, every
// descriptor close-on-exec and closed before returning, every copy of the
// password and of the code the module makes wiped (the code never goes into
// a PAM item nor a log). Only the pam_sm_* functions are exported.
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

#include "lib/base/fd.h"
#include "lib/ipc/client/code_sign_in.h"
#include "lib/ipc/client/signin_client.h"
#include "lib/ipc/wire/pipe.h"
#include "lib/ipc/wire/records.h"
#include "lib/user/context/managed_list.h"
#include "lib/user/context/user_ctx.h"
#include "lib/user/linux/text/account_text.h"

namespace orvexa::pam {

namespace {

// The agent's socket. Fixed here, never taken from the environment: su and
// sudo run this module with their caller's environment, and a socket the
// caller chose could answer "yes" to any password.
constexpr const char* kDefaultSocket = "/run/vantorix-service";
constexpr int kDefaultTimeoutSeconds = 30;
constexpr int kDefaultProbeTimeoutSeconds = 2;
// The delay PAM applies after a failed sign-in, in microseconds.
constexpr unsigned kFailDelayMicroseconds = 2'000'000;
// A longer list is not the agent's.
constexpr off_t kMaxManagedList = 16 << 20;
// Longer passwords are refused without asking the agent.
constexpr std::size_t kMaxPassword = 4096;
// Longer user names are refused without asking the agent.
constexpr std::size_t kMaxUsername = 256;
// Longer one-time codes are refused without asking the agent.
// The digits of a one-time code.
constexpr std::size_t kCodeDigits = 6;
// The PAM data that marks the user this module authenticated in this handle.
constexpr const char* kAuthenticatedData = "pam_orvexa_authenticated";

constexpr const char* kMsgMayNotSignIn = "This account may not sign in to this computer.";
constexpr const char* kMsgDisabled = "This account is disabled.";
constexpr const char* kMsgChangePassword = "Change your password in the directory, then sign in again.";
constexpr const char* kMsgChangeInDirectory = "Change your password in the directory.";
constexpr const char* kMsgUnavailable = "The sign-in service is not available; try again shortly.";
constexpr const char* kMsgWrongCode = "Wrong verification code.";
// The program answered the code's prompt with the password: it cannot ask a
// person for a code (sshd's password method).
constexpr const char* kMsgCodeNotAsked =
    "This sign-in needs a verification code, which this program did not ask for "
    "(over ssh: use keyboard-interactive).";
// What the user is told when the agent's refusal for a missing second
// factor says nothing printable.
constexpr const char* kMsgSecondFactorMissing = ipc::kSecondFactorMissingReason;
// The longest text of the agent's that the module shows the user.
constexpr std::size_t kMaxShownReason = 512;

struct Options {
  std::string socket = kDefaultSocket;
  std::chrono::seconds timeout{kDefaultTimeoutSeconds};
  std::chrono::seconds probe_timeout{kDefaultProbeTimeoutSeconds};
  bool debug = false;
  bool nodelay = false;
  bool use_first_pass = false;
  bool try_first_pass = false;
};

// A text that is wiped when it goes (the password's copies).
class WipedText {
 public:
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { Clear(); }
  void Assign(const char* text) {
    Clear();
    // Reserve first, so the copy never reallocates and leaves a stray copy.
    std::size_t n = std::strlen(text);
    s_.reserve(n);
    s_.append(text, n);
  }
  void Clear() {
    if (s_.capacity() > 0) OPENSSL_cleanse(s_.data(), s_.capacity());
    s_.clear();
  }
  std::string_view View() const { return s_; }
  std::size_t Size() const { return s_.size(); }

 private:
  std::string s_;
};

void Debug(pam_handle_t* pamh, const Options& opt, const std::string& text) {
  if (opt.debug) pam_syslog(pamh, LOG_DEBUG, "%s", text.c_str());
}

// A number of seconds from 1 to an hour, or nothing.
std::optional<std::chrono::seconds> Seconds(std::string_view text) {
  std::string value(text);
  char* end = nullptr;
  long seconds = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || end == nullptr || *end != '\0' || seconds <= 0 || seconds > 3600) return std::nullopt;
  return std::chrono::seconds(seconds);
}

Options ParseOptions(pam_handle_t* pamh, int argc, const char** argv) {
  Options opt;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (arg == "debug") {
      opt.debug = true;
    } else if (arg == "nodelay") {
      opt.nodelay = true;
    } else if (arg == "use_first_pass") {
      opt.use_first_pass = true;
    } else if (arg == "try_first_pass") {
      opt.try_first_pass = true;
    } else if (arg.starts_with("socket=") && arg.size() > 7) {
      opt.socket = std::string(arg.substr(7));
    } else if (arg.starts_with("timeout=")) {
      if (auto seconds = Seconds(arg.substr(8))) {
        opt.timeout = *seconds;
      } else {
        pam_syslog(pamh, LOG_ERR, "bad option %s; the time-out stays %d seconds", argv[i],
                   kDefaultTimeoutSeconds);
      }
    } else if (arg.starts_with("probe_timeout=")) {
      if (auto seconds = Seconds(arg.substr(14))) {
        opt.probe_timeout = *seconds;
      } else {
        pam_syslog(pamh, LOG_ERR, "bad option %s; the probe time-out stays %d seconds", argv[i],
                   kDefaultProbeTimeoutSeconds);
      }
    } else {
      pam_syslog(pamh, LOG_ERR, "unknown option %s (ignored)", argv[i]);
    }
  }
  return opt;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether the agent could sign this name in at all: not empty, not too
// long, no control characters, not one of the reserved accounts.
bool AcceptableName(std::string_view name) {
  if (name.empty() || name.size() > kMaxUsername) return false;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return !SameNameIgnoringCase(name, user::context::kGuestAccountName) &&
         !SameNameIgnoringCase(name, user::context::kServiceAccountName);
}

// The uid of the account `name` of the local account file, if it has one.
// Only the file: the name service also answers for directory users who have
// no account yet, and for the accounts the agent made, which are no system
// accounts of this machine.
std::optional<uid_t> LocalFileUid(const std::string& name) {
  std::FILE* file = std::fopen("/etc/passwd", "re");
  if (file == nullptr) return std::nullopt;
  std::optional<uid_t> uid;
  struct passwd pw {};
  struct passwd* entry = nullptr;
  std::vector<char> buf(16384);
  while (fgetpwent_r(file, &pw, buf.data(), buf.size(), &entry) == 0 && entry != nullptr) {
    if (name == entry->pw_name) {
      uid = entry->pw_uid;
      break;
    }
  }
  std::fclose(file);
  return uid;
}

// Whether `name` is a local account that the agent never keeps (root, the
// system accounts outside login.defs' range of regular users, nobody): a
// directory user of that name must not sign it in; pam_unix answers for it.
bool IsSystemAccount(const std::string& name) {
  user::linux_accounts::UidRange range;
  std::ifstream defs("/etc/login.defs");
  if (defs) {
    std::stringstream text;
    text << defs.rdbuf();
    range = user::linux_accounts::ParseUidRange(text.str());
  }
  // A system uid from any name service (a directory of other programs,
  // systemd's dynamic users) is a system account all the same.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_uid < range.min) {
    return true;
  }
  const std::optional<uid_t> uid = LocalFileUid(name);
  if (!uid) return false;
  return !range.Holds(*uid) || name == "nobody";
}

// The folder of the agent's socket.
std::string SocketFolder(const std::string& socket) {
  std::size_t slash = socket.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : socket.substr(0, slash);
}

// Whether `name` is one of the accounts the agent keeps for directory users:
// those sign in only through the agent, never through a local password,
// whether the agent answers or not. The agent publishes the list beside its
// socket; a file that root does not own, that others may write, or that is
// not the agent's list is not taken for it.
bool IsManagedAccount(const Options& opt, const std::string& name) {
  const std::string path = SocketFolder(opt.socket) + "/" + user::context::kManagedFileName;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0 ||
      st.st_size > kMaxManagedList) {
    return false;
  }
  Result<std::string> text = ReadAll(fd.Get());
  if (!text) return false;
  std::string_view rest(*text);
  auto next_line = [&rest]() {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return line;
  };
  if (next_line() != user::context::kManagedFileHeader) return false;
  while (!rest.empty()) {
    if (next_line() == name) return true;
  }
  return false;
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// The password an earlier module left in PAM_AUTHTOK, if any.
bool StackedPassword(pam_handle_t* pamh, WipedText& out) {
  const void* item = nullptr;
  if (pam_get_item(pamh, PAM_AUTHTOK, &item) != PAM_SUCCESS || item == nullptr) return false;
  out.Assign(static_cast<const char*>(item));
  return true;
}

// Asks for the password through the conversation and leaves it in
// PAM_AUTHTOK for the modules after this one.
int PromptPassword(pam_handle_t* pamh, WipedText& out) {
  char* response = nullptr;
  int rc = pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, &response, "%s", "Password: ");
  if (rc != PAM_SUCCESS) {
    if (response != nullptr) {
      OPENSSL_cleanse(response, std::strlen(response));
      std::free(response);
    }
    return rc;
  }
  if (response == nullptr) return PAM_CONV_ERR;
  out.Assign(response);
  rc = pam_set_item(pamh, PAM_AUTHTOK, response);
  OPENSSL_cleanse(response, std::strlen(response));
  std::free(response);
  return rc;
}

// What the user answered when asked for the one-time code.
struct CodeAnswer {
  int rc = PAM_SUCCESS;  // the conversation's result
  // Something typed that is no code: not exactly six ASCII digits. Never
  // sent to the agent.
  bool not_a_code = false;
  // The password again: a program that answers every hidden prompt with the
  // password it holds (sshd's password method does). Never sent either.
  bool the_password = false;
};

// Whether `text` can be a one-time code at all: six ASCII digits.
bool LooksLikeCode(std::string_view text) {
  return text.size() == kCodeDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Asks for the one-time code through the conversation, never echoed, into
// `code` (the sign-in's wiped buffer). It becomes no PAM item: no module
// after this one has a use for it. Asked for also when the password came
// from an earlier module: that module never asked for a code.
CodeAnswer PromptCode(pam_handle_t* pamh, std::string_view password, std::string& code) {
  CodeAnswer answer;
  char* response = nullptr;
  answer.rc = pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, &response, "%s", "Verification code: ");
  if (answer.rc == PAM_SUCCESS && response == nullptr) answer.rc = PAM_CONV_ERR;
  if (response == nullptr) return answer;
  const std::size_t n = std::strlen(response);
  const std::string_view typed(response, n);
  if (answer.rc == PAM_SUCCESS) {
    answer.the_password = n == password.size() && CRYPTO_memcmp(response, password.data(), n) == 0;
    answer.not_a_code = !typed.empty() && !LooksLikeCode(typed);
  }
  if (answer.rc == PAM_SUCCESS && !answer.the_password && !answer.not_a_code) {
    code.reserve(n);
    code.append(response, n);
  }
  OPENSSL_cleanse(response, n);
  std::free(response);
  return answer;
}

// What one sign-in through the agent came to.
struct Outcome {
  int result = PAM_AUTHINFO_UNAVAIL;
  std::string message;          // for the user, or none
  bool record = false;          // a directory user's sign-in to record
  std::string why;              // for the debug log
  bool wrong_password = false;  // the agent refused the password itself
  bool conversation = false;    // the result is the conversation's
};

// The agent refused the password (a try_first_pass module asks again).
Outcome WrongPassword(std::string why) {
  Outcome out{PAM_AUTH_ERR, "", true, std::move(why)};
  out.wrong_password = true;
  return out;
}

// The agent's reason as the user may be shown it: printable, bounded, else
// `fallback`.
std::string Shown(std::string_view reason, const char* fallback) {
  std::string out;
  for (char c : reason.substr(0, kMaxShownReason)) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) out.push_back(c);
  }
  return out.empty() ? fallback : out;
}

// The PAM result of the agent's answer to the handshake.
Outcome Classify(const ipc::ClientResult<ipc::SignInInfo>& answer) {
  if (answer) return Outcome{PAM_SUCCESS, "", true, "signed in"};
  const ipc::ClientFailure& f = answer.error();
  std::string why = f.Text();
  switch (f.code) {
    case ipc::E_AUTH_FAIL:
      return WrongPassword(why);
    case ipc::E_NO_PERMISSION:
      // The agent answers this for a user the directory does not know and
      // for one it forbids alike: both are not the agent's to sign in, so
      // the stack goes on (a disabled account is refused by its expiry).
      return Outcome{PAM_USER_UNKNOWN, "", false, why};
    case ipc::E_USER_STAGED:
    case ipc::E_USER_STATUS_UNKNOWN:
      return Outcome{PAM_AUTH_ERR, kMsgMayNotSignIn, true, why};
    case ipc::E_USER_DISABLED:
      return Outcome{PAM_AUTH_ERR, kMsgDisabled, true, why};
    case ipc::E_USER_PWD_PENDING:
    case ipc::E_USER_PWD_EXPIRED:
      return Outcome{PAM_AUTH_ERR, kMsgChangePassword, true, why};
    case ipc::E_SECOND_FACTOR_MISSING:
      // The sign-in needs a code and the account has no key for one.
      return Outcome{PAM_AUTH_ERR, Shown(f.reason, kMsgSecondFactorMissing), true, why};
    case ipc::ClientFailure::kLocalFailure:
      // The agent's own proof did not match ours: it holds another verifier
      // than the password makes. Not a sign-in.
      if (f.reason == "the agent's proof did not match") return WrongPassword(why);
      return Outcome{PAM_AUTHINFO_UNAVAIL, "", false, why};
    default:
      // No answer from the directory and no local record, or the agent failed.
      return Outcome{PAM_AUTHINFO_UNAVAIL, "", false, why};
  }
}

// The PAM result of the agent's answer to the code: a wrong, replayed,
// older or malformed code reads alike, and so does one the failed sign-ins'
// throttle did not let be checked.
Outcome ClassifyCode(const ipc::ClientResult<ipc::SignInInfo>& answer) {
  if (answer) return Outcome{PAM_SUCCESS, "", true, "signed in with the code"};
  const ipc::ClientFailure& f = answer.error();
  if (f.code == ipc::E_AUTH_FAIL) return Outcome{PAM_AUTH_ERR, kMsgWrongCode, true, "the code: " + f.Text()};
  return Outcome{PAM_AUTHINFO_UNAVAIL, "", false, "the code: " + f.Text()};
}

// The PAM result of a code that was not given.
Outcome Unasked(pam_handle_t* pamh, const CodeAnswer& answer) {
  if (answer.rc != PAM_SUCCESS) {
    Outcome out{answer.rc, "", false,
                std::string("the conversation failed at the code: ") + pam_strerror(pamh, answer.rc)};
    out.conversation = true;
    return out;
  }
  if (answer.the_password) {
    return Outcome{PAM_AUTH_ERR, kMsgCodeNotAsked, false,
                   "refused without asking the agent: the answer to the code's prompt was the password"};
  }
  if (answer.not_a_code) {
    return Outcome{PAM_AUTH_ERR, kMsgWrongCode, false, "refused without asking the agent: not six digits"};
  }
  return Outcome{PAM_AUTH_ERR, "", false, "no code given"};
}

// Whether the socket's peer is root or this process's own user (the agent
// runs as root; a socket someone else serves is not the agent).
bool TrustedPeer(ipc::SigninClient& client) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(client.Conn().Fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == ::geteuid();
}

// Connects to the agent and makes sure it answers at all within the probe
// time-out ("check_master_key"); only then does the exchange get its whole
// time-out. A hung or flooded agent so costs little.
Result<std::unique_ptr<ipc::SigninClient>> ConnectToAgent(const Options& opt) {
  auto client = ipc::SigninClient::Connect(opt.socket, opt.probe_timeout);
  if (!client) return Fail(client.error());
  if (!TrustedPeer(**client)) return Fail("the socket is not served by root");
  if (auto alive = (*client)->Call("check_master_key", ipc::Json::object()); !alive) {
    return Fail("the agent did not answer in time: " + alive.error().Text());
  }
  (*client)->Conn().SetReadDeadline(std::chrono::steady_clock::now() + opt.timeout);
  return client;
}

// "user_login_succeeded" or "user_login_failed" with the user and the host.
void RecordSignIn(pam_handle_t* pamh, const Options& opt, ipc::SigninClient& client,
                  const std::string& username, bool succeeded) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  ipc::Json data{{"level", succeeded ? 0 : 1},
                 {"log_time", now.count()},
                 {"actor", username},
                 {"event", succeeded ? "user_login_succeeded" : "user_login_failed"},
                 {"display_args", ipc::Json::array({username, HostName()})}};
  auto r = client.Call("add_activity", data);
  if (!r) Debug(pamh, opt, "recording the sign-in failed: " + r.error().Text());
}

// After the agent's yes for a directory user whose account it does not keep:
// the agent makes the account the handshake signed in ("created" false when
// there was one already). Without an account the user cannot go on, so a
// failure fails the sign-in.
Outcome MakeAccount(ipc::SigninClient& client, Outcome out) {
  auto made = client.Call("create_account", ipc::Json::object());
  auto unmade = [](std::string why) {
    return Outcome{PAM_AUTHINFO_UNAVAIL, "", false, "signed in, but the account was not made: " + why};
  };
  if (!made) return unmade(made.error().Text());
  const ipc::Json* created = made->is_object() && made->contains("created") ? &(*made)["created"] : nullptr;
  if (created == nullptr || !created->is_boolean()) return unmade("the agent's answer says nothing of it");
  out.why += created->get<bool>() ? "; the account was made" : "; the account was there";
  return out;
}

// The handshake and, when the agent asks for it, the code: the PAM result of
// the step where the sign-in ended.
struct AgentSignIn {
  std::unique_ptr<ipc::SigninClient> client;  // the connection of the last step, if any
  Outcome out;
};

AgentSignIn RunSignIn(pam_handle_t* pamh, const Options& opt, const std::string& username,
                      std::string_view password) {
  CodeAnswer answer;
  auto ask = [pamh, password, &answer](std::string& code) -> ipc::ClientResult<void> {
    answer = PromptCode(pamh, password, code);
    if (answer.rc != PAM_SUCCESS || answer.the_password || answer.not_a_code || code.empty()) {
      return std::unexpected(ipc::ClientFailure{ipc::ClientFailure::kLocalFailure, "no code"});
    }
    return {};
  };
  ipc::CodeSignIn done = ipc::SignInWithCode([&opt] { return ConnectToAgent(opt); }, username, password, ask,
                                             {.code_timeout = opt.timeout});
  AgentSignIn out{std::move(done.client), {}};
  switch (done.step) {
    case ipc::SignInStep::kHandshake:
      out.out = Classify(done.result);
      break;
    case ipc::SignInStep::kAskCode:
      out.out = Unasked(pamh, answer);
      break;
    case ipc::SignInStep::kCode:
      out.out = ClassifyCode(done.result);
      break;
  }
  return out;
}

// `make_account`: the user's account is not one the agent keeps, and this
// process is root's (only root may have it made).
Outcome SignIn(pam_handle_t* pamh, const Options& opt, const std::string& username, std::string_view password,
               bool make_account) {
  AgentSignIn signed_in = RunSignIn(pamh, opt, username, password);
  Outcome out = std::move(signed_in.out);
  if (signed_in.client == nullptr) return out;
  ipc::SigninClient& client = *signed_in.client;
  if (out.result == PAM_SUCCESS && make_account) out = MakeAccount(client, std::move(out));
  // Only root's sign-ins are ours to record: the agent records those of
  // other programs (a screen locker running as its user) itself.
  if (out.record && ::geteuid() == 0) RecordSignIn(pamh, opt, client, username, out.result == PAM_SUCCESS);
  return out;
}

// For an account the agent keeps, every way but the agent's yes ends the
// sign-in here: the stack must not go on to a local password. A failed
// conversation is the application's, as when it fails at the password.
Outcome ForManagedAccount(Outcome out) {
  if (out.result == PAM_SUCCESS || out.result == PAM_AUTH_ERR || out.conversation) return out;
  out.message = out.result == PAM_USER_UNKNOWN ? kMsgMayNotSignIn : kMsgUnavailable;
  out.result = PAM_AUTH_ERR;
  return out;
}

void DeleteName(pam_handle_t*, void* data, int) { delete static_cast<std::string*>(data); }

int Authenticate(pam_handle_t* pamh, int flags, const Options& opt) {
  const char* user = nullptr;
  int rc = pam_get_user(pamh, &user, nullptr);
  if (rc != PAM_SUCCESS) return rc;
  if (user == nullptr) return PAM_USER_UNKNOWN;
  const std::string username(user);
  // A success of an earlier round through this handle does not carry over.
  (void)pam_set_data(pamh, kAuthenticatedData, nullptr, nullptr);  // nothing set is no error
  if (!AcceptableName(username)) {
    Debug(pamh, opt, "left to the other modules: the name is not one the agent signs in");
    return PAM_IGNORE;
  }
  // An account the agent keeps is never a system account, though its uid
  // may lie above login.defs' range (the uid range of the agent's accounts).
  const bool managed = IsManagedAccount(opt, username);
  if (!managed && IsSystemAccount(username)) {
    Debug(pamh, opt, "left to the other modules: a system account of this machine");
    return PAM_USER_UNKNOWN;
  }
  const bool make_account = !managed && ::geteuid() == 0;
  // Guessing is slowed: PAM waits this long after a failure (the stack's
  // longest asked delay wins).
  if (!opt.nodelay) (void)pam_fail_delay(pamh, kFailDelayMicroseconds);  // the delay is a courtesy

  WipedText password;
  const bool stacked = (opt.use_first_pass || opt.try_first_pass) && StackedPassword(pamh, password);
  if (!stacked) {
    if (opt.use_first_pass) {
      Debug(pamh, opt, "use_first_pass: no password from an earlier module");
      return PAM_AUTH_ERR;
    }
    if (rc = PromptPassword(pamh, password); rc != PAM_SUCCESS) {
      Debug(pamh, opt, std::string("the conversation failed: ") + pam_strerror(pamh, rc));
      return rc;
    }
  }
  if (password.Size() > kMaxPassword) {
    Debug(pamh, opt, "refused without asking the agent: the password is too long");
    return PAM_AUTH_ERR;
  }

  Outcome out = SignIn(pamh, opt, username, password.View(), make_account);
  if (out.wrong_password && stacked && opt.try_first_pass) {
    // The earlier module's password is not this user's directory password:
    // ask for it once.
    Debug(pamh, opt, "try_first_pass: the stacked password failed; asking");
    if (rc = PromptPassword(pamh, password); rc != PAM_SUCCESS) return rc;
    if (password.Size() > kMaxPassword) return PAM_AUTH_ERR;
    out = SignIn(pamh, opt, username, password.View(), make_account);
  }
  password.Clear();
  if (managed) out = ForManagedAccount(std::move(out));
  Debug(pamh, opt, "user " + username + (managed ? " (kept by the agent)" : "") + ": " + out.why);

  if (!out.message.empty() && (flags & PAM_SILENT) == 0) {
    (void)pam_error(pamh, "%s", out.message.c_str());  // a message that does not reach the user changes no result
  }
  if (out.result == PAM_SUCCESS) {
    auto* name = new std::string(username);
    if (pam_set_data(pamh, kAuthenticatedData, name, DeleteName) != PAM_SUCCESS) {
      delete name;
      return PAM_SERVICE_ERR;
    }
  }
  return out.result;
}

// Whether this handle's user is the one this module authenticated.
bool AuthenticatedHere(pam_handle_t* pamh) {
  const void* data = nullptr;
  if (pam_get_data(pamh, kAuthenticatedData, &data) != PAM_SUCCESS || data == nullptr) return false;
  const void* user = nullptr;
  if (pam_get_item(pamh, PAM_USER, &user) != PAM_SUCCESS || user == nullptr) return false;
  return *static_cast<const std::string*>(data) == static_cast<const char*>(user);
}

// Whether the agent signs this user in: the first handshake answer tells,
// and the handshake is then given up.
bool DirectoryUser(pam_handle_t* pamh, const Options& opt, const std::string& username) {
  auto client = ConnectToAgent(opt);
  if (!client) {
    Debug(pamh, opt, "cannot ask the agent: " + client.error().Text());
    return false;
  }
  bool known = false;
  ipc::ClientSecrets probe;
  probe.derive_x = [&known](const ipc::SignInInfo&, std::string_view) -> Result<srp::BigNum> {
    known = true;
    return Fail("only asking whether the user is known");
  };
  auto answer = (*client)->AuthenticateWith(username, probe);
  if (known) return true;
  if (answer) return true;
  switch (answer.error().code) {
    case ipc::E_USER_DISABLED:
    case ipc::E_USER_STAGED:
    case ipc::E_USER_PWD_PENDING:
    case ipc::E_USER_PWD_EXPIRED:
    case ipc::E_USER_STATUS_UNKNOWN:
      return true;
    default:
      return false;
  }
}

int ChangePassword(pam_handle_t* pamh, int flags, const Options& opt) {
  const char* user = nullptr;
  int rc = pam_get_user(pamh, &user, nullptr);
  if (rc != PAM_SUCCESS || user == nullptr) return PAM_IGNORE;
  const std::string username(user);
  if (!AcceptableName(username)) return PAM_IGNORE;
  if (!AuthenticatedHere(pamh) && !IsManagedAccount(opt, username) && !DirectoryUser(pamh, opt, username)) {
    return PAM_IGNORE;
  }
  if ((flags & PAM_SILENT) == 0) {
    (void)pam_error(pamh, "%s", kMsgChangeInDirectory);  // the result says it all the same
  }
  return PAM_AUTHTOK_ERR;
}

}  // namespace

}  // namespace orvexa::pam

// The entry points: each turns every exception into a PAM error here, at the
// boundary.
extern "C" {

__attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc,
                                                                const char** argv) {
  try {
    return orvexa::pam::Authenticate(pamh, flags, orvexa::pam::ParseOptions(pamh, argc, argv));
  } catch (...) {
    pam_syslog(pamh, LOG_ERR, "sign-in failed inside the module");
    return PAM_AUTHINFO_UNAVAIL;
  }
}

__attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t*, int, int, const char**) {
  return PAM_SUCCESS;
}

__attribute__((visibility("default"))) int pam_sm_acct_mgmt(pam_handle_t* pamh, int, int, const char**) {
  try {
    return orvexa::pam::AuthenticatedHere(pamh) ? PAM_SUCCESS : PAM_IGNORE;
  } catch (...) {
    return PAM_IGNORE;
  }
}

__attribute__((visibility("default"))) int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc,
                                                            const char** argv) {
  try {
    return orvexa::pam::ChangePassword(pamh, flags, orvexa::pam::ParseOptions(pamh, argc, argv));
  } catch (...) {
    pam_syslog(pamh, LOG_ERR, "password change failed inside the module");
    return PAM_AUTHTOK_ERR;
  }
}

}  // extern "C"
