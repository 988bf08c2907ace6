#include "lib/user/linux/account_files.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace orvexa::user::linux_accounts {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

Result<FilePtr> Open(const std::string& path) {
  // The "e" sets close-on-exec, so a program started meanwhile does not inherit the open file.
  FilePtr f(std::fopen(path.c_str(), "re"));
  if (!f) return Fail(PathError("open", path, errno));
  return f;
}

// A buffer that is wiped whenever it lets its bytes go (the shadow file's
// lines hold password hashes).
class WipedBuffer {
 public:
  explicit WipedBuffer(std::size_t size) : bytes_(size) {}
  ~WipedBuffer() { Wipe(); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  void Grow() {
    Wipe();
    bytes_.resize(bytes_.size() * 2);
  }

 private:
  void Wipe() { ::explicit_bzero(bytes_.data(), bytes_.size()); }
  std::vector<char> bytes_;
};

// Reads every entry with one of the C library's reentrant readers
// (fgetpwent_r and its kin), growing the buffer as they ask.
template <typename Entry, typename Reader, typename Take>
Result<void> ReadEntries(const std::string& path, Reader read, Take take) {
  auto file = Open(path);
  if (!file) return Fail(file.error());
  WipedBuffer buf(4096);
  while (true) {
    Entry entry{};
    Entry* result = nullptr;
    int rc = read(file->get(), &entry, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      if (buf.size() >= (std::size_t{1} << 24)) return Fail(PathError("read", path, rc));
      buf.Grow();
      // The reader gave the line back; read it again with the larger buffer.
      continue;
    }
    if (rc == ENOENT || result == nullptr) {
      if (rc != 0 && rc != ENOENT) return Fail(PathError("read", path, rc));
      return Ok();
    }
    if (rc != 0) return Fail(PathError("read", path, rc));
    take(*result);
  }
}

}  // namespace

bool GroupEntry::HasMember(std::string_view user) const {
  return std::find(members.begin(), members.end(), user) != members.end();
}

Result<std::vector<PasswdEntry>> ReadPasswd(const std::string& path) {
  std::vector<PasswdEntry> out;
  auto r = ReadEntries<passwd>(path, fgetpwent_r, [&](const passwd& p) {
    // A std::string must not be built from a null pointer, so absent fields become empty texts.
    out.push_back({p.pw_name, p.pw_uid, p.pw_gid, p.pw_gecos ? p.pw_gecos : "",
                   p.pw_dir ? p.pw_dir : "", p.pw_shell ? p.pw_shell : ""});
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<std::vector<GroupEntry>> ReadGroups(const std::string& path) {
  std::vector<GroupEntry> out;
  auto r = ReadEntries<group>(path, fgetgrent_r, [&](const group& g) {
    GroupEntry e{g.gr_name, g.gr_gid, {}};
    for (char** m = g.gr_mem; m != nullptr && *m != nullptr; ++m) e.members.emplace_back(*m);
    out.push_back(std::move(e));
  });
  if (!r) return Fail(r.error());
  return out;
}

// An empty field opens the account without a password (pam_unix's nullok):
// as usable as a hash.
bool IsUsableHash(std::string_view hash) {
  return hash.empty() || (hash.front() != '!' && hash.front() != '*');
}

Result<std::unordered_map<std::string, ShadowEntry>> ReadShadow(const std::string& path) {
  std::unordered_map<std::string, ShadowEntry> entries;
  auto r = ReadEntries<spwd>(path, fgetspent_r, [&](const spwd& s) {
    ShadowEntry& e = entries[s.sp_namp];
    e.expiry = s.sp_expire >= 0 ? s.sp_expire : -1;
    e.usable_hash = s.sp_pwdp != nullptr && IsUsableHash(s.sp_pwdp);
  });
  if (!r) return Fail(r.error());
  return entries;
}

}  // namespace orvexa::user::linux_accounts
