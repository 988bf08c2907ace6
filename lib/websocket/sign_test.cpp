/*
 * Checks the signing helpers, the URL parser and the client info header from outside, by comparing
 * results and error texts with exact strings. The signing cases first pin down the text that is
 * signed, then sign such a text directly and through a request and expect the same bytes. They
 * share one RSA key made on first use, so each test can run alone and in any order. Assertions on
 * a result come before its value is read, which stops a test before it touches a value that is
 * absent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/utils/base64.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/sign.h"
#include "tools/tls_server/pki.h"

namespace orvexa::websocket {
namespace {

using testing::MakeRsaKey;
using testing::RsaTestKey;

// The function-local static makes the key once, on the first call, and hands out the same object
// afterwards, so signatures from different calls can be compared.
const RsaTestKey& Key() {
  static const RsaTestKey key = MakeRsaKey();
  return key;
}

TEST(SignString, ForTheConnectionRequest) {
  struct Case {
    std::string domain;
    std::string want;
  };
  // The wanted text is method, path, query and body joined by single spaces. With no query and no
  // body the two separators remain, hence the two trailing spaces. A path in the domain goes in
  // front of the fixed path, and percent escapes are signed decoded.
  std::vector<Case> cases = {
      {"directory.example.com", "GET /ws/v1/websocket  "},
      {"directory.example.com:8443", "GET /ws/v1/websocket  "},  // a port is not signed
      {"127.0.0.1:9", "GET /ws/v1/websocket  "},
      {"[::1]:9", "GET /ws/v1/websocket  "},
      {"directory.example.com/tenant-a", "GET /tenant-a/ws/v1/websocket  "},
      {"directory.example.com/a%20b", "GET /a b/ws/v1/websocket  "},
  };
  for (const Case& c : cases) {
    Result<Request> req = NewRequest("GET", "wss://" + c.domain + kWebsocketPath);
    ASSERT_TRUE(req) << c.domain << ": " << req.error().Text();
    Result<std::string> s = GetSignString(*req);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.want) << c.domain;
  }
  Result<Request> req = NewRequest("GET", "wss://h/ws/v1/websocket");
  ASSERT_TRUE(req);
  // 3 for the method, 1 space, 16 for the path and 2 separators around the empty query make 22.
  EXPECT_EQ(GetSignString(*req)->size(), 22u);

  Result<Request> with_query = NewRequest("POST", "wss://h/p?a=1&b=2", "body");
  ASSERT_TRUE(with_query);
  EXPECT_EQ(*GetSignString(*with_query), "POST /p a=1&b=2 body");
}

TEST(ParseURL, RejectsBadAddresses) {
  struct Case {
    std::string url;
    std::string want;
  };
  // The error quotes the whole input, then gives the reason; both parts are compared exactly.
  std::vector<Case> cases = {
      {"wss://host:abc/ws", "parse \"wss://host:abc/ws\": invalid port \":abc\" after host"},
      {"wss://bad host/ws", "parse \"wss://bad host/ws\": invalid character \" \" in host name"},
      {"wss://host\n/ws", "parse \"wss://host\n/ws\": net/url: invalid control character in URL"},
      {"wss://host/a%zz", "parse \"wss://host/a%zz\": invalid URL escape \"%zz\""},
      {"wss://[::1/ws", "parse \"wss://[::1/ws\": missing ']' in host"},
      {"://host/ws", "parse \"://host/ws\": missing protocol scheme"},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseURL(c.url);
    ASSERT_FALSE(u) << c.url;
    EXPECT_EQ(u.error().Text(), c.want);
  }
  Result<URL> ok = ParseURL("wss://[::1]:8443/x%2Fy?q=1#frag");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Hostname(), "::1");
  EXPECT_EQ(ok->Port(), "8443");
  // The escaped slash tells the two forms apart: Path is decoded, while RequestURI keeps %2F as it
  // was written, adds the query and drops the fragment.
  EXPECT_EQ(ok->Path, "/x/y");
  EXPECT_EQ(ok->RequestURI(), "/x%2Fy?q=1");
}

TEST(Signature, IsDeterministicAndVerifies) {
  const std::string text = "GET /ws/v1/websocket  ";
  Result<std::string> a = RsaSignWithSha256(Key().pkcs1_base64, text);
  Result<std::string> b = RsaSignWithSha256(Key().pkcs1_base64, text);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b);
  // Signing twice must give equal bytes, which a padding with random salt would not.
  EXPECT_EQ(*a, *b);
  // An RSA signature is as long as the modulus, so 256 bytes means a 2048-bit key.
  EXPECT_EQ(a->size(), 256u);
  EXPECT_TRUE(testing::VerifyRsaSha256(Key().public_pem, text, utils::Base64Encode(*a)));
  EXPECT_FALSE(testing::VerifyRsaSha256(Key().public_pem, "GET /other  ", utils::Base64Encode(*a)));

  Result<Request> req = NewRequest("GET", "wss://example.com:443/ws/v1/websocket");
  ASSERT_TRUE(req);
  // The header value is the Base64 of the raw signature over the same text, so a request for this
  // URL must reproduce the first signature, port left out.
  Result<std::string> header = getSignData(Key().pkcs1_base64, *req);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, utils::Base64Encode(*a));
}

TEST(Signature, KeyErrorsAreWrapped) {
  // PEM text starts with a dash, which is outside the Base64 alphabet, so decoding already fails
  // at byte 0.
  Result<std::string> pem = RsaSignWithSha256(Key().pkcs1_pem, "x");
  ASSERT_FALSE(pem);
  EXPECT_EQ(pem.error().Text(), "private key decode error: illegal base64 data at input byte 0");

  // This key is valid Base64 but has the PKCS#8 structure, so it passes decoding and fails in the
  // parser.
  Result<std::string> pkcs8 = RsaSignWithSha256(Key().pkcs8_base64, "x");
  ASSERT_FALSE(pkcs8);
  EXPECT_EQ(pkcs8.error().Text(),
            "ParsePKCS1PrivateKey err: x509: failed to parse PKCS#1 RSA private key");

  // Three zero bytes are put after the decoded key. The explicit length 3 is needed, since a
  // string built from the literal alone would end at the first zero.
  Result<std::string> trailing = RsaSignWithSha256(
      utils::Base64Encode(*utils::Base64Decode(Key().pkcs1_base64) + std::string("\0\0\0", 3)), "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Text(),
            "ParsePKCS1PrivateKey err: x509: trailing data after PKCS#1 RSA private key");

  EXPECT_FALSE(RsaSignWithSha256("", "x"));
  // The key's text never shows in an error.
  EXPECT_EQ(pem.error().Text().find(Key().pkcs1_base64.substr(30, 20)), std::string::npos);
}

TEST(Signature, KeyTextWithLineBreaksStillDecodes) {
  std::string wrapped;
  const std::string& k = Key().pkcs1_base64;
  // Breaks the key into lines of 64 characters, each ended by CR LF, the last one perhaps shorter.
  for (std::size_t i = 0; i < k.size(); i += 64) wrapped += k.substr(i, 64) + "\r\n";
  Result<std::string> a = RsaSignWithSha256(wrapped, "x");
  Result<std::string> b = RsaSignWithSha256(k, "x");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, *b);
}

TEST(ClientInfo, IsCompactJsonInBase64) {
  Result<std::string> h = getClientInfoHeader("4c4c4544-0042-3510-8052-b4c04f4e4b32", "acme");
  ASSERT_TRUE(h);
  // The string comparison also fixes the order of the fields and the absence of spaces.
  EXPECT_EQ(*utils::Base64Decode(*h),
            R"({"tenant":"acme","role":"device","uuid":"4c4c4544-0042-3510-8052-b4c04f4e4b32"})");

  Result<std::string> escaped = getClientInfoHeader("u\"1", "a<b>&c");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*utils::Base64Decode(*escaped),
            R"({"tenant":"a\u003cb\u003e\u0026c","role":"device","uuid":"u\"1"})");
}

}  // namespace
}  // namespace orvexa::websocket
