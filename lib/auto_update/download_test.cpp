#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/testing/update_env.h"

namespace orvexa::auto_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Page;
using testing::ReadWholeFile;

constexpr const char* kBody = "package-bytes";

class DownloadTest : public ::testing::Test {
 protected:
  // Options with the given size limit and a short speed-limit time.
  Options Limits(std::int64_t max_size) const {
    Options options = env_.options;
    options.max_package_size = max_size;
    options.low_speed_time = 1s;
    return options;
  }

  testing::UpdateEnv env_;
  const std::string path_ = env_.scratch / "package.deb";
  Context ctx_ = Context::Background();
};

// Downloads that fail leave no file behind; an answer makes the file even
// without a body or a length, and an error page is kept for the digest check.
TEST_F(DownloadTest, DownloadMakesAFileOnlyForAWholeAnswer) {
  auto server = env_.https.Serve({
      {"/pkg.deb", {200, kBody}},
      {"/no-length.deb", {200, kBody, false}},
      {"/empty.deb", {200, ""}},
      {"/teapot.deb", {418, "short and stout"}},
  });
  const std::int64_t size = static_cast<std::int64_t>(std::string(kBody).size());
  struct Case {
    std::string url;
    std::int64_t max_size;
    const char* result;  // the file's content, or a part of the error text
    bool ok;
  } cases[] = {
      {server->Url("/pkg.deb"), size, kBody, true},
      {server->Url("/no-length.deb"), size, kBody, true},
      {server->Url("/empty.deb"), size, "", true},
      {server->Url("/pkg.deb"), size - 1, "package larger than", false},
      {server->Url("/no-length.deb"), size - 1, "package larger than", false},
      {server->Url("/missing.deb"), 1024, "<html>not found</html>", true},
      {server->Url("/teapot.deb"), 1024, "short and stout", true},
      {"https://127.0.0.1:1/pkg.deb", size, "Get \"https://127.0.0.1:1/pkg.deb\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " max " + std::to_string(c.max_size));
    auto r = downloadFile(path_, c.url, ctx_, Limits(c.max_size));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(ReadWholeFile(path_), c.result);
      fs::remove(path_);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), HasSubstr(c.result));
      EXPECT_EQ(Is(r, ErrPackageTooLarge), c.max_size < size);
      EXPECT_FALSE(fs::exists(path_));
    }
  }
}

// Any other scheme is refused before a connection is made, and so is a
// redirect to one; a redirect to https is followed.
TEST_F(DownloadTest, OnlyHttpsIsFetched) {
  auto server = env_.https.Serve({{"/pkg.deb", {200, kBody}}});
  const std::string port = std::to_string(server->Port());
  struct Case {
    std::string url;
    const char* names;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/pkg.deb", "its scheme is 'http'"},
      {"HTTP://127.0.0.1:" + port + "/pkg.deb", "its scheme is 'http'"},
      {"ftp://127.0.0.1:" + port + "/pkg.deb", "its scheme is 'ftp'"},
      {"file:///etc/hostname", "its scheme is 'file'"},
      {"127.0.0.1:" + port + "/pkg.deb", "it names no scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = downloadFile(path_, c.url, ctx_, env_.options);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r, ErrNotHttps));
    EXPECT_THAT(r.error().Text(), HasSubstr(c.names));
    EXPECT_THAT(r.error().Text(), HasSubstr("only https is fetched"));
    EXPECT_FALSE(fs::exists(path_));
  }
  EXPECT_EQ(server->Connections(), 0);

  server->SetPage("/to-http", Page{302, "", true, false, "http://127.0.0.1:" + port + "/pkg.deb"});
  auto r = downloadFile(path_, server->Url("/to-http"), ctx_, env_.options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r, ErrNotHttps)) << r.error().Text();
  EXPECT_THAT(r.error().Text(), HasSubstr("'http'"));
  EXPECT_EQ(server->Connections(), 1);
  EXPECT_FALSE(fs::exists(path_));

  server->SetPage("/to-https", Page{302, "", true, false, server->Url("/pkg.deb")});
  ASSERT_TRUE(downloadFile(path_, server->Url("/to-https"), ctx_, env_.options));
  EXPECT_EQ(ReadWholeFile(path_), kBody);
}

// The server must present a chain to a root of OpenSSL's default trust (here
// SSL_CERT_FILE) for the name or address of the URL.
TEST_F(DownloadTest, TheServerIsTrustedAsTheWebsocketsServer) {
  struct Case {
    const char* name;
    bool trusted_ca;
    std::vector<std::string> dns_names;
    std::vector<std::string> addresses;
    const char* error;  // "" : fetched
  } cases[] = {
      {"trusted", true, {}, {"127.0.0.1"}, ""},
      {"another authority", false, {}, {"127.0.0.1"}, "certificate"},
      {"another name", true, {"directory.example"}, {}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = env_.https.Serve({{"/pkg.deb", {200, kBody}}}, c.trusted_ca, c.dns_names, c.addresses);
    auto r = downloadFile(path_, server->Url("/pkg.deb"), ctx_, env_.options);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(ReadWholeFile(path_), kBody);
      fs::remove(path_);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    EXPECT_EQ(server->Requests(), 0) << "no request goes to an unverified server";
    EXPECT_FALSE(fs::exists(path_));
  }
}

// A server that goes silent after the head is given up on once the speed
// stays below the limit for the limit's time, and the partial file goes.
TEST_F(DownloadTest, StalledDownloadEndsAtTheSpeedLimit) {
  auto server = env_.https.Serve({{"/pkg.deb", Page{200, kBody, true, true}}});
  auto r = downloadFile(path_, server->Url("/pkg.deb"), ctx_, Limits(kDefaultMaxPackageSize));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r, ErrDownloadTooSlow)) << r.error().Text();
  EXPECT_FALSE(fs::exists(path_));
}

// Cancelling the caller's context ends a stalled download well before the
// speed limit would, and a cancelled context fetches nothing.
TEST_F(DownloadTest, CancelledContextEndsTheDownload) {
  auto server = env_.https.Serve({{"/pkg.deb", Page{200, kBody, false, true}}});
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    if (server->WaitRequests(1, 10s)) ctx.Cancel();
  });
  auto r = downloadFile(path_, server->Url("/pkg.deb"), ctx, env_.options);  // 60 s of stall allowed
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r, ErrDownloadCancelled)) << r.error().Text();
  EXPECT_FALSE(fs::exists(path_));

  r = Update(env_.Announcement(server->Url("/pkg.deb")), ctx, env_.options);
  EXPECT_TRUE(Is(r, ErrDownloadCancelled));
  EXPECT_EQ(env_.InstallerFiles(), 0);
}

}  // namespace
}  // namespace orvexa::auto_update
