#include "tools/orvexactl/tls_probe.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <string_view>

#include "lib/base/text.h"
#include "lib/curl_tls/trust.h"

namespace orvexa::ctl {

namespace {

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// libcurl calls this once per header line and aborts the transfer if the return differs from the
// bytes it passed, so an unparsable date is skipped, not reported. The data has no terminating
// null; the copy into a string supplies the one curl_getdate needs.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  std::size_t len = size * count;
  std::string_view line(data, len);
  auto* probe = static_cast<TlsProbe*>(user);
  if (line.size() > 5 && EqualFold(line.substr(0, 5), "date:")) {
    std::string value(TrimSpace(line.substr(5)));
    time_t t = curl_getdate(value.c_str(), nullptr);
    if (t >= 0) probe->server_date = std::chrono::system_clock::from_time_t(t);
  }
  return len;
}

long Millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

TlsOutcome ClassifyCurlResult(int curl_code, const std::string& error_text) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OK: return TlsOutcome::kVerified;
    case CURLE_PEER_FAILED_VERIFICATION:
      // libcurl uses this one code for a bad chain and for a wrong name, so only the text tells
      // them apart: "no alternative certificate subject name matches target host name" gives
      // kNameMismatch, "unable to get local issuer certificate" gives kUntrusted.
      if (error_text.find("subject name") != std::string::npos ||
          error_text.find("host name") != std::string::npos ||
          error_text.find("hostname") != std::string::npos) {
        return TlsOutcome::kNameMismatch;
      }
      return TlsOutcome::kUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return TlsOutcome::kHandshakeFailed;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return TlsOutcome::kUnreachable;
    case CURLE_OPERATION_TIMEDOUT: return TlsOutcome::kTimedOut;
    default: return TlsOutcome::kError;
  }
}

TlsProbe ProbeTls(const std::string& domain, const TlsProbeOptions& options) {
  TlsProbe probe;
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) {
    probe.detail = "libcurl could not start";
    return probe;
  }
  std::array<char, CURL_ERROR_SIZE> error{};
  std::string url = "https://" + domain + "/";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The roots and checks of the agent's own connection.
  if (auto trust = curl_tls::UseAgentTrust(c); !trust) {
    probe.detail = trust.error().Text();
    return probe;
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, Millis(options.connect_timeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(options.total_timeout));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &probe);
  CURLcode rc = curl_easy_perform(c);
  probe.local_time = std::chrono::system_clock::now();
  std::string text = error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(rc));
  probe.outcome = ClassifyCurlResult(static_cast<int>(rc), text);
  if (probe.outcome != TlsOutcome::kVerified) probe.detail = text;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &probe.http_status);
  return probe;
}

}  // namespace orvexa::ctl
