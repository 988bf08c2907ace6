#include "lib/curl_tls/trust.h"

#include <openssl/ssl.h>

namespace orvexa::curl_tls {

namespace {

// Called by libcurl on the context of each connection before its handshake.
CURLcode UseOpenSslDefaults(CURL*, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CERTPROBLEM;
  return SSL_CTX_set_default_verify_paths(ctx) == 1 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

Result<void> UseAgentTrust(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl's own bundle is left out, so that the websocket and libcurl see
  // the same roots.
  curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, UseOpenSslDefaults);
  if (rc != CURLE_OK) {
    return Failf("libcurl cannot use OpenSSL's trusted roots: {}", curl_easy_strerror(rc));
  }
  return Ok();
}

}  // namespace orvexa::curl_tls
