#include "lib/auto_update/auto_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <curl/curl.h>
#include <openssl/evp.h>

#include "lib/logger/logger.h"
#include "lib/utils/config.h"
#include "lib/utils/version.h"

extern char** environ;

namespace orvexa::auto_update {

namespace {

logger::CLogger& log = logger::New("lib_auto_update");

// Decimal text as a number; anything else counts as 0.
std::int64_t BuildNumber(const std::string& text) {
  std::int64_t n = 0;
  if (!utils::ParseDecimalInt(text, n)) return 0;
  return n;
}

std::vector<std::string> SplitHyphen(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find('-', start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string NewPackageName() {
  boost::uuids::random_generator gen;
  std::string id = boost::uuids::to_string(gen());
  return "installer-" + id.substr(0, 8) + ".msi";
}

size_t WriteToFd(char* data, size_t size, size_t nmemb, void* user) {
  int fd = *static_cast<int*>(user);
  size_t total = size * nmemb;
  size_t done = 0;
  while (done < total) {
    ssize_t n = ::write(fd, data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done;  // a short count makes curl fail the transfer
    }
    done += static_cast<size_t>(n);
  }
  return total;
}

}  // namespace

Options DefaultOptions() { return Options{kAgentVersion, "msiexec"}; }

Result<std::string> getMd5(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    return Fail("md5: cannot initialise the digest");
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = PathError("read", path, errno);
      EVP_MD_CTX_free(ctx);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Result<void> downloadFile(const std::string& filepath, const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("curl_easy_init failed");
  // Only this user may touch the package between its digest check and the
  // install.
  int fd = ::open(filepath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    curl_easy_cleanup(curl);
    return Fail(PathError("open", filepath, errno));
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFd);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  ::close(fd);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Fail(Errorf("Get \"{}\": {}", url, detail));
  }
  return Ok();
}

Result<std::string> getFile(const protocol::DeviceUpgrade& message) {
  auto folder = utils::GetDataFolder("installers");
  if (!folder) return Fail(folder.error());
  ::mkdir(folder->c_str(), 0755);

  DIR* dir = ::opendir(folder->c_str());
  if (dir == nullptr) return Fail(PathError("open", *folder, errno));
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = *folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto md5 = getMd5(path);
    if (md5 && *md5 == message.Checksum) {
      log.Info("md5 of '{}' match, use it", path);
      return path;
    }
  }

  std::string path = *folder + "/" + NewPackageName();
  log.Info("No md5-matched file exists, download from '{}' to '{}'", message.Url, path);
  if (auto r = downloadFile(path, message.Url); !r) return Fail(r.error());
  auto md5 = getMd5(path);
  if (!md5) return Fail(md5.error());
  if (*md5 != message.Checksum) {
    return Failf("file checksum not match for '{}': '{}' != '{}'", path, *md5, message.Checksum);
  }
  return path;
}

Result<void> RunInstaller(const std::string& path, const std::string& installer) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> args = {installer, "/i", path, "/qn"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, installer.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Wrap(ErrnoError(rc), fmt::format("exec: \"{}\"", installer)));
  // Nobody looks at the installer's result; reap it so it leaves no zombie.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return Ok();
}

Result<void> Update(const protocol::DeviceUpgrade& message, const Options& options) {
  std::vector<std::string> parts = SplitHyphen(options.own_version);
  if (parts.size() == 2) {
    std::int64_t own = BuildNumber(parts[1]);
    std::int64_t announced = BuildNumber(message.BuildNumber);
    if (own == announced) {
      log.Info("deviceUpgrade version is the same as current version {}", message.BuildNumber);
      return Ok();
    }
    log.Info("deviceUpgrade from '{}' to '{}'", own, announced);
  }
  auto path = getFile(message);
  if (!path) {
    log.Error("getFile failed, {}", path.error());
    return Fail(path.error());
  }
  log.Info("RunInstaller '{}'", *path);
  if (auto r = RunInstaller(*path, options.installer); !r) {
    log.Error("RunInstaller failed for '{}'", *path);
    return r;
  }
  return Ok();
}

}  // namespace orvexa::auto_update
