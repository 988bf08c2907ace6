#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "lib/utils/base64.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/proxy.h"
#include "lib/websocket/sign.h"
#include "lib/logger/testing/log_capture.h"
#include "tools/tls_server/pki.h"
#include "lib/websocket/testing/test_proxy.h"
#include "tools/tls_server/test_server.h"

namespace orvexa::websocket {
namespace {

using namespace std::chrono_literals;
using testing::FrameServer;
using testing::HandshakeRequest;
using logger::testing::LogCapture;
using testing::ProxyOptions;
using testing::RsaTestKey;
using testing::ServerOptions;
using testing::TestCA;
using testing::TestProxy;
using testing::TestServer;

constexpr const char* kUuid = "4c4c4544-0042-3510-8052-b4c04f4e4b32";
constexpr const char* kTenant = "acme";

const RsaTestKey& DeviceKey() {
  static const RsaTestKey key = testing::MakeRsaKey();
  return key;
}

// What the directory server checks: the signature over the sign string and
// the client information. Anything else is refused with 401.
int CheckSigned(const HandshakeRequest& req, const std::string& public_pem) {
  std::string target = req.target;
  std::string sign = "GET " + target.substr(0, target.find('?')) + "  ";
  if (!testing::VerifyRsaSha256(public_pem, sign, req.Header(kSignatureHeader))) return 401;
  Result<std::string> info = utils::Base64Decode(req.Header(kUserInfoHeader));
  if (!info || info->find("\"role\":\"device\"") == std::string::npos) return 401;
  return 101;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR"}) {
      ::unsetenv(v);
    }
    ca_file_ = dir_ / "ca.pem";
    ASSERT_TRUE(testing::WriteTextFile(ca_file_, ca_.CertPem()));
    // The system's trusted roots, as OpenSSL finds them, are our test CA.
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"SSL_CERT_FILE", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(v);
    }
  }

  ServerOptions Options(const TestCA& ca, std::vector<std::string> names,
                        std::vector<std::string> ips) {
    TestCA::Issued issued = ca.IssueServer(names, ips);
    ServerOptions o;
    o.cert_pem = issued.cert_pem;
    o.key_pem = issued.key_pem;
    std::string pub = DeviceKey().public_pem;
    o.check = [pub](const HandshakeRequest& r) { return CheckSigned(r, pub); };
    return o;
  }
  ServerOptions LocalOptions() { return Options(ca_, {"localhost"}, {"127.0.0.1"}); }

  orvexa::testing::TempDir dir_;
  TestCA ca_{"trusted"};
  std::string ca_file_;
};

