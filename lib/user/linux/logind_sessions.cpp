#include "lib/user/linux/logind_sessions.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace orvexa::user::linux_accounts {
namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// What logind answers when it keeps no record of the user: no session.
constexpr const char* kNoSuchUser = "org.freedesktop.login1.NoSuchUser";

// No bus listens at the address (carried as the cause of OpenBus' error).
const Error kNoBus = Error::Named("no system bus");
// The deadline of AwaitAnswer passed.
const Error kTimedOut = Error::Named("timed out");

// Calls the release function `Free` on a non-null handle from libsystemd.
// The unref functions return the null pointer, which is of no use here.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    if (p != nullptr) (void)Free(p);
  }
};
template <typename T, auto Free>
using Ptr = std::unique_ptr<T, FreeWith<Free>>;

// The connection is closed without a flush: a flush would wait, without a
// bound, for a peer that does not read.
using BusPtr = Ptr<sd_bus, &sd_bus_close_unref>;
using SlotPtr = Ptr<sd_bus_slot, &sd_bus_slot_unref>;

// A list of texts from sd-login: each text and the array are released.
struct FreeTexts {
  void operator()(char** texts) const {
    for (char** t = texts; t != nullptr && *t != nullptr; ++t) std::free(*t);
    std::free(texts);
  }
};
using TextsPtr = std::unique_ptr<char*, FreeTexts>;

// An sd_bus_error that releases what it holds.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }

  sd_bus_error* get() { return &error_; }
  bool IsSet() const { return error_.name != nullptr; }
  bool HasName(const char* name) const { return sd_bus_error_has_name(&error_, name) != 0; }
  // "name: message", or the name alone when the peer sent no message.
  std::string Text() const {
    std::string text = error_.name != nullptr ? error_.name : "unknown error";
    if (error_.message != nullptr && *error_.message != '\0') {
      text += ": ";
      text += error_.message;
    }
    return text;
  }

 private:
  sd_bus_error error_{};
};

// The answer to one method call, filled in by OnReply.
struct CallOutcome {
  bool answered = false;
  BusError error;  // unset when the call succeeded
};

int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*ret_error*/) {
  auto* outcome = static_cast<CallOutcome*>(userdata);
  outcome->answered = true;
  if (const sd_bus_error* err = sd_bus_message_get_error(reply); err != nullptr) {
    // The copy's result is the error's own errno; the copy is what counts.
    (void)sd_bus_error_copy(outcome->error.get(), err);
  }
  return 0;
}

// The failure of connecting with result `r`; kNoBus when nothing listens.
Error ConnectError(int r) {
  Error cause = ErrnoError(-r);
  if (r == -ENOENT || r == -ECONNREFUSED) {
    return Error(fmt::format("{}: {}", kNoBus, cause)).WithCause(kNoBus);
  }
  return cause;
}

// Connects to the bus at `address`, or to the machine's system bus when it
// is empty. The connection is made without waiting for the peer.
Result<BusPtr> OpenBus(const std::string& address) {
  sd_bus* raw = nullptr;
  if (address.empty()) {
    int r = sd_bus_open_system(&raw);
    BusPtr bus(raw);
    if (r < 0) return Fail(ConnectError(r));
    return bus;
  }
  int r = sd_bus_new(&raw);
  BusPtr bus(raw);
  if (r < 0) return Fail(ErrnoError(-r));
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0 ||
      (r = sd_bus_set_bus_client(bus.get(), 1)) < 0 || (r = sd_bus_start(bus.get())) < 0) {
    return Fail(ConnectError(r));
  }
  return bus;
}

// Runs the connection until `outcome` is answered or `deadline` passes
// (then the result is kTimedOut). The deadline bounds every step: the
// handshake, the greeting and the call itself.
Result<void> AwaitAnswer(sd_bus* bus, const CallOutcome& outcome,
                         std::chrono::steady_clock::time_point deadline) {
  while (!outcome.answered) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return Fail(ErrnoError(-r));
    if (outcome.answered) break;
    if (r > 0) continue;  // more may be queued
    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(kTimedOut);
    r = sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
    if (r < 0 && r != -EINTR) return Fail(ErrnoError(-r));
  }
  return Ok();
}

}  // namespace

