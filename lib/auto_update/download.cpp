// downloadFile: one HTTPS GET into one package file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <curl/curl.h>

#include "lib/auto_update/auto_update.h"
#include "lib/base/fd.h"
#include "lib/base/text.h"
#include "lib/curl_tls/trust.h"

namespace orvexa::auto_update {

namespace {

constexpr const char* kHttps = "https";

struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The refusal of an address whose scheme is not https; `what` names it.
Error NotHttps(std::string_view what, const std::string& url, const std::string& scheme) {
  if (scheme.empty()) {
    return Errorf("refusing {} '{}': it names no scheme, only https is fetched", what, url)
        .WithCause(ErrNotHttps);
  }
  return Errorf("refusing {} '{}': its scheme is '{}', only https is fetched", what, url, scheme)
      .WithCause(ErrNotHttps);
}

// The scheme of `url` as libcurl reads it, in lowercase; "" when it names
// none that libcurl can read.
std::string SchemeOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed) return "";
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "";
  std::string text = ToLower(scheme);
  curl_free(scheme);
  return text;
}

// The size-limit error for a limit of `max_size` bytes.
Error TooLarge(std::int64_t max_size) {
  return Errorf("package larger than {} bytes", max_size).WithCause(ErrPackageTooLarge);
}

// One download into one package file, with curl's callbacks. The file is
// made when the first byte of an answer arrives; Discard removes whatever
// was written.
class Download {
 public:
  Download(std::string path, const Context& ctx, std::int64_t max_size)
      : path_(std::move(path)), ctx_(ctx), max_size_(max_size) {}
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  static size_t OnWrite(char* data, size_t size, size_t nmemb, void* self) {
    return static_cast<Download*>(self)->Write(data, size * nmemb);
  }
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Download*>(self)->ctx_.Done() ? 1 : 0;
  }

  // Makes the (empty) package file for an answer without a body.
  [[nodiscard]] Result<void> Finish() {
    if (!fd_) {
      if (auto r = Begin(); !r) return r;
    }
    if (auto closed = fd_.Close(); !closed) return Fail(PathError("close", path_, closed.error()));
    return Ok();
  }
  void Discard() {
    fd_.Reset();
    if (created_) ::unlink(path_.c_str());
  }
  // Why a callback stopped the transfer, when one did.
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  size_t Write(const char* data, size_t n) {
    if (!fd_) {
      if (auto r = Begin(); !r) return Stop(r.error());
    }
    if (written_ + static_cast<std::int64_t>(n) > max_size_) {
      return Stop(TooLarge(max_size_));
    }
    if (auto r = WriteAll(fd_.Get(), std::string_view(data, n)); !r) {
      return Stop(PathError("write", path_, r.error()));
    }
    written_ += static_cast<std::int64_t>(n);
    return n;
  }

  // The file is made once an answer has begun. The status is not looked at:
  // an error page lands in the file and fails the digest check. Only this
  // user may touch the package between its checks and the install.
  Result<void> Begin() {
    fd_.Reset(::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd_) return Fail(PathError("open", path_, errno));
    created_ = true;
    return Ok();
  }
  size_t Stop(Error e) {
    failure_ = std::move(e);
    return 0;  // a short count makes curl fail the transfer
  }

  std::string path_;
  Context ctx_;
  std::int64_t max_size_;
  UniqueFd fd_;
  bool created_ = false;
  std::int64_t written_ = 0;
  std::optional<Error> failure_;
};

// The error of a finished transfer, named by its cause where it has one.
Error TransferError(CURL* curl, CURLcode rc, const char* errbuf, const Download& download,
                    std::int64_t max_size) {
  if (download.Failure()) return *download.Failure();
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrDownloadCancelled;
    case CURLE_OPERATION_TIMEDOUT:
      return Error(detail).WithCause(ErrDownloadTooSlow);
    case CURLE_FILESIZE_EXCEEDED:
      return TooLarge(max_size);
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // Only a redirect gets here (the address itself was checked), and
      // curl has moved on to its target.
      char* target = nullptr;
      if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &target) == CURLE_OK && target != nullptr) {
        return NotHttps("the redirect to", target, SchemeOf(target));
      }
      return Error(detail).WithCause(ErrNotHttps);
    }
    default:
      return Error(detail);
  }
}

// Whole seconds, at least one: curl counts the speed limit's time so.
long Seconds(Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<long>(std::max<decltype(s)>(s, 1));
}

// The transfer of `url` into `download`, https only, trusted as the
// websocket's server.
Result<void> Fetch(const std::string& url, Download& download, const Options& options) {
  std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
  if (!handle) return Fail("curl_easy_init failed");
  CURL* curl = handle.get();
  if (auto trust = curl_tls::UseAgentTrust(curl); !trust) return trust;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kHttps);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kHttps);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_limit));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, Seconds(options.low_speed_time));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options.max_package_size));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Download::OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Download::OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &download);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    return Fail(TransferError(curl, rc, errbuf, download, options.max_package_size));
  }
  return download.Finish();
}

}  // namespace

Result<void> downloadFile(const std::string& filepath, const std::string& url, const Context& ctx,
                          const Options& options) {
  if (std::string scheme = SchemeOf(url); scheme != kHttps) {
    return Fail(NotHttps("to fetch", url, scheme));
  }
  Download download(filepath, ctx, options.max_package_size);
  if (auto r = Fetch(url, download, options); !r) {
    download.Discard();
    return Fail(WrapF(r.error(), "Get \"{}\": {}", url, r.error()));
  }
  return Ok();
}

}  // namespace orvexa::auto_update
