// Runs a short-lived program to its end: an argument vector (never a shell),
// a text on its standard input, both outputs kept, and a bound on its time.
// The account tools of the system backend run through it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace orvexa::utils {

// What a program that ran to its end left.
struct ProgramOutcome {
  int exit_status = -1;  // -1: ended by a signal
  int signal = 0;        // the signal that ended it, or 0
  std::string out;       // its standard output, at most kProgramOutputLimit bytes
  std::string err;       // its standard error, likewise

  bool Succeeded() const { return exit_status == 0; }
  // "exit status 6: usermod: user 'x' does not exist", or "killed by signal 9";
  // the standard error's last line break and surrounding white space dropped.
  std::string Describe() const;
};

inline constexpr std::size_t kProgramOutputLimit = 64 * 1024;

// The variable that makes the name service module answer from its cache
// alone (the module's kCacheOnlyEnv, lib/nss/wire/cache_format.h).
inline constexpr const char* kNameServiceCacheOnlyEnv = "ORVEXA_NSS_CACHE_ONLY";

// A run that `ProgramRun::stop` ended: the program was killed.
inline const Error ErrProgramStopped = Error::Named("stopped before it ended");
// A run that its time-out ended: the program was killed.
inline const Error ErrProgramTimedOut = Error::Named("did not end in time");

struct ProgramRun {
  // argv[0] is a path, or a name looked up in the folders of `search_path`.
  std::vector<std::string> argv;
  // Written to the program's standard input, which is then closed. It may
  // hold a secret: no copy of it is made.
  std::string_view input;
  // The whole environment of the program, and ORVEXA_NSS_CACHE_ONLY=1 unless
  // it names that variable itself (so that the name service module of the
  // account tools never asks the agent that runs them).
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  std::string search_path = "/usr/sbin:/usr/bin:/sbin:/bin";
  // A program still running after this long is killed.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // A program still running when this is cancelled is killed (none: only
  // the time-out ends it early).
  const Context* stop = nullptr;
};

// Runs the program and waits for its end. Fails when it cannot be started
// ("unable to start 'name': <reason>"), does not end in time ("'name' did
// not end within 30s and was stopped"; it is killed) or is stopped
// (ErrProgramStopped). A program that ends
// with any status is an outcome, not a failure: the caller judges it.
// Descriptors of the caller other than 0, 1 and 2 are not inherited.
[[nodiscard]] Result<ProgramOutcome> RunProgram(const ProgramRun& run);

}  // namespace orvexa::utils