TEST_F(ConnectionTest, SignedHandshakeAndMessages) {
  TestServer server(LocalOptions());
  auto conn = GetConnection(kUuid, kTenant, server.Domain(), DeviceKey().pkcs1_base64);
  ASSERT_TRUE(conn) << conn.error().Text();

  std::optional<HandshakeRequest> req = server.WaitRequest(5000ms);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->target, "/ws/v1/websocket");
  EXPECT_EQ(req->Header("Host"), server.Domain());
  EXPECT_EQ(req->Count(kSignatureHeader), 1);
  EXPECT_EQ(req->Count(kUserInfoHeader), 1);
  EXPECT_EQ(*utils::Base64Decode(req->Header(kUserInfoHeader)),
            std::string(R"({"tenant":"acme","role":"device","uuid":")") + kUuid + "\"}");
  // Only the standard upgrade headers besides our two: no subprotocol, no
  // extension (compression stays off), no cookie or credentials.
  const std::set<std::string> allowed = {"host", "upgrade", "connection", "sec-websocket-key",
                                         "sec-websocket-version", "user-agent",
                                         "x-orvexa-signature", "x-orvexa-user-info"};
  for (const auto& [name, value] : req->headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(allowed.count(lower)) << "unexpected header " << name << ": " << value;
  }

  auto session = server.WaitSession(5000ms);
  ASSERT_TRUE(session);
  ConnectionInterface& c = **conn;

  ASSERT_TRUE(session->SendText(R"({"channel":"x","data":{}})"));
  Result<ReadResult> got = c.ReadMessage();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->type, TextMessage);
  EXPECT_EQ(got->data, R"({"channel":"x","data":{}})");

  ASSERT_TRUE(c.WriteMessage(TextMessage, "from the agent"));
  EXPECT_EQ(session->Receive(5000ms), "from the agent");

  ASSERT_TRUE(session->SendBinary(std::string("\0\1\2", 3)));
  got = c.ReadMessage();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, BinaryMessage);
  EXPECT_EQ(got->data, std::string("\0\1\2", 3));

  EXPECT_FALSE(c.WriteMessage(PingMessage, "x"));

  // A ping is answered while the reader waits; it does not end the read.
  Result<ReadResult> after_ping;
  std::thread reader([&] { after_ping = c.ReadMessage(); });
  ASSERT_TRUE(session->Ping("are you there"));
  EXPECT_TRUE(session->WaitPongs(1, 5000ms));
  ASSERT_TRUE(session->SendText("after the ping"));
  reader.join();
  ASSERT_TRUE(after_ping);
  EXPECT_EQ(after_ping->data, "after the ping");

  EXPECT_TRUE(c.Close());
  EXPECT_TRUE(session->WaitClosed(5000ms));
  EXPECT_TRUE(c.Close());  // again: nothing happens
  EXPECT_TRUE(Is(c.ReadMessage().error(), ErrConnectionClosed));
}

TEST_F(ConnectionTest, SameSignatureOnEveryConnectionWithOrWithoutPort) {
  TestServer server(LocalOptions());
  std::vector<std::string> signatures;
  for (const std::string& domain : {server.Domain("127.0.0.1"), server.Domain("localhost"),
                                    server.Domain("127.0.0.1")}) {
    auto conn = GetConnection(kUuid, kTenant, domain, DeviceKey().pkcs1_base64);
    ASSERT_TRUE(conn) << domain << ": " << conn.error().Text();
    std::optional<HandshakeRequest> req = server.WaitRequest(5000ms);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Header("Host"), domain);
    signatures.push_back(req->Header(kSignatureHeader));
  }
  Result<Request> plain = NewRequest("GET", "wss://directory.example.com/ws/v1/websocket");
  ASSERT_TRUE(plain);
  EXPECT_EQ(signatures[0], *getSignData(DeviceKey().pkcs1_base64, *plain));
  EXPECT_EQ(signatures[0], signatures[1]);
  EXPECT_EQ(signatures[0], signatures[2]);
}

TEST_F(ConnectionTest, RefusedUpgradeFailsTheDial) {
  TestServer server(LocalOptions());
  LogCapture log("lib_websocket");
  RsaTestKey other = testing::MakeRsaKey();  // the server does not know this key
  auto conn = GetConnection(kUuid, kTenant, server.Domain(), other.pkcs1_base64);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrBadHandshake));
  EXPECT_EQ(conn.error().Text(), "websocket: bad handshake (HTTP status 401)");
  EXPECT_TRUE(log.Contains("Fail to dial"));
  EXPECT_TRUE(log.Contains("serverAddr is 'wss://" + server.Domain() + "/ws/v1/websocket'"));
  EXPECT_FALSE(server.WaitSession(100ms));
}

TEST_F(ConnectionTest, CertificateFromUnknownAuthorityIsRefused) {
  TestCA stranger("stranger");
  TestServer server(Options(stranger, {"localhost"}, {"127.0.0.1"}));
  LogCapture log("lib_websocket");
  auto conn = GetConnection(kUuid, kTenant, server.Domain(), DeviceKey().pkcs1_base64);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(),
            "tls: failed to verify certificate: unable to get local issuer certificate");
  EXPECT_TRUE(log.Contains("Fail to dial"));
  EXPECT_TRUE(server.WaitTlsFailures(1, 5000ms));
  EXPECT_FALSE(server.WaitRequest(100ms));  // the signed request never left
}

