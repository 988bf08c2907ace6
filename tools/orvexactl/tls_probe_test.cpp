#include "tools/orvexactl/tls_probe.h"

#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/utils/testing/scoped_env.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/websocket/testing/test_proxy.h"
#include "tools/tls_server/pki.h"
#include "tools/tls_server/test_server.h"

namespace orvexa::ctl {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace wt = websocket::testing;

using orvexa::testing::ScopedEnv;

// A directory stand-in that answers every plain request with 404, its CA
// trusted through SSL_CERT_FILE as the agent would trust it, no proxy set.
class ProbeTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wt::WriteTextFile(dir_ / "ca.pem", ca_.CertPem()));
    ASSERT_TRUE(wt::WriteTextFile(dir_ / "other-ca.pem", other_ca_.CertPem()));
  }

  std::unique_ptr<wt::TestServer> Serve(const std::vector<std::string>& names,
                                        const std::vector<std::string>& addresses, bool stall = false) {
    wt::TestCA::Issued issued = ca_.IssueServer(names, addresses);
    wt::ServerOptions options;
    options.cert_pem = issued.cert_pem;
    options.key_pem = issued.key_pem;
    options.check = [](const wt::HandshakeRequest&) { return 404; };
    options.stall = stall;
    return std::make_unique<wt::TestServer>(options);
  }

  TlsProbe Probe(const std::string& domain) {
    return ProbeTls(domain, TlsProbeOptions{2s, 3s});
  }

  // Declared before cert_file_ and cert_dir_ because they take their paths from it. They name
  // ca.pem before SetUp writes it, which works since OpenSSL reads the file only during a probe.
  testing::TempDir dir_;
  wt::TestCA ca_{"ctl"};
  wt::TestCA other_ca_{"other"};
  ScopedEnv cert_file_{"SSL_CERT_FILE", dir_ / "ca.pem"};
  // OpenSSL looks up directory entries by hashed name, so ca.pem and other-ca.pem are not found
  // this way; the setting keeps the machine's own roots out.
  ScopedEnv cert_dir_{"SSL_CERT_DIR", dir_.Path()};
  ScopedEnv proxies_[6] = {{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                           {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                           {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

TEST_F(ProbeTlsTest, VerifiedChainAndName) {
  auto server = Serve({"localhost"}, {"127.0.0.1"});
  TlsProbe probe = Probe(server->Domain());
  EXPECT_EQ(probe.outcome, TlsOutcome::kVerified) << probe.detail;
  EXPECT_EQ(probe.http_status, 404);
}

TEST_F(ProbeTlsTest, ACertificateFromAnotherAuthorityIsUntrusted) {
  auto server = Serve({"localhost"}, {"127.0.0.1"});
  ScopedEnv other("SSL_CERT_FILE", dir_ / "other-ca.pem");
  TlsProbe probe = Probe(server->Domain());
  EXPECT_EQ(probe.outcome, TlsOutcome::kUntrusted) << probe.detail;
  // The handshake fails before any HTTP is exchanged, so the status keeps its initial 0.
  EXPECT_EQ(probe.http_status, 0);
}

TEST_F(ProbeTlsTest, ACertificateForAnotherNameIsAMismatch) {
  auto server = Serve({"localhost"}, {});
  TlsProbe probe = Probe(server->Domain("127.0.0.1"));
  EXPECT_EQ(probe.outcome, TlsOutcome::kNameMismatch) << probe.detail;
}

TEST_F(ProbeTlsTest, NoServerIsUnreachableAndASilentOneTimesOut) {
  int port = 0;
  {
    // This server lives just long enough to learn a port; once the block ends nothing listens
    // there and the connection is refused.
    auto gone = Serve({"localhost"}, {"127.0.0.1"});
    port = gone->Port();
  }
  EXPECT_EQ(Probe("127.0.0.1:" + std::to_string(port)).outcome, TlsOutcome::kUnreachable);

  auto silent = Serve({"localhost"}, {"127.0.0.1"}, /*stall=*/true);
  auto start = std::chrono::steady_clock::now();
  TlsProbe probe = ProbeTls(silent->Domain(), TlsProbeOptions{300ms, 300ms});
  EXPECT_EQ(probe.outcome, TlsOutcome::kTimedOut) << probe.detail;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The proxy of https_proxy carries the connection (it tunnels to this
// machine whatever name is asked for); no_proxy bypasses it.
TEST_F(ProbeTlsTest, ThroughTheProxyOfHttpsProxyUnlessNoProxyNamesTheHost) {
  // Names under .invalid do not resolve, so a verified result needs the proxy to make the
  // connection; the certificate is still checked against the name asked for.
  auto server = Serve({"directory.invalid"}, {});
  wt::TestProxy proxy;
  std::string domain = "directory.invalid:" + std::to_string(server->Port());
  ScopedEnv via("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  TlsProbe probe = Probe(domain);
  EXPECT_EQ(probe.outcome, TlsOutcome::kVerified) << probe.detail;
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_THAT(proxy.Requests()[0], HasSubstr("CONNECT " + domain));

  ScopedEnv bypass("no_proxy", "directory.invalid");
  EXPECT_EQ(Probe(domain).outcome, TlsOutcome::kUnreachable);  // the name resolves nowhere
  // https_proxy is still set here, so the unchanged count shows that no_proxy sent the second
  // probe past the proxy.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

}  // namespace
}  // namespace orvexa::ctl
