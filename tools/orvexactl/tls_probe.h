// The TLS check of the directory server: one HEAD request to
// https://<domain>/ through libcurl, without signing in, with the server's
// certificate chain verified against OpenSSL's default trust (so
// SSL_CERT_FILE and SSL_CERT_DIR apply, as for the agent) and against the
// host name, through the proxy that https_proxy/no_proxy name.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "lib/base/context.h"

namespace orvexa::ctl {

enum class TlsOutcome { kVerified, kUntrusted, kNameMismatch, kHandshakeFailed, kUnreachable, kTimedOut, kError };

struct TlsProbe {
  TlsOutcome outcome = TlsOutcome::kError;
  std::string detail;  // libcurl's one-line explanation when not verified
  long http_status = 0;
  // The server's Date header, when it sent one.
  std::optional<std::chrono::system_clock::time_point> server_date;
  // The local clock when the answer arrived.
  std::chrono::system_clock::time_point local_time{};
};

struct TlsProbeOptions {
  Duration connect_timeout = std::chrono::seconds(5);
  Duration total_timeout = std::chrono::seconds(10);
};

TlsProbe ProbeTls(const std::string& domain, const TlsProbeOptions& options);

// The outcome a libcurl result code and its error text stand for.
TlsOutcome ClassifyCurlResult(int curl_code, const std::string& error_text);

}  // namespace orvexa::ctl
