#include "lib/auto_update/auto_update.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/utils/config.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::auto_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// One page of the test server: its status and body, and how the body is sent.
struct Page {
  int status = 200;
  std::string body;
  // Without a Content-Length the body ends when the connection closes.
  bool content_length = true;
  // After the body the server keeps the connection open and silent until the
  // client goes away.
  bool stall = false;
};

// A one-connection-at-a-time HTTP server on 127.0.0.1 serving fixed pages by
// path; counts the requests it answered.
class HttpServer {
 public:
  explicit HttpServer(std::map<std::string, Page> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Requests() const { return requests_; }

 private:
  void Serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      auto it = pages_.find(path);
      Page page = it == pages_.end() ? Page{404, "<html>not found</html>"} : it->second;
      std::string resp = "HTTP/1.1 " + std::to_string(page.status) + " X\r\n";
      if (page.content_length) {
        // A stalled page promises more than it sends.
        resp += "Content-Length: " + std::to_string(page.body.size() + (page.stall ? 1000 : 0)) +
                "\r\n";
      }
      resp += "Connection: close\r\n\r\n" + page.body;
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      if (page.stall) {
        while (::read(c, buf, sizeof(buf)) > 0) {
        }
      }
      ::close(c);
      ++requests_;
    }
  }
  std::map<std::string, Page> pages_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

// The MD5 of "package-bytes".
constexpr const char* kPackage = "package-bytes";

class AutoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetConfigCache();
    // A stand-in installer on PATH that records its arguments.
    fs::create_directories(bin_.Path());
    std::string script = bin_ / "dpkg";
    // Written aside and renamed, so the test never reads a half-written file.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << (bin_ / "args.part") << " && mv "
                          << (bin_ / "args.part") << " " << (bin_ / "args") << "\n";
    fs::permissions(script, fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin_.Path() + ":" + old_path_).c_str(), 1);
    auto md5 = getMd5(WritePackage(bin_ / "reference", kPackage));
    ASSERT_TRUE(md5);
    checksum_ = *md5;
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  static std::string WritePackage(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string InstallerArgs() {
    for (int i = 0; i < 200 && !fs::exists(bin_ / "args"); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(bin_ / "args");
    std::string line;
    std::getline(in, line);
    return line;
  }
  std::string Installers() { return sandbox_.File("installers"); }

  testing::DataFolderSandbox sandbox_;
  testing::TempDir bin_;
  std::string old_path_;
  std::string checksum_;
  Context ctx_ = Context::Background();
};

TEST_F(AutoUpdateTest, Md5IsLowerCaseHex) {
  EXPECT_EQ(checksum_.size(), 32u);
  EXPECT_EQ(*getMd5(WritePackage(bin_ / "empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(getMd5(bin_ / "missing"));
}

TEST_F(AutoUpdateTest, SameBuildDoesNothing) {
  for (const char* build : {"133", "00133", "+133"}) {
    protocol::DeviceUpgrade msg;
    msg.BuildNumber = build;
    msg.Url = "http://127.0.0.1:1/never";
    EXPECT_TRUE(Update(msg, ctx_)) << build;
  }
  EXPECT_FALSE(fs::exists(Installers()));
}

TEST_F(AutoUpdateTest, DownloadsOnceChecksAndInstalls) {
  HttpServer server({{"/pkg.deb", {200, kPackage}}});
  protocol::DeviceUpgrade msg;
  msg.BuildNumber = "not-a-number";  // counts as 0: installs
  msg.Url = server.Url("/pkg.deb");
  msg.Checksum = checksum_;
  ASSERT_TRUE(Update(msg, ctx_));
  EXPECT_EQ(server.Requests(), 1);
  std::string args = InstallerArgs();
  const std::string options = "--force-confdef --force-confold -i ";
  ASSERT_THAT(args, ::testing::MatchesRegex(options + Installers() + "/installer-[0-9a-f]{8}\\.deb"));
  std::string path = args.substr(options.size());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The same checksum again: the file is found by its digest, no download.
  fs::remove(bin_ / "args");
  ASSERT_TRUE(Update(msg, ctx_));
  EXPECT_EQ(server.Requests(), 1);
  EXPECT_EQ(InstallerArgs(), args);
}

TEST_F(AutoUpdateTest, ChecksumMismatchesFailAfterTheDownload) {
  HttpServer server({{"/pkg.deb", {200, kPackage}}});
  protocol::DeviceUpgrade msg;
  msg.BuildNumber = "134";
  msg.Url = server.Url("/pkg.deb");
  std::string upper = checksum_;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  msg.Checksum = upper;
  auto r = Update(msg, ctx_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("file checksum not match for '"));
  EXPECT_THAT(r.error().Text(), HasSubstr("': '" + checksum_ + "' != '" + upper + "'"));

  // The mismatching download stays in the folder (and would now match the
  // right checksum). Without it, an error page lands in the file and fails
  // the same way.
  EXPECT_EQ(std::distance(fs::directory_iterator(Installers()), fs::directory_iterator()), 1);
  fs::remove_all(Installers());
  msg.Url = server.Url("/missing.deb");
  msg.Checksum = checksum_;
  r = Update(msg, ctx_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("file checksum not match"));
  EXPECT_FALSE(fs::exists(bin_ / "args")) << "nothing was installed";
}

// Options with the given size limit and a short speed-limit time.
Options Limits(std::int64_t max_size) {
  Options options = DefaultOptions();
  options.max_package_size = max_size;
  options.low_speed_time = 1s;
  return options;
}

// Downloads that fail leave no file behind; an answer makes the file even
// without a body or a length, and an error page is kept for the digest check.
TEST_F(AutoUpdateTest, DownloadMakesAFileOnlyForAWholeAnswer) {
  HttpServer server({
      {"/pkg.deb", {200, kPackage}},
      {"/no-length.deb", {200, kPackage, false}},
      {"/empty.deb", {200, ""}},
      {"/teapot.deb", {418, "short and stout"}},
  });
  const std::int64_t size = static_cast<std::int64_t>(std::string(kPackage).size());
  struct Case {
    std::string url;
    std::int64_t max_size;
    const char* result;  // the file's content, or a part of the error text
    bool ok;
  } cases[] = {
      {server.Url("/pkg.deb"), size, kPackage, true},
      {server.Url("/no-length.deb"), size, kPackage, true},
      {server.Url("/empty.deb"), size, "", true},
      {server.Url("/pkg.deb"), size - 1, "package larger than", false},
      {server.Url("/no-length.deb"), size - 1, "package larger than", false},
      {server.Url("/missing.deb"), 1024, "<html>not found</html>", true},
      {server.Url("/teapot.deb"), 1024, "short and stout", true},
      {"http://127.0.0.1:1/pkg.deb", size, "Get \"http://127.0.0.1:1/pkg.deb\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " max " + std::to_string(c.max_size));
    std::string path = bin_ / "package.deb";
    auto r = downloadFile(path, c.url, ctx_, Limits(c.max_size));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Text();
      std::ifstream in(path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.result);
      fs::remove(path);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), HasSubstr(c.result));
      EXPECT_EQ(Is(r, ErrPackageTooLarge), c.max_size < size);
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST_F(AutoUpdateTest, SizeLimitComesFromTheDataFolder) {
  EXPECT_EQ(DefaultOptions().max_package_size, kDefaultMaxPackageSize);
  EXPECT_EQ(kDefaultMaxPackageSize, 1024 * 1024 * 1024);
  ASSERT_TRUE(utils::SetConfig(utils::kConfigMaxUpgradeSize, "4096"));
  EXPECT_EQ(DefaultOptions().max_package_size, 4096);
  ASSERT_TRUE(utils::SetConfig(utils::kConfigMaxUpgradeSize, "0"));
  EXPECT_EQ(DefaultOptions().max_package_size, kDefaultMaxPackageSize);
  EXPECT_EQ(DefaultOptions().low_speed_limit, 1024);
  EXPECT_EQ(DefaultOptions().low_speed_time, 60s);
}

// A server that goes silent after the first bytes is given up on once the
// speed stays below the limit for the limit's time, and the partial file goes.
TEST_F(AutoUpdateTest, StalledDownloadEndsAtTheSpeedLimit) {
  HttpServer server({{"/pkg.deb", Page{200, kPackage, true, true}}});
  std::string path = bin_ / "package.deb";
  auto start = std::chrono::steady_clock::now();
  auto r = downloadFile(path, server.Url("/pkg.deb"), ctx_, Limits(kDefaultMaxPackageSize));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r, ErrDownloadTooSlow)) << r.error().Text();
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(fs::exists(path));
}

// Cancelling the caller's context ends a stalled download well before the
// speed limit would, and a cancelled context fetches nothing.
TEST_F(AutoUpdateTest, CancelledContextEndsTheDownload) {
  HttpServer server({{"/pkg.deb", Page{200, kPackage, false, true}}});
  Options options = DefaultOptions();  // 60 s of stall allowed
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  std::string path = bin_ / "package.deb";
  auto start = std::chrono::steady_clock::now();
  auto r = downloadFile(path, server.Url("/pkg.deb"), ctx, options);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r, ErrDownloadCancelled)) << r.error().Text();
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(fs::exists(path));

  protocol::DeviceUpgrade msg;
  msg.BuildNumber = "134";
  msg.Url = server.Url("/pkg.deb");
  msg.Checksum = checksum_;
  r = Update(msg, ctx);
  EXPECT_TRUE(Is(r, ErrDownloadCancelled));
  EXPECT_TRUE(fs::is_empty(Installers()));
}

TEST_F(AutoUpdateTest, UnreachableServerAndMissingInstaller) {
  protocol::DeviceUpgrade msg;
  msg.BuildNumber = "200";
  msg.Url = "http://127.0.0.1:1/pkg.deb";
  msg.Checksum = checksum_;
  EXPECT_FALSE(Update(msg, ctx_));
  msg.Url = "file:///etc/hostname";
  EXPECT_FALSE(Update(msg, ctx_)) << "only http and https are fetched";

  EXPECT_FALSE(RunInstaller("/tmp/x.deb", "no-such-installer-program"));
}

// Bit `sig` of a /proc status mask line ("SigBlk:\t0000000000004002").
bool MaskHas(const std::string& line, int sig) {
  std::uint64_t mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

// The installer starts with no blocked or ignored stop signals and with none
// of the agent's descriptors beyond 0, 1 and 2, whatever the calling thread
// blocks and keeps open.
TEST_F(AutoUpdateTest, InstallerStartsClean) {
  std::ofstream(bin_ / "dpkg") << "#!/bin/sh\n"
                                  << "grep -E '^Sig(Blk|Ign)' /proc/$$/status > " << (bin_ / "status")
                                  << "\nls /proc/self/fd > " << (bin_ / "fds") << "\necho \"$@\" > "
                                  << (bin_ / "args.part") << " && mv " << (bin_ / "args.part") << " "
                                  << (bin_ / "args") << "\n";
  sigset_t stop_signals;
  sigset_t old_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask), 0);
  struct sigaction ignore {};
  struct sigaction old_int {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  // Without O_CLOEXEC, and well above where the listing's own one lands.
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  int leaked = ::fcntl(null_fd, F_DUPFD, 40);
  ::close(null_fd);
  ASSERT_GE(leaked, 40);

  auto r = RunInstaller("/tmp/x.deb");
  ::close(leaked);
  ::sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(InstallerArgs(), "--force-confdef --force-confold -i /tmp/x.deb");

  std::ifstream status(bin_ / "status");
  std::string blocked;
  std::string ignored;
  std::getline(status, blocked);
  std::getline(status, ignored);
  ASSERT_THAT(blocked, ::testing::StartsWith("SigBlk:"));
  ASSERT_THAT(ignored, ::testing::StartsWith("SigIgn:"));
  EXPECT_FALSE(MaskHas(blocked, SIGTERM) || MaskHas(blocked, SIGINT)) << blocked;
  EXPECT_EQ(std::stoull(blocked.substr(blocked.find('\t') + 1), nullptr, 16), 0u) << blocked;
  EXPECT_FALSE(MaskHas(ignored, SIGTERM) || MaskHas(ignored, SIGINT)) << ignored;

  // Besides 0, 1 and 2 only the listing's own descriptor of its folder.
  std::ifstream fds(bin_ / "fds");
  std::set<int> open;
  for (int fd; fds >> fd;) open.insert(fd);
  std::set<int> extra = open;
  for (int fd : {0, 1, 2}) extra.erase(fd);
  EXPECT_TRUE(open.contains(1));
  EXPECT_LE(extra.size(), 1u) << ::testing::PrintToString(open);
  EXPECT_FALSE(open.contains(leaked)) << ::testing::PrintToString(open);
}

}  // namespace
}  // namespace orvexa::auto_update
