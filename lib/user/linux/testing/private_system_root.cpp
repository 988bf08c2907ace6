#include "lib/user/linux/testing/private_system_root.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "lib/utils/files.h"
#include "lib/utils/run_program.h"

namespace orvexa::user::linux_accounts::testing {

namespace {

namespace fs = std::filesystem;

// The accounts and groups the private account files keep from the
// machine's, with the machine's ids.
const std::set<std::string, std::less<>> kKeptUsers = {"root", "daemon", "bin", "sys", "nobody"};
const std::set<std::string, std::less<>> kKeptGroups = {
    "root", "daemon", "bin", "sys", "adm", "shadow", "sudo", "users", "nogroup", "utmp", "mail", "staff"};
// Groups the account tools and the agent cannot do without.
const char* const kRequiredGroups[] = {"root", "sudo", "users"};

// A folder of the copy and the place it is bound over.
struct Bind {
  const char* copy;    // below the temporary folder
  const char* target;  // the machine's path
};
const Bind kBinds[] = {
    {"etc", "/etc"}, {"home", "/home"}, {"var-log", "/var/log"}, {"var-mail", "/var/mail"}};

// The backups and lock files the account tools leave in /etc.
bool IsBackupOrLock(std::string_view name) {
  static const char* const kBackups[] = {"passwd-", "group-", "shadow-",
                                         "gshadow-", "subuid-", "subgid-"};
  if (name.ends_with(".lock")) return true;
  return std::find(std::begin(kBackups), std::end(kBackups), name) != std::end(kBackups);
}

// At most one private root at a time: a second one would copy the first.
std::atomic<bool> g_root_in_place{false};

// --- The mount namespace ---

// Moves the process into a mount namespace of its own and makes every mount
// in it private, once per process. A failure is remembered: after an
// unshare whose private remount failed, binding anything could reach the
// machine, so no later call may try again.
Result<void> EnterOwnMountNamespace() {
  static std::mutex mu;
  static bool tried = false;
  static pid_t owner = 0;
  static std::optional<Error> failure;
  std::lock_guard lock(mu);
  // The namespace belongs to the thread that made it; any other thread
  // still sees the machine's mounts, so it may never bind.
  if (tried && !failure && ::gettid() != owner) {
    return Fail("the private mount namespace belongs to another thread of this process");
  }
  if (!tried) {
    tried = true;
    owner = ::gettid();
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = Wrap(ErrnoError(errno), "unshare(CLONE_NEWNS)");
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = Wrap(ErrnoError(errno), "make the mounts of the new namespace private");
    }
  }
  if (failure) return Fail(*failure);
  return Ok();
}

// Checks that no mount of this namespace shares its events with another
// namespace (no "shared:" tag in the calling thread's mountinfo).
Result<void> CheckNothingPropagates() {
  auto info = utils::ReadFileToBytes("/proc/thread-self/mountinfo");
  if (!info) return Fail(Wrap(info.error(), "read /proc/thread-self/mountinfo"));
  std::istringstream lines(*info);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view optional = line;
    optional = optional.substr(0, optional.find(" - "));
    if (optional.find(" shared:") != std::string_view::npos) {
      return Failf("a mount still propagates to the machine: {}", line);
    }
  }
  return Ok();
}

// --- The account files ---

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// A comma list of account names with every name not kept left out.
std::string KeptMembers(const std::string& list) {
  std::vector<std::string> kept;
  for (const std::string& name : Split(list, ',')) {
    if (kKeptUsers.contains(name)) kept.push_back(name);
  }
  return Join(kept, ',');
}

// The lines of a colon file whose first field is in `names`, in the file's
// order; the fields at `member_fields` are member lists, narrowed to the kept
// accounts.
std::string KeptLines(const std::string& content, const std::set<std::string, std::less<>>& names,
                      std::initializer_list<std::size_t> member_fields = {}) {
  std::string out;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields = Split(line, ':');
    if (!names.contains(fields[0])) continue;
    for (std::size_t f : member_fields) {
      if (f < fields.size()) fields[f] = KeptMembers(fields[f]);
    }
    out += Join(fields, ':') + "\n";
  }
  return out;
}

// The gid of group `name` in the content of a group file.
std::optional<gid_t> GroupId(const std::string& group_file, std::string_view name) {
  std::istringstream lines(group_file);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields = Split(line, ':');
    if (fields.size() >= 3 && fields[0] == name) {
      return static_cast<gid_t>(std::strtoul(fields[2].c_str(), nullptr, 10));
    }
  }
  return std::nullopt;
}

