// Latency of one pam_authenticate through pam_orvexa.so against the agent's
// sign-in service (its real handlers, stores and login manager in this
// process, a stand-in answering for the directory), p50 and p99, on the
// directory path (the user's record asked from the directory) and on the
// local-store path (no directory connection: the stores answer). Beside it,
// measured in the same run, the bare SRP cost of the same exchange: the
// client's password derivation and exponentiations and the server's, with
// no socket, no JSON and no PAM, and the one durable write a sign-in on the
// directory path needs (its activity: one transaction in a store kept as
// the agent keeps its stores). The directory path is timed against that
// floor, bare SRP plus one durable write (the stand-in for the directory
// answers in this process: its round trip is all but free), the rounds of
// the two interleaved, and so is the local-store path, which needs the
// same.
//
//   pam_orvexa_bench [ROUNDS]     (default 200 per path)
#include <security/pam_appl.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "lib/ipc/handler/testing/signin_env.h"
#include "lib/ipc/wire/group.h"
#include "lib/logger/logger.h"
#include "lib/srp/password.h"
#include "lib/srp/srp.h"
#include "lib/utils/flag_watcher.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace handler_testing = orvexa::ipc::handler::testing;

constexpr const char* kPassword = "bench-password";

int Converse(int n, const pam_message** msgs, pam_response** resp, void*) {
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    if (msgs[i]->msg_style == PAM_PROMPT_ECHO_OFF) out[i].resp = strdup(kPassword);
  }
  *resp = out;
  return PAM_SUCCESS;
}

struct Stats {
  double p50_us = 0;
  double p99_us = 0;
};

Stats Percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
  return Stats{at(0.50), at(0.99)};
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One durable write: a row in its own transaction, in write-ahead-log mode
// with a full sync at the commit, as the agent's stores take an activity.
class DurableWrite {
 public:
  explicit DurableWrite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                          "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT)",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
  }
  ~DurableWrite() { sqlite3_close(db_); }
  double Time() {
    auto start = Clock::now();
    if (sqlite3_exec(db_, "BEGIN; INSERT INTO t (v) VALUES ('user_login_succeeded'); COMMIT;", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
      std::abort();
    }
    return Micros(Clock::now() - start);
  }

 private:
  sqlite3* db_ = nullptr;
};

// One pam_authenticate per round, each with its own PAM handle; `between`
// runs after each round, untimed.
bool TimeSignIns(const std::string& confdir, int rounds, std::vector<double>& out,
                 const std::function<void()>& between = {}) {
  pam_conv conv{&Converse, nullptr};
  for (int i = 0; i < rounds; ++i) {
    if (between) between();
    pam_handle_t* pamh = nullptr;
    if (pam_start_confdir("orvexa-bench", "alice", &conv, confdir.c_str(), &pamh) != PAM_SUCCESS) return false;
    auto start = Clock::now();
    int rc = pam_authenticate(pamh, 0);
    out.push_back(Micros(Clock::now() - start));
    pam_end(pamh, rc);
    if (rc != PAM_SUCCESS) {
      std::fprintf(stderr, "round %d: %s\n", i, pam_strerror(nullptr, rc));
      return false;
    }
  }
  return true;
}

