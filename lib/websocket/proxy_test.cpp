// The choice of proxy from the environment's variables. The connections
// through real proxies are in connection_test.cpp.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/websocket/proxy.h"

namespace orvexa::websocket {
namespace {

// "display user:password" of a parsed proxy, or "display" without
// credentials.
std::string Describe(const ProxyAddress& p) {
  std::string text = p.Display();
  if (p.has_credentials) text += " " + p.username + ":" + p.password;
  return text;
}

TEST(ProxyURL, Parsing) {
  struct Case {
    std::string raw;
    std::string want;  // Describe(), or the error text
  };
  std::vector<Case> cases = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"proxy:3128", "http://proxy:3128"},
      {"  proxy:3128 ", "http://proxy:3128"},
      {"HTTP://Proxy:3128/", "http://Proxy:3128"},
      {"http://proxy", "http://proxy:80"},
      {"https://proxy", "https://proxy:443"},
      {"https://proxy.example:8443", "https://proxy.example:8443"},
      {"socks5://proxy", "socks5://proxy:1080"},
      {"socks5h://proxy:9050", "socks5h://proxy:9050"},
      {"http://[fd00::1]:8080", "http://[fd00::1]:8080"},
      {"socks5://[::1]", "socks5://[::1]:1080"},
      {"http://u%40x:p@proxy:1/", "http://proxy:1 u@x:p"},
      {"http://agent:s3cret@proxy:1", "http://proxy:1 agent:s3cret"},
      {"socks5://agent@proxy:1", "socks5://proxy:1 agent:"},
      {"socks5h://a%3Ab:p%3Aq%25@proxy:1", "socks5h://proxy:1 a:b:p:q%"},
      // Unescaped characters in a password still end at the last "@".
      {"http://agent:p@ss/w#rd@proxy:1", "http://proxy:1 agent:p@ss/w#rd"},
      {"ftp://proxy:21", "invalid proxy address \"ftp://proxy:21\": unsupported proxy scheme \"ftp\""},
      {"socks4://u:pw@proxy:1",
       "invalid proxy address \"socks4://***@proxy:1\": unsupported proxy scheme \"socks4\""},
      {"http://u:p%zz@proxy:1",
       "invalid proxy address \"http://***@proxy:1\": invalid URL escape in the user information"},
      {"http://u:pw@:1", "invalid proxy address \"http://***@:1\": missing host"},
      {"http://proxy:99999", "invalid proxy address \"http://proxy:99999\": invalid port \"99999\""},
      {"http://proxy:0", "invalid proxy address \"http://proxy:0\": invalid port \"0\""},
      {"http://pro xy:1",
       "invalid proxy address \"http://pro xy:1\": invalid character \" \" in host name"},
  };
  for (const Case& c : cases) {
    Result<ProxyAddress> got = ParseProxyURL(c.raw);
    EXPECT_EQ(got ? Describe(*got) : got.error().Text(), c.want) << c.raw;
  }
}

TEST(ProxyURL, DisplayAndErrorsNeverShowCredentials) {
  Result<ProxyAddress> p = ParseProxyURL("https://agent:s3cret@proxy.example:8443");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Display(), "https://proxy.example:8443");
  for (const char* raw : {"http://agent:s3cret%@proxy:1", "gopher://agent:s3cret@proxy:1",
                          "http://agent:s3cret@proxy:x"}) {
    Result<ProxyAddress> bad = ParseProxyURL(raw);
    ASSERT_FALSE(bad) << raw;
    EXPECT_EQ(bad.error().Text().find("s3cret"), std::string::npos) << bad.error().Text();
    EXPECT_EQ(bad.error().Text().find("agent"), std::string::npos) << bad.error().Text();
  }
}

TEST(NoProxy, Matching) {
  struct Case {
    std::string no_proxy;
    std::string host;
    std::string port;
    bool want;
  };
  std::vector<Case> cases = {
      {"", "example.com", "443", false},
      {"*", "example.com", "443", true},
      {"*", "10.1.2.3", "443", true},
      // Names: the name and every name below it, on a label boundary.
      {"example.com", "example.com", "443", true},
      {"example.com", "a.example.com", "443", true},
      {"example.com", "a.b.example.com", "443", true},
      {"example.com", "notexample.com", "443", false},
      {"example.com", "example.com.evil", "443", false},
      {".example.com", "example.com", "443", true},
      {".example.com", "a.example.com", "443", true},
      {".example.com", "notexample.com", "443", false},
      {"*.example.com", "a.example.com", "443", true},
      {"example.com.", "a.example.com", "443", true},
      {"example.com", "A.Example.COM.", "443", true},
      {"EXAMPLE.com", "example.com", "443", true},
      // Lists: commas, white space or both.
      {"foo.org,example.com", "example.com", "443", true},
      {" foo.org , EXAMPLE.com ", "example.com", "443", true},
      {"foo.org example.com", "example.com", "443", true},
      {"foo.org\texample.com\n", "example.com", "443", true},
      {",,foo.org,,", "example.com", "443", false},
      {"foo.org bar.org", "example.com", "443", false},
      // Ports.
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "example.com", "8443", true},
      {".example.com:8443", "a.example.com", "8443", true},
      {"192.168.1.1:8443", "192.168.1.1", "8443", true},
      {"192.168.1.1:8443", "192.168.1.1", "443", false},
      {"[fd00::1]:8443", "fd00::1", "8443", true},
      {"[fd00::1]:8443", "fd00::1", "443", false},
      // Addresses match addresses only, compared as addresses.
      {"192.168.1.1", "192.168.1.1", "443", true},
      {"192.168.1.1", "192.168.1.2", "443", false},
      {"0.0.1", "10.0.0.1", "443", false},
      {"fd00::1", "fd00::1", "443", true},
      {"fd00::1", "[fd00::1]", "443", true},
      {"fd00:0:0::1", "fd00::1", "443", true},
      {"[fd00::1]", "fd00::1", "443", true},
      {"fd00::1", "fd00::2", "443", false},
      {"::ffff:10.1.2.3", "10.1.2.3", "443", true},
      // CIDR blocks.
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.1.2.3", "443", false},
      {"fd00::/8", "fd12::1", "443", true},
      {"fd00::/8", "fe80::1", "443", false},
      {"10.0.0.0/8", "ten.example", "443", false},
      {"10.0.0.0/99", "10.1.2.3", "443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.want)
        << "no_proxy=\"" << c.no_proxy << "\" host=" << c.host << " port=" << c.port;
  }
}