Result<void> WriteOwned(const std::string& path, const std::string& content, mode_t mode,
                        gid_t gid) {
  if (auto w = utils::WriteFile(path, content, mode, utils::OldMode::kReplace); !w) {
    return Fail(w.error());
  }
  if (::chown(path.c_str(), 0, gid) != 0) return Fail(PathError("chown", path, ErrnoError(errno)));
  // chown may clear set-id bits; the modes here have none, but the mode is
  // set last so the file ends exactly as asked.
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path, ErrnoError(errno)));
  return Ok();
}

// Replaces passwd, group, shadow and gshadow of the copy with the kept
// accounts and groups (read from the copy, which holds the machine's), and
// empties the subordinate id ranges of the machine's own users.
Result<void> WriteMinimalAccountFiles(const std::string& etc) {
  auto read = [&](const char* name) { return utils::ReadFileToBytes(etc + "/" + name); };
  auto passwd = read("passwd");
  if (!passwd) return Fail(passwd.error());
  auto group = read("group");
  if (!group) return Fail(group.error());
  auto shadow = read("shadow");
  if (!shadow) return Fail(shadow.error());
  auto gshadow = read("gshadow");
  if (!gshadow) return Fail(gshadow.error());

  for (const char* name : kRequiredGroups) {
    if (!GroupId(*group, name)) return Failf("the machine has no group {}", name);
  }
  gid_t shadow_gid = GroupId(*group, "shadow").value_or(0);

  struct File {
    const char* name;
    std::string content;
    mode_t mode;
    gid_t gid;
  };
  const File files[] = {
      {"passwd", KeptLines(*passwd, kKeptUsers), 0644, 0},
      {"group", KeptLines(*group, kKeptGroups, {3}), 0644, 0},
      {"shadow", KeptLines(*shadow, kKeptUsers), 0640, shadow_gid},
      {"gshadow", KeptLines(*gshadow, kKeptGroups, {2, 3}), 0640, shadow_gid},
  };
  for (const File& f : files) {
    if (auto w = WriteOwned(etc + "/" + f.name, f.content, f.mode, f.gid); !w) return w;
  }
  for (const char* name : {"subuid", "subgid"}) {
    std::string path = etc + "/" + name;
    if (!utils::IsFileExist(path)) continue;
    if (::truncate(path.c_str(), 0) != 0) {
      return Fail(PathError("truncate", path, ErrnoError(errno)));
    }
  }
  return Ok();
}

Result<void> RemoveBackupsAndLocks(const std::string& etc) {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(etc, ec)) {
    if (!IsBackupOrLock(entry.path().filename().string())) continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);
    if (rm) return Failf("remove {}: {}", entry.path().string(), rm.message());
  }
  if (ec) return Failf("list {}: {}", etc, ec.message());
  return Ok();
}

// --- The other folders ---

// An empty folder with the owner and mode of the machine's folder it stands in for.
Result<void> MakeFolderLike(const std::string& path, const char* model) {
  struct stat st {};
  if (::stat(model, &st) != 0) return Fail(PathError("stat", model, ErrnoError(errno)));
  if (::mkdir(path.c_str(), 0700) != 0) return Fail(PathError("mkdir", path, ErrnoError(errno)));
  if (::chown(path.c_str(), st.st_uid, st.st_gid) != 0) {
    return Fail(PathError("chown", path, ErrnoError(errno)));
  }
  if (::chmod(path.c_str(), st.st_mode & 07777) != 0) {
    return Fail(PathError("chmod", path, ErrnoError(errno)));
  }
  return Ok();
}

// Empty home, log and mail folders; the log folder holds the empty lastlog
// and faillog that useradd resets entries in.
Result<void> MakeEmptyFolders(const std::string& folder) {
  for (const Bind& b : kBinds) {
    if (std::string_view(b.copy) == "etc") continue;
    if (auto r = MakeFolderLike(folder + "/" + b.copy, b.target); !r) return r;
  }
  auto group = utils::ReadFileToBytes(folder + "/etc/group");
  if (!group) return Fail(group.error());
  gid_t utmp_gid = GroupId(*group, "utmp").value_or(0);
  if (auto w = WriteOwned(folder + "/var-log/lastlog", "", 0664, utmp_gid); !w) return w;
  if (auto w = WriteOwned(folder + "/var-log/faillog", "", 0644, 0); !w) return w;
  return Ok();
}