TEST_F(ConnectionTest, CertificateForAnotherHostIsRefused) {
  TestServer server(Options(ca_, {"other.example"}, {"10.9.9.9"}));
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto conn = GetConnection(kUuid, kTenant, server.Domain(host), DeviceKey().pkcs1_base64);
    ASSERT_FALSE(conn) << host;
    EXPECT_NE(conn.error().Text().find("tls: failed to verify certificate: "), std::string::npos)
        << conn.error().Text();
    EXPECT_NE(conn.error().Text().find("mismatch"), std::string::npos) << conn.error().Text();
  }
  EXPECT_FALSE(server.WaitRequest(100ms));
}

TEST_F(ConnectionTest, ExtraTrustedRootsByParameter) {
  TestCA other("other");
  std::string other_file = dir_ / "other.pem";
  ASSERT_TRUE(testing::WriteTextFile(other_file, other.CertPem()));
  TestServer server(Options(other, {"localhost"}, {"127.0.0.1"}));
  DialOptions opts;
  opts.extra_ca_file = other_file;
  auto conn = GetConnection(kUuid, kTenant, server.Domain(), DeviceKey().pkcs1_base64, opts);
  EXPECT_TRUE(conn) << conn.error().Text();
}

TEST_F(ConnectionTest, HandshakeTimeout) {
  ServerOptions o = LocalOptions();
  o.stall = true;
  TestServer server(o);
  DialOptions opts;
  opts.handshake_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto conn = GetConnection(kUuid, kTenant, server.Domain(), DeviceKey().pkcs1_base64, opts);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrDialTimeout));
  EXPECT_EQ(conn.error().Text(), "websocket handshake: i/o timeout");
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(server.WaitRequest(1000ms));
}

TEST_F(ConnectionTest, BadKeyOrAddressFailsBeforeDialing) {
  TestServer server(LocalOptions());
  auto pem = GetConnection(kUuid, kTenant, server.Domain(), DeviceKey().pkcs1_pem);
  ASSERT_FALSE(pem);
  EXPECT_EQ(pem.error().Text(), "private key decode error: illegal base64 data at input byte 0");
  auto pkcs8 = GetConnection(kUuid, kTenant, server.Domain(), DeviceKey().pkcs8_base64);
  ASSERT_FALSE(pkcs8);
  EXPECT_EQ(pkcs8.error().Text().rfind("ParsePKCS1PrivateKey err: ", 0), 0u);
  auto bad = GetConnection(kUuid, kTenant, "bad host", DeviceKey().pkcs1_base64);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "parse \"wss://bad host/ws/v1/websocket\": invalid character \" \" in host name");
  EXPECT_FALSE(server.WaitTlsFailures(1, 100ms));
  EXPECT_FALSE(server.WaitRequest(100ms));
}

TEST_F(ConnectionTest, ThroughHttpsProxy) {
  // "orvexa.test" does not resolve here: only the proxy reaches it.
  TestServer server(Options(ca_, {"orvexa.test"}, {}));
  TestProxy proxy;
  std::string proxy_url = "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.Port());
  ::setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
  auto conn = GetConnection(kUuid, kTenant, server.Domain("orvexa.test"), DeviceKey().pkcs1_base64);
  ASSERT_TRUE(conn) << conn.error().Text();
  std::vector<std::string> heads = proxy.Requests();
  ASSERT_EQ(heads.size(), 1u);
  std::string want_line = "CONNECT orvexa.test:" + std::to_string(server.Port()) + " HTTP/1.1\r\n";
  EXPECT_EQ(heads[0].rfind(want_line, 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic YWdlbnQ6czNjcmV0\r\n"), std::string::npos)
      << heads[0];

  auto session = server.WaitSession(5000ms);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Request().Header("Host"), server.Domain("orvexa.test"));
  ASSERT_TRUE(session->SendText("through the tunnel"));
  Result<ReadResult> got = (*conn)->ReadMessage();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "through the tunnel");

  // no_proxy keeps the name away from the proxy: it is looked up directly
  // and the lookup fails.
  ::setenv("NO_PROXY", "example.org,.test", 1);
  DialOptions opts;
  opts.handshake_timeout = 10s;
  auto direct = GetConnection(kUuid, kTenant, server.Domain("orvexa.test"),
                              DeviceKey().pkcs1_base64, opts);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Text().rfind("dial tcp: lookup orvexa.test", 0), 0u)
      << direct.error().Text();
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(ConnectionTest, ProxyThatCannotReachTheServer) {
  TestProxy proxy;
  std::string proxy_url = "127.0.0.1:" + std::to_string(proxy.Port());
  ::setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
  // Port 1 on the loopback: nothing listens there.
  auto conn = GetConnection(kUuid, kTenant, "orvexa.test:1", DeviceKey().pkcs1_base64);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "proxy CONNECT: 502 Bad Gateway");
}

