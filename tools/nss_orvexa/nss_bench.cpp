// Look-up latency through real glibc NSS with libnss_orvexa.so.2 beside the
// floor, the same look-up answered by "files" alone, in a private system
// root (made at start; needs root, else every benchmark is skipped) with
// the module enabled, a cache at /run/vantorix-nss.cache of 10,000 directory
// users or of 10 (a machine's usual few), and one local user added to the
// private /etc/passwd.
//
// glibc reads nsswitch.conf once per process, so the two configurations
// ("files" and "files orvexa" on the passwd and group lines) are set in this
// process with __nss_configure_lookup at the start of each benchmark: both
// then run in the same process, interleaved, with the module loaded once.
// The first look-up of a fresh process is measured by spawning a tiny
// program (nss_bench_probe) that sets its sources the same way and makes
// one getpwnam.
//
// Run with interleaved repetitions; the table at the end uses the medians:
//   nss_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
//   warm/<look-up>/<files|orvexa>[/<cached users>]
//                                  getpwnam_r/getpwuid_r in a warm process;
//                                  name_refused: a name the module's rule
//                                  refuses (answered at once), name_unknown:
//                                  one it asks an agent about, which answers
//                                  "unknown" from what it holds
//   fresh/<case>                   spawn + one getpwnam + exit
//   hung/<case>                    an agent that accepts and never answers
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lib/nss/wire/cache_format.h"
#include "lib/nss/wire/cache_writer.h"
#include "lib/user/linux/testing/private_system_root.h"
#include "lib/utils/files.h"
#include "tools/nss_orvexa/testing/fake_agent.h"

extern char** environ;