// The exchange's SRP work on both sides, as the client and the handshake
// drive the engine.
bool TimeBareExchange(const orvexa::ipc::UserCtx& user, int rounds, std::vector<double>& out) {
  using orvexa::srp::BigNum;
  const orvexa::srp::Group& group = orvexa::ipc::HandshakeGroup();
  const BigNum& k = orvexa::ipc::HandshakeK();
  const BigNum v = orvexa::srp::NumberFromString(user.SrpVerifier);
  const std::string salt = orvexa::srp::NumberFromString(user.SrpSalt).Bytes();
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    BigNum x = orvexa::srp::DeriveX(salt, user.UserID, kPassword);
    auto client = orvexa::srp::NewSRP(false, &group, x, &k);
    auto server = orvexa::srp::NewSRPServer(&group, v, &k);
    if (!client.err || !server.err) return false;
    auto& c = *client.srp;
    auto& s = *server.srp;
    bool ok = s.SetOthersPublic(c.EphemeralPublic()) && c.SetOthersPublic(s.EphemeralPublic());
    auto ck = c.Key();
    auto sk = s.Key();
    auto cm = c.M(salt, user.UserID);
    auto sm = s.M(salt, user.UserID);
    ok = ok && ck && sk && cm && sm && *ck == *sk && *cm == *sm;
    out.push_back(Micros(Clock::now() - start));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;

  orvexa::ipc::handler::Deps deps;
  handler_testing::SigninEnv env(deps);
  if (!env.Ok()) {
    std::fprintf(stderr, "the sign-in service did not start\n");
    return 1;
  }
  // The service logs to its file, as in production.
  std::filesystem::create_directories(env.DataFile("log"));
  orvexa::logger::ResetLogPathAndLogLevel(env.DataFile("log/service.log"), env.DataFile("log/component.debug"));
  const orvexa::ipc::UserCtx alice = handler_testing::DirectoryUser("u-1", "alice", kPassword);
  env.Server().Add(alice);

  const std::string confdir = env.DataFile("pam.d");
  std::filesystem::create_directories(confdir);
  std::ofstream(confdir + "/orvexa-bench") << "auth required " ORVEXA_PAM_MODULE " socket=" << env.Address() << "\n";

  // The floor's parts are timed between the sign-ins, round for round.
  struct Floor {
    std::vector<double> bare, writes, total;
  };
  DurableWrite write(env.DataFile("floor.db"));
  bool bare_ok = true;
  const auto floor_round = [&](Floor& f) {
    return [&] {
      std::vector<double> one;
      bare_ok = bare_ok && TimeBareExchange(alice, 1, one);
      const double w = write.Time();
      f.writes.push_back(w);
      f.bare.push_back(one.empty() ? 0 : one.front());
      f.total.push_back(f.bare.back() + w);
    };
  };
  std::vector<double> directory, local;
  Floor directory_floor, local_floor;
  // The directory answers (and fills the stores); the first sign-in is the
  // one that stores the user, so one round goes first untimed.
  std::vector<double> warm;
  if (!TimeSignIns(confdir, 1, warm)) return 1;
  if (!TimeSignIns(confdir, rounds, directory, floor_round(directory_floor))) return 1;
  env.Flags().Unset(orvexa::utils::WebsocketConnected);
  if (!TimeSignIns(confdir, rounds, local, floor_round(local_floor))) return 1;  // the local stores answer
  if (!bare_ok) {
    std::fprintf(stderr, "the bare exchange failed\n");
    return 1;
  }

  const Stats d = Percentiles(directory), l = Percentiles(local), b = Percentiles(directory_floor.bare);
  const Stats w = Percentiles(directory_floor.writes);
  const Stats df = Percentiles(directory_floor.total), lf = Percentiles(local_floor.total);
  std::printf("pam_authenticate through pam_orvexa.so, %d rounds per path\n", rounds);
  std::printf("  directory path:    p50 %8.0f us   p99 %8.0f us\n", d.p50_us, d.p99_us);
  std::printf("  local-store path:  p50 %8.0f us   p99 %8.0f us\n", l.p50_us, l.p99_us);
  std::printf("  bare SRP exchange: p50 %8.0f us   p99 %8.0f us   (client and server, one process)\n",
              b.p50_us, b.p99_us);
  std::printf("  one durable write: p50 %8.0f us   p99 %8.0f us\n", w.p50_us, w.p99_us);
  std::printf("  floor (bare SRP + one durable write), rounds between the sign-ins: directory p50 %8.0f us, "
              "local-store p50 %8.0f us\n",
              df.p50_us, lf.p50_us);
  std::printf("  directory p50 / floor p50:   %.2f (aim: within 1.3)\n", df.p50_us > 0 ? d.p50_us / df.p50_us : 0.0);
  std::printf("  local-store p50 / floor p50: %.2f (aim: within 1.3)\n", lf.p50_us > 0 ? l.p50_us / lf.p50_us : 0.0);
  return 0;
}