TEST(Proxy, ChoiceFromVariables) {
  struct Case {
    std::string host;
    std::string port;
    std::string https_proxy;
    std::string no_proxy;
    std::string want;  // "host:port[ user:password]", "" for none
  };
  std::vector<Case> cases = {
      {"example.com", "443", "", "", ""},
      {"example.com", "443", "http://proxy:3128", "", "proxy:3128"},
      {"example.com", "443", "proxy:3128", "", "proxy:3128"},
      {"example.com", "443", "http://proxy", "", "proxy:80"},
      {"example.com", "443", "http://u%40x:p@proxy:1/", "", "proxy:1 u@x:p"},
      {"example.com", "443", "http://[fd00::1]:8080", "", "fd00::1:8080"},
      {"example.com", "443", "socks5://p:1", "", "p:1"},
      {"localhost", "443", "http://proxy:1", "", ""},
      {"127.0.0.1", "443", "http://proxy:1", "", ""},
      {"127.8.9.10", "443", "http://proxy:1", "", ""},
      {"::1", "443", "http://proxy:1", "", ""},
      {"example.com", "443", "http://proxy:1", "*", ""},
      {"example.com", "443", "http://proxy:1", "example.com", ""},
      {"a.example.com", "443", "http://proxy:1", "example.com", ""},
      {"notexample.com", "443", "http://proxy:1", "example.com", "proxy:1"},
      {"example.com", "443", "http://proxy:1", ".example.com", ""},
      {"a.example.com", "443", "http://proxy:1", ".example.com", ""},
      {"a.example.com", "443", "http://proxy:1", "*.example.com", ""},
      {"Example.COM", "443", "http://proxy:1", " foo.org , EXAMPLE.com ", ""},
      {"example.com", "443", "http://proxy:1", "example.com:8443", "proxy:1"},
      {"example.com", "8443", "http://proxy:1", "example.com:8443", ""},
      {"10.1.2.3", "443", "http://proxy:1", "10.0.0.0/8", ""},
      {"11.1.2.3", "443", "http://proxy:1", "10.0.0.0/8", "proxy:1"},
      {"192.168.1.1", "443", "http://proxy:1", "192.168.1.1", ""},
      {"192.168.1.2", "443", "http://proxy:1", "192.168.1.1", "proxy:1"},
      // An excluded host never needs the proxy address to be valid.
      {"example.com", "443", "ftp://proxy:1", "example.com", ""},
  };
  for (const Case& c : cases) {
    auto got = ProxyFor(c.host, c.port, c.https_proxy, c.no_proxy);
    ASSERT_TRUE(got) << c.https_proxy << ": " << got.error().Text();
    std::string text;
    if (*got) {
      text = (*got)->host + ":" + (*got)->port;
      if ((*got)->has_credentials) text += " " + (*got)->username + ":" + (*got)->password;
    }
    EXPECT_EQ(text, c.want) << c.host << " via " << c.https_proxy << " no_proxy=" << c.no_proxy;
  }
  auto ftp = ProxyFor("example.com", "443", "ftp://p:1", "");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Text(), "invalid proxy address \"ftp://p:1\": unsupported proxy scheme \"ftp\"");
}

TEST(Proxy, LowerCaseVariablesComeFirst) {
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};
  struct Case {
    const char* values[4];  // in the order of `names`; nullptr: unset
    std::string want;       // the proxy's host, "" for none
  };
  std::vector<Case> cases = {
      {{"http://lower:1", "http://upper:1", nullptr, nullptr}, "lower"},
      {{nullptr, "http://upper:1", nullptr, nullptr}, "upper"},
      {{"", "http://upper:1", nullptr, nullptr}, "upper"},  // empty counts as unset
      {{"http://lower:1", nullptr, "example.com", nullptr}, ""},
      {{"http://lower:1", nullptr, "other.org", "example.com"}, "lower"},
      {{"http://lower:1", nullptr, nullptr, "example.com"}, ""},
      {{"http://lower:1", nullptr, "", "example.com"}, ""},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 4; ++i) {
      if (c.values[i] != nullptr) {
        ::setenv(names[i], c.values[i], 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    auto got = ProxyFromEnvironment("example.com", "443");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got ? (*got)->host : "", c.want) << c.want;
  }
  for (const char* name : names) ::unsetenv(name);
}

}  // namespace
}  // namespace orvexa::websocket
