// Sign-ins per second through the socket: connect, the whole handshake,
// "get_random_key", close; the login manager is answered at once by a
// stand-in for the server connection. Beside it, the bound: the server
// side of the SRP exchange alone, as the handshake drives the engine.
//
// Two clients: "load" is a load generator whose own share is small (a user
// with x = 0, so v = 1, and a = 1; the agent's work does not depend on these
// values: BM_EngineExchange/1 shows it), "full" is the real client with its
// password derivation and three exponentiations of its own in the same
// process. "proc_cpu_us" is the CPU of the whole process (agent and client)
// per sign-in, which, unlike the rates, does not depend on what else the
// machine runs.
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include "lib/ipc/handler/testing/signin_env.h"
#include "lib/ipc/client/signin_client.h"
#include "lib/logger/logger.h"

namespace {

using orvexa::ipc::SigninClient;
using orvexa::srp::BigNum;
namespace handler_testing = orvexa::ipc::handler::testing;

constexpr const char* kPassword = "bench-password";
handler_testing::SigninEnv* g_env = nullptr;

BigNum Random(int bytes) {
  std::string b(static_cast<std::size_t>(bytes), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), bytes);
  return BigNum::FromBytes(b);
}

double ProcessCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void SignIn(benchmark::State& state, bool full) {
  orvexa::ipc::ClientSecrets load;
  load.derive_x = [](const orvexa::ipc::SignInInfo&, std::string_view) -> orvexa::Result<BigNum> {
    return BigNum(0);
  };
  load.a = BigNum(1);
  const std::string user = full ? "alice" : "loadgen";
  const double cpu_before = ProcessCpuSeconds();
  for (auto _ : state) {
    auto c = SigninClient::Connect(g_env->Address());
    if (!c) {
      state.SkipWithError("connect failed");
      break;
    }
    auto info = full ? (*c)->Authenticate(user, kPassword) : (*c)->AuthenticateWith(user, load);
    if (!info) {
      state.SkipWithError(info.error().Text().c_str());
      break;
    }
    auto key = (*c)->GetRandomKey(user);
    if (!key || *key != g_env->RandomKey()) {
      state.SkipWithError("get_random_key failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // CPU of the whole process (agent and clients) per sign-in, measured by
  // the first thread across the run of all of them.
  if (state.thread_index() == 0 && state.iterations() > 0) {
    double total = static_cast<double>(state.iterations()) * state.threads();
    state.counters["proc_cpu_us"] = (ProcessCpuSeconds() - cpu_before) * 1e6 / total;
  }
}

void BM_SignInLoadClient(benchmark::State& state) { SignIn(state, false); }
void BM_SignInFullClient(benchmark::State& state) { SignIn(state, true); }
BENCHMARK(BM_SignInLoadClient)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(2);
BENCHMARK(BM_SignInFullClient)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(2);

// The agent's share of the exchange alone: the record, A, the key, M and
// the proof check, as the handshake drives the engine. Arg 1: v = 1 (the
// load generator's user), arg 0: a random v.
void BM_EngineExchange(benchmark::State& state) {
  const orvexa::srp::Group& group = orvexa::ipc::HandshakeGroup();
  BigNum v = state.range(0) == 1 ? BigNum(1) : Random(255);
  BigNum A = Random(255);
  const std::string salt(16, 's');
  const std::string proof(32, 'p');
  for (auto _ : state) {
    auto made = orvexa::srp::NewSRPServer(&group, v, &orvexa::ipc::HandshakeK());
    auto& s = *made.srp;
    if (!made.err || !s.SetOthersPublic(A)) state.SkipWithError("exchange failed");
    auto b = s.EphemeralPublic();
    auto key = s.Key();
    auto m = s.M(salt, "user-id");
    bool good = s.GoodClientProof(proof);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(good);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineExchange)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(2);

// Items per second of every run, by name.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second.value;
      auto cpu_it = r.counters.find("proc_cpu_us");
      cpu_us[r.benchmark_name()] = cpu_it != r.counters.end()
                                       ? cpu_it->second.value
                                       : r.cpu_accumulated_time / static_cast<double>(r.iterations) * 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
  std::map<std::string, double> cpu_us;  // CPU per operation
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  orvexa::ipc::handler::Deps deps;
  auto env = std::make_unique<handler_testing::SigninEnv>(deps);
  if (!env->Ok()) {
    std::fprintf(stderr, "the sign-in service did not start\n");
    return 1;
  }
  g_env = env.get();
  // The service logs to its file, as in production.
  std::filesystem::create_directories(env->DataFile("log"));
  orvexa::logger::ResetLogPathAndLogLevel(env->DataFile("log/service.log"), env->DataFile("log/component.debug"));
  env->Server().store_answers = false;
  env->Server().Add(handler_testing::DirectoryUser("u-1", "alice", kPassword));
  orvexa::ipc::UserCtx load = handler_testing::DirectoryUser("u-2", "loadgen", kPassword);
  load.SrpVerifier.assign(1, '1');  // v = 1: x = 0
  env->Server().Add(load);

  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [&](const std::string& run, const std::string& bound) {
    auto r = reporter.rate.find(run);
    auto b = reporter.rate.find(bound);
    return r != reporter.rate.end() && b != reporter.rate.end() && b->second > 0 ? r->second / b->second : 0.0;
  };
  for (int threads : {1, 2}) {
    std::string t = "/real_time/threads:" + std::to_string(threads);
    std::printf("%d client(s): sign-ins through the socket / engine-only bound: load client %.3f, full client %.3f\n",
                threads, ratio("BM_SignInLoadClient" + t, "BM_EngineExchange/0" + t),
                ratio("BM_SignInFullClient" + t, "BM_EngineExchange/0" + t));
  }
  for (int threads : {1, 2}) {
    std::string t = "/real_time/threads:" + std::to_string(threads);
    double engine = reporter.cpu_us["BM_EngineExchange/0" + t];
    double load = reporter.cpu_us["BM_SignInLoadClient" + t];
    std::printf("%d client(s): CPU per exchange, engine %.0f us; per sign-in with the load client %.0f us "
                "(engine share %.3f)\n",
                threads, engine, load, load > 0 ? engine / load : 0.0);
  }
  g_env = nullptr;
  env.reset();
  return 0;
}