TEST_F(ConnectionTest, EachMessageIsOneFrame) {
  TestCA::Issued issued = ca_.IssueServer({"localhost"}, {"127.0.0.1"});
  FrameServer server(issued.cert_pem, issued.key_pem);
  auto conn = GetConnection(kUuid, kTenant, "127.0.0.1:" + std::to_string(server.Port()),
                            DeviceKey().pkcs1_base64);
  ASSERT_TRUE(conn) << conn.error().Text();
  // Far above the websocket client's write buffer (4 KiB), which is where an
  // automatically fragmenting writer would cut.
  const std::string envelope =
      R"({"channel":"systemInfo","data":{"blob":")" + std::string(100000, 'x') + "\"}}";
  ASSERT_TRUE((*conn)->WriteMessage(TextMessage, envelope));
  auto frames = server.WaitFrames(5000ms);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0].opcode, TextMessage);
  EXPECT_TRUE((*frames)[0].fin);
  EXPECT_TRUE((*frames)[0].masked);
  EXPECT_EQ((*frames)[0].size, envelope.size());
}

// The server's name for the proxy tests: "orvexa.test" does not resolve
// here, so only a proxy that takes the name (HTTP CONNECT, socks5h) reaches
// it; "10.9.9.9" and "fd00::9" are not this machine's, so only a proxy
// reaches them; "2130706433" is a name to the agent (not an address it
// knows as loopback) that the system's resolver reads as 127.0.0.1. Every
// test proxy tunnels to 127.0.0.1 at the port asked for.
struct ProxyCase {
  std::string name;
  ProxyOptions proxy;
  std::string url;          // with PORT for the proxy's port
  std::string server_host;  // as written in the domain
  std::string want_socks;   // "atyp address" the SOCKS5 proxy must see; "" for HTTP
  bool want_auth_method = false;
};

std::string WithPort(std::string url, int port) {
  return url.replace(url.find("PORT"), 4, std::to_string(port));
}

