// The packages the directory offers for the agent's self-update: the
// "offer-upgrade" command copies one into the packages folder and announces
// it in a "deviceUpgrade" message; the websocket port serves the folder's
// files at https://<domain>/packages/<name>, streamed from the disk.

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "lib/openssl/ptr.h"
#include "lib/protocol/messages.h"
#include "lib/utils/files.h"
#include "lib/utils/run_program.h"
#include "tools/directory-server/params.h"
#include "tools/directory-server/server_internal.h"

namespace orvexa::directory {

namespace {

namespace fs = std::filesystem;

// The parts of a package version "[epoch:]major.minor.hotfix-build" that
// the announcement carries; a part that cannot be read stays empty.
struct VersionParts {
  std::string major;
  std::string minor;
  std::string hotfix;
  std::string build;
};

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

VersionParts SplitVersion(std::string_view version) {
  VersionParts parts;
  std::string_view upstream = version;
  if (std::size_t hyphen = version.rfind('-'); hyphen != std::string_view::npos) {
    parts.build = std::string(version.substr(hyphen + 1));
    upstream = version.substr(0, hyphen);
  }
  if (std::size_t colon = upstream.find(':'); colon != std::string_view::npos) {
    upstream = upstream.substr(colon + 1);
  }
  std::size_t first = upstream.find('.');
  std::size_t second = first == std::string_view::npos ? first : upstream.find('.', first + 1);
  if (second == std::string_view::npos) return parts;
  std::string_view major = upstream.substr(0, first);
  std::string_view minor = upstream.substr(first + 1, second - first - 1);
  std::string_view hotfix = upstream.substr(second + 1);
  if (AllDigits(major) && AllDigits(minor) && AllDigits(hotfix)) {
    parts.major = std::string(major);
    parts.minor = std::string(minor);
    parts.hotfix = std::string(hotfix);
  }
  return parts;
}

// The "Version" field of the package, as dpkg-deb reads it.
Result<std::string> PackageVersion(const std::string& path) {
  utils::ProgramRun run;
  run.argv = {"dpkg-deb", "--field", path, "Version"};
  auto outcome = utils::RunProgram(run);
  if (!outcome) return Fail(outcome.error());
  if (!outcome->Succeeded()) return Failf("dpkg-deb: {}", outcome->Describe());
  std::string version = outcome->out;
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
  if (version.empty()) return Fail("the package names no version");
  return version;
}

// The MD5 digest of the file as 32 lowercase hexadecimal digits, read a
// piece at a time: packages are large.
Result<std::string> FileMd5(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("cannot open {}", path);
  openssl::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return Fail("no MD5");
  std::array<char, 64 * 1024> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(in.gcount())) != 1) {
      return Fail("MD5 failed");
    }
  }
  if (in.bad()) return Failf("cannot read {}", path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &size) != 1) return Fail("MD5 failed");
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Puts a copy of `from` at `to` whole: a download of the earlier file of
// that name goes on reading the earlier file.
Result<void> CopyWhole(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (fs::equivalent(from, to, ec)) return Ok();  // offered from the folder itself
  const std::string temp =
      (fs::path(to).parent_path() / ("." + fs::path(to).filename().string() + ".copy")).string();
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(temp, fs::perms(0644), ec);
  if (!ec) fs::rename(temp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return Failf("cannot copy {} to {} ({})", from, to, ec.message());
  }
  return Ok();
}

// Whether `name` may be served from the packages folder: a plain file name
// of letters, digits and "._+~-" that does not start with a dot.
bool IsPackageFileName(std::string_view name) {
  constexpr std::string_view kMarks = "._+~-";
  if (name.empty() || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [&](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           kMarks.find(ch) != std::string_view::npos;
  });
}

}  // namespace