// --- Binding ---

void Unbind(const char* target) {
  // Detached at once; nothing to tell when it was not bound.
  (void)::umount2(target, MNT_DETACH | UMOUNT_NOFOLLOW);
}

// Binds every copy over its target; on a failure unbinds what was bound.
Result<void> BindCopies(const std::string& folder) {
  std::vector<const char*> bound;
  for (const Bind& b : kBinds) {
    std::string source = folder + "/" + b.copy;
    if (::mount(source.c_str(), b.target, nullptr, MS_BIND, nullptr) != 0) {
      Error err = Wrap(ErrnoError(errno), std::string("bind a copy over ") + b.target);
      for (auto it = bound.rbegin(); it != bound.rend(); ++it) Unbind(*it);
      return Fail(err);
    }
    bound.push_back(b.target);
  }
  return Ok();
}

// Checks that each target shows its copy: a marker written into the copy
// must be visible at the target.
Result<void> CheckView(const std::string& folder) {
  std::string marker = ".orvexa-private-root-" + std::to_string(::getpid());
  for (const Bind& b : kBinds) {
    std::string in_copy = folder + "/" + b.copy + "/" + marker;
    if (auto w = utils::WriteFile(in_copy, "", 0600); !w) return Fail(w.error());
    bool seen = utils::IsFileExist(std::string(b.target) + "/" + marker);
    std::error_code ec;
    fs::remove(in_copy, ec);
    if (!seen) return Failf("{} does not show its private copy", b.target);
  }
  return Ok();
}

// --- The NSS module ---

// Where glibc looks for libnss_*.so.2 (the multiarch folder of Debian; /lib
// is a link to /usr/lib).
constexpr const char* kLibraryFolder = "/usr/lib/x86_64-linux-gnu";
constexpr const char* kNssModuleName = "libnss_orvexa.so.2";
constexpr const char* kNssSource = "orvexa";
// The nsswitch.conf lines the module joins.
constexpr std::string_view kNssDatabases[] = {"passwd", "group", "shadow"};

// nsswitch.conf with the module right after "files" on the databases'
// lines (first, on a line without "files"); a line that names it already
// stays as it is.
std::string WithNssModule(const std::string& conf) {
  std::string out;
  std::istringstream lines(conf);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view view = line;
    std::size_t colon = view.find(':');
    std::string_view db = colon == std::string_view::npos ? std::string_view() : view.substr(0, colon);
    bool joins = std::find(std::begin(kNssDatabases), std::end(kNssDatabases), db) != std::end(kNssDatabases);
    if (joins) {
      std::istringstream words(line.substr(colon + 1));
      std::vector<std::string> sources;
      for (std::string w; words >> w;) sources.push_back(w);
      if (std::find(sources.begin(), sources.end(), kNssSource) == sources.end()) {
        auto files = std::find(sources.begin(), sources.end(), "files");
        sources.insert(files == sources.end() ? sources.begin() : files + 1, kNssSource);
      }
      line = std::string(db) + ": " + Join(sources, ' ');
    }
    out += line + "\n";
  }
  return out;
}

Result<void> MountRunTmpfs() {
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return Fail(Wrap(ErrnoError(errno), "mount a tmpfs over /run"));
  }
  return Ok();
}

// The library folder as before, with the module added on top (read-only).
Result<void> OverlayLibraryFolder(const std::string& module_path, const std::string& upper) {
  if (::mkdir(upper.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", upper, ErrnoError(errno)));
  }
  auto module = utils::ReadFileToBytes(module_path);
  if (!module) return Fail(Wrap(module.error(), "read the NSS module"));
  if (auto w = WriteOwned(upper + "/" + kNssModuleName, *module, 0644, 0); !w) return w;
  std::string options = fmt::format("lowerdir={}:{}", upper, kLibraryFolder);
  if (::mount("overlay", kLibraryFolder, "overlay", MS_RDONLY, options.c_str()) != 0) {
    return Fail(Wrap(ErrnoError(errno), fmt::format("overlay {}", kLibraryFolder)));
  }
  return Ok();
}

// The copy's /etc/ld.so.cache with the module in it, as the package's
// installation leaves the machine's (ldconfig, run by dpkg's trigger):
// without it the loader searches every hardware-capability folder first.
// -X: the library folder is read-only here, and no link needs making.
Result<void> UpdateLoaderCache() {
  utils::ProgramRun run;
  run.argv = {"ldconfig", "-X"};
  auto out = utils::RunProgram(run);
  if (!out) return Fail(Wrap(out.error(), "ldconfig"));
  if (!out->Succeeded()) return Failf("ldconfig: {}", out->Describe());
  return Ok();
}

Result<void> AddModuleToNsswitch(const std::string& etc) {
  std::string path = etc + "/nsswitch.conf";
  auto conf = utils::ReadFileToBytes(path);
  if (!conf) return Fail(conf.error());
  return WriteOwned(path, WithNssModule(*conf), 0644, 0);
}

Result<std::string> MakeTempFolder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "orvexa-system-root-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(PathError("mkdtemp", tmpl, ErrnoError(errno)));
  return tmpl;
}

