// The signed opening request: sign string, RSA signature and client
// information.

#include "lib/websocket/sign.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "lib/logger/logger.h"
#include "lib/openssl/ptr.h"
#include "lib/protocol/json.h"
#include "lib/utils/base64.h"
#include "lib/websocket/internal.h"
#include "lib/websocket/log.h"

namespace orvexa::websocket {

namespace {

// Overwrites a copy of key material before it is released.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Only the PKCS#1 RSAPrivateKey structure is accepted: OpenSSL's generic
// decoders would also take a PKCS#8 key, so the RSA-specific reader is used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Result<openssl::PkeyPtr> ParsePKCS1PrivateKey(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  // A raw pointer with its own frees: the RSA handle's deleter would call
  // the deprecated RSA_free outside this block's warning switch.
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (rsa == nullptr) return Fail(std::string("x509: failed to parse PKCS#1 RSA private key"));
  if (p != end) {
    RSA_free(rsa);
    return Fail(std::string("x509: trailing data after PKCS#1 RSA private key"));
  }
  openssl::PkeyPtr key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
    RSA_free(rsa);
    return Fail("x509: " + openssl::ErrorText());
  }
  return key;
}
#pragma GCC diagnostic pop

}  // namespace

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
  Result<openssl::PkeyPtr> key = ParsePKCS1PrivateKey(*der);
  Wipe(*der);
  if (!key) return Fail(Wrap(key.error(), "ParsePKCS1PrivateKey err"));

  auto signing_error = [](std::string cause) {
    return Fail(Wrap(Error(std::move(cause)), "Error from signing:"));
  };
  openssl::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) return signing_error(openssl::ErrorText());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return signing_error(openssl::ErrorText());
  }
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(md.get(), nullptr, &len, in, data.size()) != 1) {
    return signing_error(openssl::ErrorText());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     data.size()) != 1) {
    return signing_error(openssl::ErrorText());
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
