// Cost of the server side of one SRP exchange against the bare cost of the
// three 2048-bit modular exponentiations it cannot avoid: g^b, v^u and
// (v^u * A)^b with a 256-bit b and u.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include "lib/srp/srp.h"

namespace {

using orvexa::srp::BigNum;

BigNum Random(int bytes) {
  std::string b(static_cast<std::size_t>(bytes), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), bytes);
  return BigNum::FromBytes(b);
}

struct Inputs {
  const orvexa::srp::Group& group = orvexa::srp::KnownGroups().at(orvexa::srp::RFC5054Group2048);
  BigNum v;
  BigNum A;
  BigNum k;
  std::string salt = std::string(16, 's');
  std::string proof = std::string(32, 'p');

  Inputs() {
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(v.get(), group.g.get(), Random(32).get(), group.n.get(), ctx);
    BN_mod_exp(A.get(), group.g.get(), Random(32).get(), group.n.get(), ctx);
    BN_CTX_free(ctx);
    k = Random(32);
  }
};

const Inputs& In() {
  static const Inputs inputs;
  return inputs;
}

void BM_ServerExchange(benchmark::State& state) {
  const Inputs& in = In();
  for (auto _ : state) {
    auto made = orvexa::srp::NewSRPServer(&in.group, in.v, &in.k);
    auto& s = *made.srp;
    if (!made.err || !s.SetOthersPublic(in.A)) state.SkipWithError("exchange failed");
    auto key = s.Key();
    auto m = s.M(in.salt, "user-id");
    bool good = s.GoodClientProof(in.proof);
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(good);
  }
}
BENCHMARK(BM_ServerExchange)->Unit(benchmark::kMicrosecond);

// The three exponentiations alone, with the primitives the exchange must
// use: constant time for the secret exponent b, the shared Montgomery
// context of N and one BN_CTX.
void BM_BareModExp(benchmark::State& state) {
  const Inputs& in = In();
  const BIGNUM* n = in.group.n.get();
  BN_MONT_CTX* mont = in.group.mont.get();
  BN_CTX* ctx = BN_CTX_new();
  BigNum b = Random(32);
  BigNum u = Random(32);
  BigNum gb, vu, base, S;
  for (auto _ : state) {
    BN_mod_exp_mont_consttime(gb.get(), in.group.g.get(), b.get(), n, ctx, mont);
    BN_mod_exp_mont(vu.get(), in.v.get(), u.get(), n, ctx, mont);
    BN_mod_mul(base.get(), vu.get(), in.A.get(), n, ctx);
    BN_mod_exp_mont_consttime(S.get(), base.get(), b.get(), n, ctx, mont);
    benchmark::DoNotOptimize(S.get());
  }
  BN_CTX_free(ctx);
}
BENCHMARK(BM_BareModExp)->Unit(benchmark::kMicrosecond);

// The same three with plain (not constant-time) exponentiation throughout,
// the cheapest possible floor.
void BM_BareModExpPlain(benchmark::State& state) {
  const Inputs& in = In();
  const BIGNUM* n = in.group.n.get();
  BN_MONT_CTX* mont = in.group.mont.get();
  BN_CTX* ctx = BN_CTX_new();
  BigNum b = Random(32);
  BigNum u = Random(32);
  BigNum gb, vu, base, S;
  for (auto _ : state) {
    BN_mod_exp_mont(gb.get(), in.group.g.get(), b.get(), n, ctx, mont);
    BN_mod_exp_mont(vu.get(), in.v.get(), u.get(), n, ctx, mont);
    BN_mod_mul(base.get(), vu.get(), in.A.get(), n, ctx);
    BN_mod_exp_mont(S.get(), base.get(), b.get(), n, ctx, mont);
    benchmark::DoNotOptimize(S.get());
  }
  BN_CTX_free(ctx);
}
BENCHMARK(BM_BareModExpPlain)->Unit(benchmark::kMicrosecond);

// Console output plus the mean time per iteration of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations > 0 && r.run_type == Run::RT_Iteration) {
        double n = static_cast<double>(r.iterations);
        real[r.benchmark_name()] = r.real_accumulated_time / n;
        cpu[r.benchmark_name()] = r.cpu_accumulated_time / n;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> real;
  std::map<std::string, double> cpu;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto ratio = [](std::map<std::string, double>& t, const char* base) {
    return t.count("BM_ServerExchange") && t.count(base) && t[base] > 0
               ? t["BM_ServerExchange"] / t[base]
               : 0.0;
  };
  std::printf("ratio server exchange / bare modexp (constant-time b): cpu %.3f, real %.3f\n",
              ratio(reporter.cpu, "BM_BareModExp"), ratio(reporter.real, "BM_BareModExp"));
  std::printf("ratio server exchange / bare modexp (all plain):       cpu %.3f, real %.3f\n",
              ratio(reporter.cpu, "BM_BareModExpPlain"), ratio(reporter.real, "BM_BareModExpPlain"));
  return 0;
}
