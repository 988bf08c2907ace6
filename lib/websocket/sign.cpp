// Request description, sign string, RSA signature and client information.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/logger/logger.h"
#include "lib/protocol/json.h"
#include "lib/utils/base64.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/internal.h"

namespace orvexa::websocket {

namespace detail {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
      return Failf("invalid URL escape \"{}\"", bad);
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

static bool ValidHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::strchr("-._~!$&'()*+,;=", c) != nullptr && c != '\0';
}

// Validates "host", "host:port", "[v6]" or "[v6]:port".
Result<void> CheckHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(std::string("missing ']' in host"));
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return Failf("invalid port \"{}\" after host", after);
      }
      port = after.substr(1);
      if (!IsDigits(port)) return Failf("invalid port \"{}\" after host", after);
    }
    std::string v6(host.substr(1, close - 1));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, v6.c_str(), &addr) != 1) {
      return Failf("invalid IPv6 address \"{}\" in host", v6);
    }
    return Ok();
  }
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!IsDigits(port)) return Failf("invalid port \"{}\" after host", host.substr(colon));
  }
  for (char c : name) {
    if (!ValidHostChar(c)) return Failf("invalid character \"{}\" in host name", std::string(1, c));
  }
  return Ok();
}

}  // namespace detail

namespace {

using detail::CheckHost;
using detail::Lower;
using detail::PercentDecode;

logger::CLogger& log = detail::Log();

std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Overwrites a copy of key material before it is released.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Only the PKCS#1 RSAPrivateKey structure is accepted: OpenSSL's generic
// decoders would also take a PKCS#8 key, so the RSA-specific reader is used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Result<std::unique_ptr<EVP_PKEY, PkeyFree>> ParsePKCS1PrivateKey(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (rsa == nullptr) return Fail(std::string("x509: failed to parse PKCS#1 RSA private key"));
  if (p != end) {
    RSA_free(rsa);
    return Fail(std::string("x509: trailing data after PKCS#1 RSA private key"));
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
    RSA_free(rsa);
    return Fail("x509: " + OpenSslErrorText());
  }
  return key;
}
#pragma GCC diagnostic pop

}  // namespace

namespace detail {

logger::CLogger& Log() {
  static logger::CLogger& l = logger::New("lib_websocket");
  return l;
}

}  // namespace detail

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    std::size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  if (std::size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    return std::string(h.substr(0, colon));
  }
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  std::size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return "";
  }
  std::size_t colon = h.find(':', from);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  std::string uri = RawPath.empty() ? "/" : RawPath;
  if (!RawQuery.empty()) {
    uri += '?';
    uri += RawQuery;
  }
  return uri;
}

Result<URL> ParseURL(std::string_view raw) {
  auto fail = [raw](std::string_view why) {
    return Failf("parse \"{}\": {}", raw, why);
  };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  std::string_view rest = raw;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  URL u;
  std::size_t colon = rest.find(':');
  if (colon == 0 || colon == std::string_view::npos) return fail("missing protocol scheme");
  for (std::size_t i = 0; i < colon; ++i) {
    char c = rest[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                         c == '.'));
    if (!ok) return fail("first path segment in URL cannot contain colon");
  }
  u.Scheme = Lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);

  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") return fail("missing host");
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) {
    return fail("user information is not supported");
  }
  if (Result<void> r = CheckHost(authority); !r) return fail(r.error().Text());
  u.Host = std::string(authority);
  Result<std::string> decoded = PercentDecode(path);
  if (!decoded) return fail(decoded.error().Text());
  u.Path = std::move(*decoded);
  u.RawPath = std::string(path);
  return u;
}

Result<Request> NewRequest(std::string_view method, std::string_view address, std::string body) {
  Result<URL> u = ParseURL(address);
  if (!u) return Fail(u.error());
  return Request{std::string(method), std::move(*u), std::move(body)};
}

Result<std::string> GetSignString(const Request& request) {
  return fmt::format("{} {} {} {}", request.Method, request.Url.Path, request.Url.RawQuery,
                     request.Body);
}

Result<std::string> RsaSignWithSha256(std::string_view privateKeyString, std::string_view data) {
  Result<std::string> der = utils::Base64Decode(privateKeyString);
  if (!der) return Fail(Wrap(der.error(), "private key decode error"));
  Result<std::unique_ptr<EVP_PKEY, PkeyFree>> key = ParsePKCS1PrivateKey(*der);
  Wipe(*der);
  if (!key) return Fail(Wrap(key.error(), "ParsePKCS1PrivateKey err"));

  auto signing_error = [](std::string cause) {
    return Fail(Wrap(Error(std::move(cause)), "Error from signing:"));
  };
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md) return signing_error(OpenSslErrorText());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return signing_error(OpenSslErrorText());
  }
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(md.get(), nullptr, &len, in, data.size()) != 1) {
    return signing_error(OpenSslErrorText());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     data.size()) != 1) {
    return signing_error(OpenSslErrorText());
  }
  sig.resize(len);
  return sig;
}

Result<std::string> getSignData(std::string_view privateKeyString, const Request& request) {
  Result<std::string> text = GetSignString(request);
  if (!text) return Fail(text.error());
  Result<std::string> sig = RsaSignWithSha256(privateKeyString, *text);
  if (!sig) return Fail(sig.error());
  return utils::Base64Encode(*sig);
}

Result<std::string> getClientInfoHeader(std::string_view uuid, std::string_view tenant) {
  WebsocketClientInfo info{std::string(tenant), "device", std::string(uuid)};
  Result<std::string> text = protocol::Marshal(info);
  if (!text) return Fail(text.error());
  std::string encoded = utils::Base64Encode(*text);
  log.Debug("Connection Info '{}'", encoded);
  return encoded;
}

}  // namespace orvexa::websocket