namespace orvexa::nss {
namespace {

using user::linux_accounts::testing::PrivateSystemRoot;

constexpr int kLargeCache = 10000;
constexpr int kSmallCache = 10;
constexpr std::uint32_t kFirstUid = 300000;
constexpr const char* kLocalUser = "localuser";
constexpr uid_t kLocalUid = 1500;
constexpr const char* kFilesOnly = "files";
constexpr const char* kWithModule = "files orvexa";

std::unique_ptr<PrivateSystemRoot>& Root() {
  static std::unique_ptr<PrivateSystemRoot> root;
  return root;
}
std::string& RootProblem() {
  static std::string problem;
  return problem;
}

std::string DirectoryName(int i) { return fmt::format("dir{:05}", i); }
// A name no source holds that the module never asks for, and one it asks
// for.
std::string RefusedName(int i) { return fmt::format("_gone{:05}", i); }
std::string UnknownName(int i) { return fmt::format("gone{:05}", i); }

// The private root with the module, the cache and the local user.
Result<void> Prepare() {
  if (::geteuid() != 0) return Fail("needs root");
  auto root = PrivateSystemRoot::Enter();
  if (!root) return Fail(root.error());
  Root() = std::move(*root);
  if (auto r = Root()->EnableNssModule(ORVEXA_NSS_MODULE); !r) return r;

  const std::string etc = Root()->Folder() + "/etc";
  for (const auto& [file, line] :
       {std::pair{"passwd", fmt::format("{0}:x:{1}:{1}:Local User:/home/{0}:/bin/bash\n", kLocalUser, kLocalUid)},
        std::pair{"group", fmt::format("{}:x:{}:\n", kLocalUser, kLocalUid)}}) {
    auto content = utils::ReadFileToBytes(etc + "/" + file);
    if (!content) return Fail(content.error());
    if (auto w = utils::WriteFile(etc + "/" + file, *content + line, 0644, utils::OldMode::kReplace); !w) return w;
  }

  return Ok();
}

// The cache at /run/vantorix-nss.cache holds `users` directory users (each
// with a private group).
void EnsureCache(int users) {
  static int written = 0;
  if (written == users) return;
  wire::CacheContent c;
  for (int i = 0; i < users; ++i) {
    std::uint32_t id = kFirstUid + static_cast<std::uint32_t>(i);
    c.users.push_back({DirectoryName(i), id, id, "Directory User", "/home/" + DirectoryName(i), "/bin/bash", -1,
                       {id, 27}});
    c.groups.push_back({DirectoryName(i), id, {}});
  }
  if (!utils::WriteFile(wire::kModuleCachePath, wire::EncodeCache(c), 0644, utils::OldMode::kReplace) ||
      ::chown(wire::kModuleCachePath, 0, 0) != 0) {
    std::abort();
  }
  written = users;
}

bool Skipped(benchmark::State& state) {
  if (Root()) return false;
  state.SkipWithError(("no private system root with the module: " + RootProblem()).c_str());
  return true;
}

void Configure(const char* sources) {
  // Each call leaks glibc's old service list: a few bytes per benchmark run.
  if (__nss_configure_lookup("passwd", sources) != 0 || __nss_configure_lookup("group", sources) != 0) {
    std::abort();
  }
}

// --- Warm look-ups ---

enum class Lookup { kNameHit, kUidHit, kNameRefused, kNameUnknown, kUidMiss };

// The agent's look-up socket answering "unknown" to every name, as the agent
// does for a name it holds as unknown.
std::unique_ptr<testing::FakeAgent> UnknowingAgent() {
  return std::make_unique<testing::FakeAgent>(
      wire::kModuleSocketPath, [](const std::string&) { return wire::EncodeLookupAnswer(std::nullopt); });
}

struct WarmCase {
  const char* name;
  Lookup lookup;
  bool directory;  // the name or uid is a directory user's (else the local user's, or an unknown one)
};

void RunWarm(benchmark::State& state, const WarmCase& c, const char* sources, int users) {
  if (Skipped(state)) return;
  EnsureCache(users);
  Configure(sources);
  std::unique_ptr<testing::FakeAgent> agent;
  if (c.lookup == Lookup::kNameUnknown && sources == kWithModule) agent = UnknowingAgent();
  passwd pw{};
  passwd* result = nullptr;
  char buf[1024];
  // A different directory user or missing name each time: the cache's
  // pages are all warm, but no one record is.
  int i = 0;
  std::vector<std::string> names;
  for (int k = 0; k < 1024; ++k) {
    names.push_back(c.lookup == Lookup::kNameRefused   ? RefusedName(k * 9 % users)
                    : c.lookup == Lookup::kNameUnknown ? UnknownName(k * 9 % users)
                    : c.directory                      ? DirectoryName(k * 9 % users)
                                                       : kLocalUser);
  }
  const bool expect_found = c.lookup == Lookup::kNameHit || c.lookup == Lookup::kUidHit;
  for (auto _ : state) {
    const int k = i++ & 1023;
    int rc = 0;
    switch (c.lookup) {
      case Lookup::kNameHit:
      case Lookup::kNameRefused:
      case Lookup::kNameUnknown:
        rc = ::getpwnam_r(names[static_cast<std::size_t>(k)].c_str(), &pw, buf, sizeof buf, &result);
        break;
      case Lookup::kUidHit:
        rc = ::getpwuid_r(c.directory ? kFirstUid + static_cast<uid_t>(k * 9 % users) : kLocalUid, &pw,
                          buf, sizeof buf, &result);
        break;
      case Lookup::kUidMiss:
        rc = ::getpwuid_r(250000 + static_cast<uid_t>(k), &pw, buf, sizeof buf, &result);
        break;
    }
    benchmark::DoNotOptimize(result);
    if ((result != nullptr) != expect_found) {
      state.SkipWithError(fmt::format("unexpected answer (rc {})", rc).c_str());
      return;
    }
  }
  if (agent) {
    const bool asked = agent->Connections() > 0;
    agent.reset();
    ::unlink(wire::kModuleSocketPath);
    if (!asked) state.SkipWithError("the agent was not asked");
  }
}

// --- A hung agent ---

void RunHung(benchmark::State& state, bool cached) {
  if (Skipped(state)) return;
  EnsureCache(kLargeCache);
  Configure(kWithModule);
  testing::FakeAgent agent(wire::kModuleSocketPath, [](const std::string&) { return std::nullopt; });
  passwd pw{};
  passwd* result = nullptr;
  char buf[1024];
  std::string name = cached ? DirectoryName(42) : "not-anywhere";
  for (auto _ : state) {
    (void)::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &result);
    if ((result != nullptr) != cached) state.SkipWithError("unexpected answer");
  }
  if (!cached && agent.Connections() == 0) state.SkipWithError("the agent was not asked");
  ::unlink(wire::kModuleSocketPath);
}

// --- Fresh processes ---

void RunFresh(benchmark::State& state, const char* sources, const std::string& name, int expect, bool agent_up) {
  if (Skipped(state)) return;
  EnsureCache(kLargeCache);
  std::unique_ptr<testing::FakeAgent> agent;
  if (agent_up) agent = UnknowingAgent();
  const std::string probe = ORVEXA_NSS_PROBE;
  std::vector<std::string> args = {probe, sources, name};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* env[] = {nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv.data(), env) != 0) {
      state.SkipWithError("posix_spawn");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expect) {
      state.SkipWithError(fmt::format("the probe answered {}", status).c_str());
      return;
    }
  }
  if (agent) {
    agent.reset();
    ::unlink(wire::kModuleSocketPath);
  }
}

