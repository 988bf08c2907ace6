/*
 * Runs each account file through one loop, ReadEntries, which owns the file and the text buffer
 * and calls back once per parsed entry. The public readers differ in the C reader they pass and in
 * what their callback keeps. The C structs point into the buffer, which the next read overwrites,
 * so the callbacks copy the texts. An error part-way discards the entries collected so far.
 */
#include "lib/user/linux/account_files.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>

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

// Reads every entry with one of the C library's reentrant readers
// (fgetpwent_r and its kin), growing the buffer as they ask.
template <typename Entry, typename Reader, typename Take>
Result<void> ReadEntries(const std::string& path, Reader read, Take take) {
  auto file = Open(path);
  if (!file) return Fail(file.error());
  std::vector<char> buf(4096);
  while (true) {
    Entry entry{};
    Entry* result = nullptr;
    int rc = read(file->get(), &entry, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      // The buffer doubles from 4096 bytes to at most 16 MiB, twelve doublings; an entry that
      // still does not fit ends the read with ERANGE.
      if (buf.size() >= (std::size_t{1} << 24)) return Fail(PathError("read", path, rc));
      buf.resize(buf.size() * 2);
      // The reader gave the line back; read it again with the larger buffer.
      continue;
    }
    // These readers report the end of the file as ENOENT with a null result. A null result with
    // code 0 is taken as the end too.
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

Result<std::unordered_map<std::string, long>> ReadExpiries(const std::string& path) {
  std::unordered_map<std::string, long> expiries;
  auto r = ReadEntries<spwd>(path, fgetspent_r, [&](const spwd& s) {
    // An empty expiry field arrives as -1 and gets no key, while day 0 is kept. If a name occurs
    // twice, the later expiry wins.
    if (s.sp_expire >= 0) expiries[s.sp_namp] = s.sp_expire;
  });
  if (!r) return Fail(r.error());
  return expiries;
}

}  // namespace orvexa::user::linux_accounts