Result<void> CopyEtc(const std::string& folder) {
  utils::ProgramRun run;
  run.argv = {"cp", "-a", "/etc", folder + "/etc"};
  auto cp = utils::RunProgram(run);
  if (!cp) return Fail(Wrap(cp.error(), "copy /etc"));
  if (!cp->Succeeded()) return Failf("copy /etc: cp: {}", cp->Describe());
  return Ok();
}

// Everything Enter does once the namespace is private, up to the checked view.
Result<void> PrepareAndBind(const std::string& folder) {
  std::string etc = folder + "/etc";
  if (auto r = CopyEtc(folder); !r) return r;
  if (auto r = WriteMinimalAccountFiles(etc); !r) return r;
  if (auto r = RemoveBackupsAndLocks(etc); !r) return r;
  if (auto r = MakeEmptyFolders(folder); !r) return r;
  if (auto r = BindCopies(folder); !r) return r;
  if (auto r = CheckView(folder); !r) {
    for (auto it = std::rbegin(kBinds); it != std::rend(kBinds); ++it) Unbind(it->target);
    return r;
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<PrivateSystemRoot>> PrivateSystemRoot::Enter() {
  if (::geteuid() != 0) {
    return Failf("a private system root needs root (effective user id {})", ::geteuid());
  }
  if (auto r = EnterOwnMountNamespace(); !r) return Fail(Wrap(r.error(), "private system root"));
  if (auto r = CheckNothingPropagates(); !r) return Fail(Wrap(r.error(), "private system root"));
  if (g_root_in_place.exchange(true)) return Fail("a private system root is already in place");

  auto folder = MakeTempFolder();
  if (!folder) {
    g_root_in_place = false;
    return Fail(Wrap(folder.error(), "private system root"));
  }
  if (auto r = PrepareAndBind(*folder); !r) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    g_root_in_place = false;
    return Fail(Wrap(r.error(), "private system root"));
  }
  return std::unique_ptr<PrivateSystemRoot>(new PrivateSystemRoot(std::move(*folder)));
}

Result<void> PrivateSystemRoot::EnableNssModule(const std::string& module_path) {
  if (nss_run_ || nss_library_) return Fail("the NSS module is enabled already");
  Result<void> r = MountRunTmpfs();
  nss_run_ = r.has_value();
  if (r) r = OverlayLibraryFolder(module_path, folder_ + "/nss-lib");
  nss_library_ = nss_run_ && r.has_value();
  if (r) r = UpdateLoaderCache();
  if (r) r = AddModuleToNsswitch(folder_ + "/etc");
  if (!r) {
    DisableNssModule();
    return Fail(Wrap(r.error(), "enable the NSS module"));
  }
  return Ok();
}

// Unmounts what EnableNssModule mounted; the copies of nsswitch.conf and
// ld.so.cache go with the copy of /etc.
void PrivateSystemRoot::DisableNssModule() {
  if (nss_library_) Unbind(kLibraryFolder);
  if (nss_run_) Unbind("/run");
  nss_library_ = nss_run_ = false;
}

PrivateSystemRoot::~PrivateSystemRoot() {
  DisableNssModule();
  for (auto it = std::rbegin(kBinds); it != std::rend(kBinds); ++it) Unbind(it->target);
  std::error_code ec;
  fs::remove_all(folder_, ec);  // a leftover in /tmp harms nobody
  g_root_in_place = false;
}

}  // namespace orvexa::user::linux_accounts::testing