TEST_F(ConnectionTest, ThroughEachKindOfProxy) {
  TestCA::Issued proxy_cert = ca_.IssueServer({"localhost"}, {"127.0.0.1"});
  ProxyOptions http;
  ProxyOptions http_auth;
  http_auth.username = "agent";
  http_auth.password = "s3cr@t:/x";
  ProxyOptions tls;
  tls.cert_pem = proxy_cert.cert_pem;
  tls.key_pem = proxy_cert.key_pem;
  ProxyOptions tls_auth = tls;
  tls_auth.username = http_auth.username;
  tls_auth.password = http_auth.password;
  ProxyOptions socks;
  socks.protocol = ProxyOptions::Protocol::kSocks5;
  ProxyOptions socks_auth = socks;
  socks_auth.username = http_auth.username;
  socks_auth.password = http_auth.password;

  const std::vector<ProxyCase> cases = {
      {"http", http, "http://127.0.0.1:PORT", "orvexa.test", ""},
      {"http without scheme", http, "127.0.0.1:PORT", "10.9.9.9", ""},
      {"http with Basic", http_auth, "http://agent:s3cr%40t%3A%2Fx@127.0.0.1:PORT", "orvexa.test",
       ""},
      {"https by name", tls, "https://localhost:PORT", "orvexa.test", ""},
      {"https by address, Basic", tls_auth, "https://agent:s3cr%40t%3A%2Fx@127.0.0.1:PORT",
       "[fd00::9]", ""},
      {"socks5 address", socks, "socks5://127.0.0.1:PORT", "10.9.9.9", "1 10.9.9.9"},
      {"socks5 IPv6 address", socks, "socks5://127.0.0.1:PORT", "[fd00::9]", "4 fd00::9"},
      {"socks5 name looked up here", socks, "socks5://127.0.0.1:PORT", "2130706433",
       "1 127.0.0.1"},
      {"socks5h name", socks, "socks5h://127.0.0.1:PORT", "orvexa.test", "3 orvexa.test"},
      {"socks5 with password", socks_auth, "socks5://agent:s3cr%40t%3A%2Fx@127.0.0.1:PORT",
       "10.9.9.9", "1 10.9.9.9", true},
      {"socks5h with password", socks_auth, "SOCKS5H://agent:s3cr%40t%3A%2Fx@127.0.0.1:PORT",
       "orvexa.test", "3 orvexa.test", true},
  };
  TestServer server(Options(ca_, {"orvexa.test", "2130706433"}, {"10.9.9.9", "fd00::9"}));
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestProxy proxy(c.proxy);
    const std::string url = WithPort(c.url, proxy.Port());
    ::setenv("https_proxy", url.c_str(), 1);
    LogCapture log("lib_websocket");
    const std::string domain = server.Domain(c.server_host);
    auto conn = GetConnection(kUuid, kTenant, domain, DeviceKey().pkcs1_base64);
    ASSERT_TRUE(conn) << conn.error().Text();

    auto session = server.WaitSession(5000ms);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->Request().Header("Host"), domain);
    ASSERT_TRUE(session->SendText("through the tunnel"));
    Result<ReadResult> got = (*conn)->ReadMessage();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->data, "through the tunnel");
    ASSERT_TRUE((*conn)->WriteMessage(TextMessage, "and back"));
    EXPECT_EQ(session->Receive(5000ms), "and back");

    if (c.want_socks.empty()) {
      std::vector<std::string> heads = proxy.Requests();
      ASSERT_EQ(heads.size(), 1u);
      const std::string authority = domain;  // IPv6 stays in brackets
      EXPECT_EQ(heads[0].rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u) << heads[0];
      EXPECT_EQ(heads[0].find("Proxy-Authorization") != std::string::npos,
                !c.proxy.username.empty())
          << heads[0];
    } else {
      std::vector<testing::SocksRequest> reqs = proxy.SocksRequests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(std::to_string(reqs[0].atyp) + " " + reqs[0].address, c.want_socks);
      EXPECT_EQ(reqs[0].port, server.Port());
      const std::vector<int> offered = c.want_auth_method ? std::vector<int>{0, 2}
                                                          : std::vector<int>{0};
      EXPECT_EQ(reqs[0].methods, offered);
    }
    EXPECT_EQ(proxy.AuthFailures(), 0);
    // The proxy is logged, its credentials never.
    const std::string proxy_host = c.url.find("localhost") != std::string::npos ? "localhost"
                                                                                 : "127.0.0.1";
    EXPECT_TRUE(log.Contains("proxy is '" + ParseProxyURL(url)->Display() + "'")) << log.Text();
    EXPECT_NE(ParseProxyURL(url)->Display().find(proxy_host + ":" + std::to_string(proxy.Port())),
              std::string::npos);
    EXPECT_EQ(log.Text().find("s3cr"), std::string::npos) << log.Text();
    (void)(*conn)->Close();  // the log is what this test reads
  }
}

