#include "lib/auto_update/auto_update.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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

// A one-connection-at-a-time HTTP server on 127.0.0.1 serving fixed bodies by
// path; counts the requests it answered.
class HttpServer {
 public:
  explicit HttpServer(std::map<std::string, std::pair<int, std::string>> pages)
      : pages_(std::move(pages)) {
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
      int status = it == pages_.end() ? 404 : it->second.first;
      std::string body = it == pages_.end() ? "<html>not found</html>" : it->second.second;
      std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::write(c, resp.data(), resp.size());
      ::close(c);
      ++requests_;
    }
  }
  std::map<std::string, std::pair<int, std::string>> pages_;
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
    std::string script = bin_ / "msiexec";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << (bin_ / "args") << "\n";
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
    EXPECT_TRUE(Update(msg)) << build;
  }
  EXPECT_FALSE(fs::exists(Installers()));
}

TEST_F(AutoUpdateTest, DownloadsOnceChecksAndInstalls) {
  HttpServer server({{"/pkg.msi", {200, kPackage}}});
  protocol::DeviceUpgrade msg;
  msg.BuildNumber = "not-a-number";  // counts as 0: installs
  msg.Url = server.Url("/pkg.msi");
  msg.Checksum = checksum_;
  ASSERT_TRUE(Update(msg));
  EXPECT_EQ(server.Requests(), 1);
  std::string args = InstallerArgs();
  EXPECT_THAT(args, ::testing::MatchesRegex("/i " + Installers() + "/installer-[0-9a-f]{8}\\.msi /qn"));
  std::string path = args.substr(3, args.size() - 7);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The same checksum again: the file is found by its digest, no download.
  fs::remove(bin_ / "args");
  ASSERT_TRUE(Update(msg));
  EXPECT_EQ(server.Requests(), 1);
  EXPECT_EQ(InstallerArgs(), args);
}

TEST_F(AutoUpdateTest, ChecksumMismatchesFailAfterTheDownload) {
  HttpServer server({{"/pkg.msi", {200, kPackage}}});
  protocol::DeviceUpgrade msg;
  msg.BuildNumber = "134";
  msg.Url = server.Url("/pkg.msi");
  std::string upper = checksum_;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  msg.Checksum = upper;
  auto r = Update(msg);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("file checksum not match for '"));
  EXPECT_THAT(r.error().Text(), HasSubstr("': '" + checksum_ + "' != '" + upper + "'"));

  // The mismatching download stays in the folder (and would now match the
  // right checksum). Without it, an error page lands in the file and fails
  // the same way.
  EXPECT_EQ(std::distance(fs::directory_iterator(Installers()), fs::directory_iterator()), 1);
  fs::remove_all(Installers());
  msg.Url = server.Url("/missing.msi");
  msg.Checksum = checksum_;
  r = Update(msg);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("file checksum not match"));
  EXPECT_FALSE(fs::exists(bin_ / "args")) << "nothing was installed";
}

TEST_F(AutoUpdateTest, UnreachableServerAndMissingInstaller) {
  protocol::DeviceUpgrade msg;
  msg.BuildNumber = "200";
  msg.Url = "http://127.0.0.1:1/pkg.msi";
  msg.Checksum = checksum_;
  EXPECT_FALSE(Update(msg));
  msg.Url = "file:///etc/hostname";
  EXPECT_FALSE(Update(msg)) << "only http and https are fetched";

  EXPECT_FALSE(RunInstaller("/tmp/x.msi", "no-such-installer-program"));
}

}  // namespace
}  // namespace orvexa::auto_update