std::optional<FileAnswer> DirectoryServer::Impl::ServePackage(const HandshakeRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (!path.starts_with(kPackagesPath)) return std::nullopt;
  const std::string name = path.substr(std::strlen(kPackagesPath));
  if (r.method != "GET") {
    log.Warning("refused a {} of {}", r.method, path);
    return FileAnswer{405, ""};
  }
  const std::string served = utils::JoinPath(packages_dir, name);
  struct stat st {};
  if (!IsPackageFileName(name) || ::lstat(served.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log.Warning("no package at {}", path);
    return FileAnswer{404, ""};
  }
  log.Info("serving the package {} ({} bytes)", name, st.st_size);
  return FileAnswer{200, served};
}

Result<std::string> DirectoryServer::Impl::OneDevice(const std::string& device) {
  std::lock_guard l(mu);
  if (auto ok = RefreshLocked(); !ok) return Fail(ok.error());
  if (device.empty()) {
    if (state.devices.size() != 1) {
      return Failf("{} devices are enrolled: name one with \"device\"", state.devices.size());
    }
    return state.devices.front().uuid;
  }
  if (state.FindDevice(device) == nullptr) return Failf("no device '{}'", device);
  return device;
}

json DirectoryServer::Impl::OfferUpgrade(const json& c) {
  const std::string package = NeedStr(c, "package");
  auto device = OneDevice(Str(c, "device"));
  if (!device) return Error(device.error().Text());
  const std::string name = fs::path(package).filename().string();
  if (!IsPackageFileName(name)) {
    return Error(fmt::format("the file name '{}' cannot be served: use letters, digits and "
                             "\"._+~-\", not starting with a dot",
                             name));
  }
  std::error_code ec;
  if (!fs::is_regular_file(package, ec)) return Error("no package file " + package);

  std::lock_guard offering(offer_mu);
  fs::create_directories(packages_dir, ec);
  if (ec) return Error(fmt::format("cannot create {} ({})", packages_dir, ec.message()));
  const std::string served = utils::JoinPath(packages_dir, name);
  if (auto r = CopyWhole(package, served); !r) return Error(r.error().Text());

  // The version is read when it can be: a test may offer any file, given
  // the build number.
  auto version = PackageVersion(served);
  VersionParts parts = version ? SplitVersion(*version) : VersionParts{};
  protocol::DeviceUpgrade m;
  m.Major = parts.major;
  m.Minor = parts.minor;
  m.Hotfix = parts.hotfix;
  m.BuildNumber = Str(c, "build_number", parts.build);
  if (m.BuildNumber.empty()) {
    return Error(version ? fmt::format("the version '{}' of {} has no build number after a "
                                       "hyphen: give \"build_number\"",
                                       *version, name)
                         : fmt::format("cannot read the version of {} ({}): give \"build_number\"",
                                       name, version.error()));
  }
  if (Has(c, "checksum")) {
    m.Checksum = Str(c, "checksum");
  } else {
    auto md5 = FileMd5(served);
    if (!md5) return Error(md5.error().Text());
    m.Checksum = *md5;
  }
  m.Url = Str(c, "url", "https://127.0.0.1:" + std::to_string(ws->Port()) + kPackagesPath + name);

  auto text = protocol::MarshalEnvelope(protocol::kChannelDeviceUpgrade, m);
  if (!text) return Error(text.error().Text());
  const int sent = SendTo(*device, *text);
  log.Info(">>> deviceUpgrade build {} ({}) to {} agent(s)", m.BuildNumber, m.Url, sent);
  if (sent == 0) {
    return Error(fmt::format("device {} is not connected (the package stays in {})", *device,
                             packages_dir));
  }
  json announced{{"major", m.Major},        {"minor", m.Minor}, {"hotfix", m.Hotfix},
                 {"build_number", m.BuildNumber}, {"url", m.Url},     {"checksum", m.Checksum}};
  return json{{"ok", true},
              {"device", *device},
              {"package", served},
              {"size", fs::file_size(served, ec)},
              {"version", version ? *version : ""},
              {"announced", announced},
              {"sent", sent}};
}

}  // namespace orvexa::directory