TEST_F(ConnectionTest, WrongProxyCredentialsFailClearly) {
  TestCA::Issued proxy_cert = ca_.IssueServer({"localhost"}, {"127.0.0.1"});
  ProxyOptions http;
  http.username = "agent";
  http.password = "right";
  ProxyOptions tls = http;
  tls.cert_pem = proxy_cert.cert_pem;
  tls.key_pem = proxy_cert.key_pem;
  ProxyOptions socks = http;
  socks.protocol = ProxyOptions::Protocol::kSocks5;
  struct Case {
    ProxyOptions proxy;
    std::string url;
    std::string want;  // the error text, with PORT
  };
  const std::vector<Case> cases = {
      {http, "http://agent:wr0ng@127.0.0.1:PORT",
       "proxy authentication failed: http://127.0.0.1:PORT answered 407 Proxy Authentication "
       "Required"},
      {http, "http://127.0.0.1:PORT",
       "proxy authentication failed: http://127.0.0.1:PORT answered 407 Proxy Authentication "
       "Required"},
      {tls, "https://agent:wr0ng@localhost:PORT",
       "proxy authentication failed: https://localhost:PORT answered 407 Proxy Authentication "
       "Required"},
      {socks, "socks5h://agent:wr0ng@127.0.0.1:PORT",
       "proxy authentication failed: socks5h://127.0.0.1:PORT refused the user name and password"},
      {socks, "socks5h://127.0.0.1:PORT",
       "proxy authentication failed: socks5h://127.0.0.1:PORT accepts none of the offered "
       "authentication methods"},
  };
  TestServer server(Options(ca_, {"orvexa.test"}, {}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TestProxy proxy(c.proxy);
    ::setenv("HTTPS_PROXY", WithPort(c.url, proxy.Port()).c_str(), 1);
    LogCapture log("lib_websocket");
    auto conn =
        GetConnection(kUuid, kTenant, server.Domain("orvexa.test"), DeviceKey().pkcs1_base64);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(Is(conn.error(), ErrProxyAuth));
    EXPECT_EQ(conn.error().Text(), WithPort(c.want, proxy.Port()));
    EXPECT_EQ(proxy.AuthFailures(), 1);
    EXPECT_TRUE(log.Contains("Fail to dial"));
    EXPECT_EQ(log.Text().find("wr0ng"), std::string::npos) << log.Text();
  }
  EXPECT_FALSE(server.WaitRequest(100ms));
}

TEST_F(ConnectionTest, TlsProxyMustProveItsName) {
  TestServer server(Options(ca_, {"orvexa.test"}, {}));
  TestCA stranger("stranger");
  struct Case {
    const TestCA& ca;
    std::vector<std::string> names;
    std::string want;
  };
  const std::vector<Case> cases = {
      {stranger, {"localhost"},
       "proxy tls: failed to verify certificate: unable to get local issuer certificate"},
      {ca_, {"proxy.example"}, "proxy tls: failed to verify certificate: hostname mismatch"},
  };
  for (const Case& c : cases) {
    TestCA::Issued cert = c.ca.IssueServer(c.names, {});
    ProxyOptions tls;
    tls.cert_pem = cert.cert_pem;
    tls.key_pem = cert.key_pem;
    TestProxy proxy(tls);
    ::setenv("https_proxy", ("https://localhost:" + std::to_string(proxy.Port())).c_str(), 1);
    auto conn =
        GetConnection(kUuid, kTenant, server.Domain("orvexa.test"), DeviceKey().pkcs1_base64);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), c.want);
    EXPECT_TRUE(proxy.Requests().empty());  // nothing was said to it
  }
}