// --- The table ---

// Keeps each benchmark's time (its median with repetitions) and prints the
// module's look-ups beside their floors.
class FloorReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // Microseconds (every benchmark here reports in them).
      const double t = run.GetAdjustedRealTime();
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = t;
      } else {
        times_[name] = t;
      }
    }
  }

  void PrintTable() const {
    struct Row {
      const char* what;
      const char* measured;
      const char* floor;
    };
    const Row rows[] = {
        {"getpwnam, directory user, 10 cached", "warm/name_directory/orvexa/10", "warm/name_local/files"},
        {"getpwnam, directory user, 10,000", "warm/name_directory/orvexa/10000", "warm/name_local/files"},
        {"getpwnam, local user, module listed", "warm/name_local/orvexa/10000", "warm/name_local/files"},
        {"getpwuid, directory user, 10 cached", "warm/uid_directory/orvexa/10", "warm/uid_local/files"},
        {"getpwuid, directory user, 10,000", "warm/uid_directory/orvexa/10000", "warm/uid_local/files"},
        {"getpwnam miss, name refused, 10", "warm/name_refused/orvexa/10", "warm/name_refused/files"},
        {"getpwnam miss, name refused, 10,000", "warm/name_refused/orvexa/10000", "warm/name_refused/files"},
        {"getpwnam miss, agent: unknown, 10", "warm/name_unknown/orvexa/10", "warm/name_unknown/files"},
        {"getpwnam miss, agent: unknown, 10,000", "warm/name_unknown/orvexa/10000", "warm/name_unknown/files"},
        {"getpwuid miss, 10 cached", "warm/uid_unknown/orvexa/10", "warm/uid_unknown/files"},
        {"getpwuid miss, 10,000 cached", "warm/uid_unknown/orvexa/10000", "warm/uid_unknown/files"},
        {"fresh process, directory user", "fresh/directory_user/orvexa", "fresh/local_user/files"},
        {"fresh process, local user, listed", "fresh/local_user/orvexa", "fresh/local_user/files"},
        {"fresh process, name refused", "fresh/refused/orvexa", "fresh/refused/files"},
        {"fresh process, agent: unknown", "fresh/unknown/orvexa", "fresh/unknown/files"},
        {"hung agent, cached user", "hung/cached_user", "warm/name_local/files"},
        {"hung agent, miss", "hung/miss", "warm/name_unknown/files"},
    };
    std::printf("\nMedians in us; difference and ratio against the floor (the same look-up by files alone).\n");
    std::printf("%-38s %12s %12s %12s %8s\n", "look-up", "with module", "floor", "difference", "ratio");
    for (const Row& r : rows) {
      double m = Get(r.measured), f = Get(r.floor);
      if (m < 0 || f < 0) continue;
      std::printf("%-38s %12.3f %12.3f %+12.3f %8.2f\n", r.what, m, f, m - f, m / f);
    }
  }

 private:
  double Get(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    auto it = times_.find(name);
    return it == times_.end() ? -1 : it->second;
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> medians_;
};

}  // namespace
}  // namespace orvexa::nss

