#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "lib/utils/base64.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/testing/log_capture.h"
#include "lib/websocket/testing/pki.h"
#include "lib/websocket/testing/test_server.h"

namespace orvexa::websocket {
namespace {

using namespace std::chrono_literals;
using testing::ConnectProxy;
using testing::HandshakeRequest;
using testing::LogCapture;
using testing::RsaTestKey;
using testing::ServerOptions;
using testing::TestCA;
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
    for (const char* v : {"SSL_CERT_FILE", "HTTPS_PROXY", "NO_PROXY"}) ::unsetenv(v);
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
  ConnectProxy proxy;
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
  ConnectProxy proxy;
  std::string proxy_url = "127.0.0.1:" + std::to_string(proxy.Port());
  ::setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
  // Port 1 on the loopback: nothing listens there.
  auto conn = GetConnection(kUuid, kTenant, "orvexa.test:1", DeviceKey().pkcs1_base64);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "proxy CONNECT: 502 Bad Gateway");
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