TEST_F(ConnectionTest, NoProxyMatchConnectsDirectly) {
  TestServer server(Options(ca_, {"2130706433"}, {}));
  TestProxy proxy;
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  for (const char* no_proxy : {"example.org 2130706433", "*", "2130706433:" }) {
    std::string list = no_proxy;
    if (list.back() == ':') list += std::to_string(server.Port());
    ::setenv("NO_PROXY", list.c_str(), 1);
    auto conn =
        GetConnection(kUuid, kTenant, server.Domain("2130706433"), DeviceKey().pkcs1_base64);
    ASSERT_TRUE(conn) << list << ": " << conn.error().Text();
  }
  EXPECT_TRUE(proxy.Requests().empty());
  // Without the match the proxy carries it.
  ::setenv("NO_PROXY", "2130706433:1", 1);
  auto conn = GetConnection(kUuid, kTenant, server.Domain("2130706433"), DeviceKey().pkcs1_base64);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(ConnectionTest, SocksProxyThatCannotReachTheServer) {
  ProxyOptions socks;
  socks.protocol = ProxyOptions::Protocol::kSocks5;
  TestProxy proxy(socks);
  ::setenv("https_proxy", ("socks5h://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  auto conn = GetConnection(kUuid, kTenant, "orvexa.test:1", DeviceKey().pkcs1_base64);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "socks5: connect to orvexa.test:1 failed: connection refused");
  // socks5 looks the name up here: a name that does not resolve never
  // reaches the proxy.
  ::setenv("https_proxy", ("socks5://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  auto local = GetConnection(kUuid, kTenant, "orvexa.test:1", DeviceKey().pkcs1_base64);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Text().rfind("dial tcp: lookup orvexa.test", 0), 0u)
      << local.error().Text();
  EXPECT_EQ(proxy.SocksRequests().size(), 1u);
}

TEST_F(ConnectionTest, LoopbackNeverGoesThroughTheProxy) {
  TestServer server(LocalOptions());
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);  // a proxy that is not there
  auto conn = GetConnection(kUuid, kTenant, server.Domain("localhost"), DeviceKey().pkcs1_base64);
  EXPECT_TRUE(conn) << conn.error().Text();
}

TEST_F(ConnectionTest, CloseEndsPendingReadAndWriteFromOtherThreads) {
  TestServer server(LocalOptions());
  auto conn = GetConnection(kUuid, kTenant, server.Domain(), DeviceKey().pkcs1_base64);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto session = server.WaitSession(5000ms);
  ASSERT_TRUE(session);
  std::shared_ptr<ConnectionInterface> c = *conn;

  Result<ReadResult> read_result;
  std::thread reader([&] { read_result = c->ReadMessage(); });
  // A writer keeps writing meanwhile; the server reads everything.
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (c->WriteMessage(TextMessage, "tick")) ++written;
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(session->Receive(5000ms), "tick");

  auto start = std::chrono::steady_clock::now();
  std::thread closer([&] { EXPECT_TRUE(c->Close()); });
  closer.join();
  reader.join();
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(read_result);
  EXPECT_TRUE(Is(read_result.error(), ErrConnectionClosed));
  EXPECT_GE(written.load(), 5);
  EXPECT_TRUE(session->WaitClosed(5000ms));
}

TEST_F(ConnectionTest, ServerClosingIsAReadError) {
  TestServer server(LocalOptions());
  auto conn = GetConnection(kUuid, kTenant, server.Domain(), DeviceKey().pkcs1_base64);
  ASSERT_TRUE(conn);
  auto session = server.WaitSession(5000ms);
  ASSERT_TRUE(session);
  Result<ReadResult> got;
  std::thread reader([&] { got = (*conn)->ReadMessage(); });
  session->CloseGracefully(1001, 2000ms);
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "websocket: close 1001");

  // A connection dropped without a close frame.
  auto conn2 = GetConnection(kUuid, kTenant, server.Domain(), DeviceKey().pkcs1_base64);
  ASSERT_TRUE(conn2);
  auto session2 = server.WaitSession(5000ms);
  ASSERT_TRUE(session2);
  session2->Close();
  Result<ReadResult> got2 = (*conn2)->ReadMessage();
  EXPECT_FALSE(got2);
}

}  // namespace
}  // namespace orvexa::websocket