int main(int argc, char** argv) {
  using namespace orvexa::nss;
  // The namespace belongs to the thread that makes it: made before any
  // other thread starts.
  if (auto r = Prepare(); !r) {
    RootProblem() = r.error().Text();
    Root().reset();
  }
  static const WarmCase kWarm[] = {
      {"name_directory", Lookup::kNameHit, true}, {"name_local", Lookup::kNameHit, false},
      {"uid_directory", Lookup::kUidHit, true},   {"uid_local", Lookup::kUidHit, false},
      {"name_refused", Lookup::kNameRefused, false}, {"name_unknown", Lookup::kNameUnknown, false},
      {"uid_unknown", Lookup::kUidMiss, false},
  };
  // A local user's hit never reaches the module: one cache size will do.
  auto expect_hit = [](const WarmCase& c) { return c.lookup == Lookup::kNameHit || c.lookup == Lookup::kUidHit; };
  for (const WarmCase& c : kWarm) {
    // "files" alone: the floor (the cache's size does not matter to it).
    // A directory user is no one's without the module.
    if (!c.directory) {
      benchmark::RegisterBenchmark(fmt::format("warm/{}/files", c.name).c_str(),
                                   [&c](benchmark::State& s) { RunWarm(s, c, kFilesOnly, kLargeCache); })
          ->Unit(benchmark::kMicrosecond)->UseRealTime();
    }
    for (int users : {kSmallCache, kLargeCache}) {
      if (!c.directory && expect_hit(c) && users == kSmallCache) continue;
      benchmark::RegisterBenchmark(fmt::format("warm/{}/orvexa/{}", c.name, users).c_str(),
                                   [&c, users](benchmark::State& s) { RunWarm(s, c, kWithModule, users); })
          ->Unit(benchmark::kMicrosecond)->UseRealTime();
    }
  }
  struct Fresh {
    const char* name;
    const char* sources;
    std::string user;
    int expect;
    bool agent_up = false;
  };
  static const Fresh kFresh[] = {
      {"fresh/local_user/files", kFilesOnly, kLocalUser, 0},
      {"fresh/local_user/orvexa", kWithModule, kLocalUser, 0},
      {"fresh/directory_user/orvexa", kWithModule, DirectoryName(7), 0},
      {"fresh/refused/files", kFilesOnly, RefusedName(7), 2},
      {"fresh/refused/orvexa", kWithModule, RefusedName(7), 2},
      {"fresh/unknown/files", kFilesOnly, UnknownName(7), 2},
      {"fresh/unknown/orvexa", kWithModule, UnknownName(7), 2, true},
  };
  for (const Fresh& f : kFresh) {
    benchmark::RegisterBenchmark(f.name,
                                 [&f](benchmark::State& s) { RunFresh(s, f.sources, f.user, f.expect, f.agent_up); })
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
  }
  benchmark::RegisterBenchmark("hung/cached_user", [](benchmark::State& s) { RunHung(s, true); })
      ->Unit(benchmark::kMicrosecond)->UseRealTime();
  // Each round waits out the module's whole deadline (1 s).
  benchmark::RegisterBenchmark("hung/miss", [](benchmark::State& s) { RunHung(s, false); })
      ->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1);

  benchmark::Initialize(&argc, argv);
  FloorReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  Root().reset();
  benchmark::Shutdown();
  return 0;
}
