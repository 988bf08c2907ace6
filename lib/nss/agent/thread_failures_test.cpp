// When the process can make no more threads, every part that starts one
// fails with an error, and nothing is thrown.
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "lib/login_manager/errors.h"
#include "lib/nss/agent/coalesced_task.h"
#include "lib/nss/agent/file_watcher.h"
#include "lib/nss/agent/lookup_server.h"
#include "lib/nss/agent/nss_service.h"
#include "lib/nss/agent/testing/etc_fixture.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::nss::agent {
namespace {

// A user nothing else runs as (one of its own for each process, so that runs
// of the test side by side do not share it): its tasks are this process
// alone.
uid_t LoneUser() { return static_cast<uid_t>(3'000'000'000u + static_cast<unsigned>(::getpid())); }

// Lets the user (this process alone) have `tasks` tasks in all.
bool LimitTasks(rlim_t tasks) {
  const rlimit limit{tasks, 3};
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// "" when `r` failed because a thread could not start; else what happened.
template <class T>
std::string ThreadFailure(const char* what, const Result<T>& r) {
  if (r) return std::string(what) + " started";
  if (r.error().Text().find("unable to start the thread") == std::string::npos) {
    return std::string(what) + ": " + r.error().Text();
  }
  return "";
}

std::string StartEachWithoutThreads(const std::string& dir, const std::string& etc) {
  const uid_t user = LoneUser();
  if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) return "setuid";
  // One task for the user: this one. Every new thread is refused.
  if (!LimitTasks(1)) return "setrlimit";

  if (auto f = ThreadFailure("the task", CoalescedTask::Start([] {})); !f.empty()) return f;
  if (auto f = ThreadFailure("the watcher", FileWatcher::Start({dir + "/watched"}, [] {})); !f.empty()) return f;

  // The server's acceptor and reader start, its first worker does not:
  // the two end again.
  if (!LimitTasks(3)) return "setrlimit";
  const std::string address = dir + "/vantorix-nss";
  ResolverParts parts;  // never called: no request comes
  auto server = LookupServer::Start(address, std::make_shared<LookupResolver>(std::move(parts)));
  if (auto f = ThreadFailure("the server", server); !f.empty()) return f;
  if (server.error().Text().find("worker") == std::string::npos) return "not the worker: " + server.error().Text();
  struct stat st {};
  if (::lstat(address.c_str(), &st) == 0) return "the socket file stayed";

  if (!LimitTasks(1)) return "setrlimit";

  NssServiceOptions options;
  options.pipe_folder = dir;
  options.table_path = dir + "/local-accounts.json";
  options.etc_folder = etc;
  options.config = [](const std::string&) -> Result<std::string> {
    return Fail(MakeError("no such item").WithCause(ErrNotExist));
  };
  auto service = NssService::Start(options, [](const std::string&, Duration) -> Result<user::context::UserCtx> {
    return Fail(login_manager::ErrorUserForbidden);
  });
  if (auto f = ThreadFailure("the service", service); !f.empty()) return f;
  return "";
}

TEST(ThreadFailures, EachStartFailsWithAnErrorAndThrowsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (takes another user's ids)";
  orvexa::testing::TempDir dir;
  testing::EtcFixture etc;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(etc.Path().c_str(), 0755), 0);
  // The thread limit is the process's: the scenario runs in a child, which
  // ends without the exit handlers (the leak check would need a thread).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failure = StartEachWithoutThreads(dir.Path(), etc.Path());
        if (!failure.empty()) std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
        std::fflush(stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvexa::nss::agent