LogindSessions::LogindSessions(std::string state_folder, std::chrono::microseconds call_timeout,
                               std::string bus_address)
    : state_folder_(std::move(state_folder)),
      call_timeout_(call_timeout),
      bus_address_(std::move(bus_address)) {}

bool LogindSessions::SeatsFolderExists() const {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(state_folder_) / "seats", ec);
}

Result<std::vector<std::string>> LogindSessions::List(uid_t uid) {
  if (!SeatsFolderExists()) return std::vector<std::string>{};
  char** raw = nullptr;
  int r = sd_uid_get_sessions(uid, 0, &raw);
  TextsPtr texts(raw);
  // No record of the user, or no logind keeping records: no session.
  if (r == -ENOENT || r == -ENXIO) return std::vector<std::string>{};
  if (r < 0) {
    Error cause = ErrnoError(-r);
    return Fail(WrapF(cause, "sd_uid_get_sessions for uid {}: {}", uid, cause));
  }
  std::vector<std::string> ids;
  for (char** t = texts.get(); t != nullptr && *t != nullptr; ++t) ids.emplace_back(*t);
  return ids;
}

Result<void> LogindSessions::TerminateUser(uid_t uid) {
  auto fail = [uid](const std::string& reason) {
    return Failf("unable to end the sessions of uid {}: {}", uid, reason);
  };
  if (!SeatsFolderExists()) {
    return fail(fmt::format("logind is not running (no folder {}/seats)", state_folder_));
  }

  Result<BusPtr> bus = OpenBus(bus_address_);
  if (!bus) {
    if (Is(bus.error(), kNoBus)) {
      return fail(fmt::format("logind is not running ({})", bus.error()));
    }
    return fail(fmt::format("unable to connect to the system bus ({})", bus.error()));
  }

  const auto deadline = std::chrono::steady_clock::now() + call_timeout_;
  const auto timeout_usec = static_cast<std::uint64_t>(call_timeout_.count());
  CallOutcome outcome;
  sd_bus_slot* raw_slot = nullptr;
  int r = sd_bus_set_method_call_timeout(bus->get(), timeout_usec);
  if (r >= 0) {
    r = sd_bus_call_method_async(bus->get(), &raw_slot, kLogindService, kLogindPath,
                                 kLogindManager, "TerminateUser", OnReply, &outcome, "u",
                                 static_cast<std::uint32_t>(uid));
  }
  SlotPtr slot(raw_slot);  // released before the connection
  if (r < 0) return fail(fmt::format("sending TerminateUser: {}", ErrnoError(-r)));

  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(call_timeout_).count();
  if (Result<void> answer = AwaitAnswer(bus->get(), outcome, deadline); !answer) {
    if (Is(answer.error(), kTimedOut)) {
      return fail(fmt::format("logind did not answer within {} ms", waited));
    }
    return fail(fmt::format("lost the system bus ({})", answer.error()));
  }
  if (!outcome.error.IsSet() || outcome.error.HasName(kNoSuchUser)) return Ok();
  if (outcome.error.HasName(SD_BUS_ERROR_SERVICE_UNKNOWN) ||
      outcome.error.HasName(SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    return fail(fmt::format("logind is not running ({})", outcome.error.Text()));
  }
  if (outcome.error.HasName(SD_BUS_ERROR_NO_REPLY) || outcome.error.HasName(SD_BUS_ERROR_TIMEOUT)) {
    return fail(fmt::format("logind did not answer within {} ms ({})", waited,
                            outcome.error.Text()));
  }
  return fail(fmt::format("TerminateUser failed ({})", outcome.error.Text()));
}

}  // namespace orvexa::user::linux_accounts
