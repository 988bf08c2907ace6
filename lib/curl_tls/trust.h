// What a libcurl transfer of the agent trusts: exactly what the agent's
// websocket trusts. OpenSSL's default verify paths (so SSL_CERT_FILE and
// SSL_CERT_DIR apply) in place of libcurl's own bundle, the peer's chain and
// its host name verified, TLS 1.2 or later.
#pragma once

#include <curl/curl.h>

#include "lib/base/error.h"

namespace orvexa::curl_tls {

// Sets that trust on `curl` for its next transfers. Fails when libcurl cannot
// take it (a libcurl built on another TLS library than OpenSSL).
[[nodiscard]] Result<void> UseAgentTrust(CURL* curl);

}  // namespace orvexa::curl_tls
