/*
 * Turns access entries into POSIX access lists and writes them to a file or folder. ApplyACL first
 * resolves each trustee to a user id, then builds the access list and, if needed, a default list
 * in memory, changing them through ApplyEntry. Finish completes each list and writes it, so
 * failures before that point leave the object untouched. Changing a list may move it, so its raw
 * pointer leaves the owning handle for the change and is put back afterwards.
 */
#include "lib/crypto/acl.h"

#include <acl/libacl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "lib/crypto/account_ids.h"

namespace orvexa::crypto {

namespace {

Error AclError(std::string_view op, const std::string& name, int err) {
  return PathError(op, name, err);
}

// The entry of `tag` (and `uid` for a named user) in `acl`, or null.
acl_entry_t FindEntry(acl_t acl, acl_tag_t tag, uid_t uid) {
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t t = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(entry, &t) != 0 || t != tag) continue;
    // Only named users can occur several times; for the other tags looked up here the tag alone
    // decides and `uid` is ignored.
    if (tag != ACL_USER) return entry;
    // The qualifier is an allocated copy, freed as soon as the id is compared.
    void* q = acl_get_qualifier(entry);
    if (q == nullptr) continue;
    const bool same = *static_cast<uid_t*>(q) == uid;
    acl_free(q);
    if (same) return entry;
  }
  return nullptr;
}

// Read and execute give 4 | 1 = 5. An entry whose permissions cannot be read counts as having
// none.
unsigned GetPerms(acl_entry_t entry) {
  acl_permset_t ps = nullptr;
  if (acl_get_permset(entry, &ps) != 0) return 0;
  unsigned bits = 0;
  if (acl_get_perm(ps, ACL_READ) == 1) bits |= 4;
  if (acl_get_perm(ps, ACL_WRITE) == 1) bits |= 2;
  if (acl_get_perm(ps, ACL_EXECUTE) == 1) bits |= 1;
  return bits;
}

// Clears the old permissions first, so `bits` replaces them; a caller that wants to add must pass
// the union.
bool SetPerms(acl_entry_t entry, unsigned bits) {
  acl_permset_t ps = nullptr;
  if (acl_get_permset(entry, &ps) != 0 || acl_clear_perms(ps) != 0) return false;
  if ((bits & 4) != 0 && acl_add_perm(ps, ACL_READ) != 0) return false;
  if ((bits & 2) != 0 && acl_add_perm(ps, ACL_WRITE) != 0) return false;
  if ((bits & 1) != 0 && acl_add_perm(ps, ACL_EXECUTE) != 0) return false;
  return acl_set_permset(entry, ps) == 0;
}

// Takes the address of the list because acl_create_entry may move it. `uid` is null for entries
// that name no one.
bool AddEntry(acl_t* acl, acl_tag_t tag, const uid_t* uid, unsigned bits) {
  acl_entry_t entry = nullptr;
  if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0) return false;
  if (uid != nullptr && acl_set_qualifier(entry, uid) != 0) return false;
  return SetPerms(entry, bits);
}

// A list of only the owner, group and others entries.
Result<AclHandle> BaseAcl(const std::string& name, unsigned owner, unsigned group,
                          unsigned other) {
  // Room for three entries to start with, not a limit.
  acl_t acl = acl_init(3);
  if (acl == nullptr) return Fail(AclError("acl_init", name, errno));
  const bool ok = AddEntry(&acl, ACL_USER_OBJ, nullptr, owner) &&
                  AddEntry(&acl, ACL_GROUP_OBJ, nullptr, group) &&
                  AddEntry(&acl, ACL_OTHER, nullptr, other);
  // Saved before later calls can overwrite errno. The handle then owns the list, so the failure
  // path frees it too.
  const int err = errno;
  AclHandle handle(acl);
  if (!ok) return Fail(AclError("acl_create_entry", name, err));
  return handle;
}

// The 0 is only a filler, as no caller asks for a named user. A missing entry gives no
// permissions.
unsigned BaseBits(const AclHandle& acl, acl_tag_t tag) {
  acl_entry_t e = FindEntry(acl.get(), tag, 0);
  return e != nullptr ? GetPerms(e) : 0;
}

Result<void> ApplyEntry(AclHandle& handle, const std::string& name, uid_t uid, AccessMode mode,
                        unsigned bits) {
  // AddEntry may change `acl`, and a handle still holding the old address would free the wrong
  // memory. The reset below takes the list back on success and failure alike.
  acl_t acl = handle.release();
  acl_entry_t entry = FindEntry(acl, ACL_USER, uid);
  bool ok = true;
  switch (mode) {
    case AccessMode::kGrant:
      // Adds to what is there: an entry with 4 granted 2 ends with 6, where kSet would leave 2.
      ok = entry != nullptr ? SetPerms(entry, GetPerms(entry) | bits)
                            : AddEntry(&acl, ACL_USER, &uid, bits);
      break;
    case AccessMode::kSet:
      ok = entry != nullptr ? SetPerms(entry, bits) : AddEntry(&acl, ACL_USER, &uid, bits);
      break;
    case AccessMode::kRevoke:
      // Revoking a trustee without an entry succeeds and changes nothing.
      ok = entry == nullptr || acl_delete_entry(acl, entry) == 0;
      break;
    // ApplyACL refuses deny entries before it gets here.
    case AccessMode::kDeny:
      break;
  }
  int err = errno;
  handle.reset(acl);
  if (!ok) return Fail(AclError("acl_create_entry", name, err));
  return Ok();
}

Result<void> Finish(AclHandle& handle, const std::string& name, acl_type_t type) {
  acl_t acl = handle.release();
  // A list with named users must have a mask, which also caps their rights. It is computed as the
  // union of the group and named entries: group 0 and a user with 6 give 6.
  int rc = acl_calc_mask(&acl);
  // The handle is empty at this point, so the reset frees nothing and errno is still that of
  // acl_calc_mask.
  handle.reset(acl);
  if (rc != 0) return Fail(AclError("acl_calc_mask", name, errno));
  if (acl_valid(acl) != 0) return Fail(AclError("acl_valid", name, EINVAL));
  if (acl_set_file(name.c_str(), type, acl) != 0) {
    return Fail(AclError("acl_set_file", name, errno));
  }
  return Ok();
}

Result<uid_t> ResolveTrustee(const Trustee& t) {
  if (t.form == Trustee::Form::kUid) return t.uid;
  auto uid = LookupAccountId(t.name);
  if (!uid) {
    // The lookup error is passed both as the cause and as the text in parentheses.
    return Fail(WrapF(uid.error(), "unable to resolve the trustee '{}' ({})", t.name, uid.error()));
  }
  return static_cast<uid_t>(*uid);
}

}  // namespace

void AclDeleter::operator()(acl_t acl) const {
  if (acl != nullptr) acl_free(acl);
}

// Only records the name; an unknown account fails later, in ApplyACL.
ExplicitAccess GrantName(const std::string& name, std::uint32_t permissions,
                         std::uint32_t inheritance) {
  ExplicitAccess e;
  e.permissions = permissions;
  e.mode = AccessMode::kGrant;
  e.inheritance = inheritance;
  e.trustee.form = Trustee::Form::kName;
  e.trustee.name = name;
  return e;
}

ExplicitAccess GrantUid(uid_t uid, std::uint32_t permissions, std::uint32_t inheritance) {
  ExplicitAccess e;
  e.permissions = permissions;
  e.mode = AccessMode::kGrant;
  e.inheritance = inheritance;
  e.trustee.form = Trustee::Form::kUid;
  e.trustee.uid = uid;
  return e;
}

// Generic and file-specific rights may be mixed: GENERIC_READ | FILE_EXECUTE gives 4 | 1 = 5.
// Other bits are ignored.
unsigned PosixPerms(std::uint32_t permissions) {
  unsigned bits = 0;
  if ((permissions & GENERIC_ALL) != 0) bits |= 7;
  if ((permissions & (GENERIC_READ | FILE_READ_DATA)) != 0) bits |= 4;
  if ((permissions & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0) bits |= 2;
  if ((permissions & (GENERIC_EXECUTE | FILE_EXECUTE)) != 0) bits |= 1;
  return bits;
}

Result<AclHandle> getACL(const std::string& name, bool default_acl) {
  acl_t acl = acl_get_file(name.c_str(), default_acl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS);
  if (acl == nullptr) return Fail(AclError("acl_get_file", name, errno));
  return AclHandle(acl);
}

Result<void> ApplyACL(const std::string& name, bool replace, bool inherit,
                      const std::vector<ExplicitAccess>& entries) {
  (void)inherit;  // see the header: nothing to switch on a POSIX list
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return Fail(PathError("stat", name, errno));
  const bool folder = S_ISDIR(st.st_mode);

  // Resolve every entry first, so that a bad one changes nothing.
  struct Resolved {
    uid_t uid;
    AccessMode mode;
    unsigned bits;
    bool on_object;
    bool inherited;
  };
  std::vector<Resolved> resolved;
  bool any_inherited = false;
  for (const ExplicitAccess& e : entries) {
    if (e.mode == AccessMode::kDeny) {
      return Fail("deny entries cannot be expressed in a POSIX access list");
    }
    auto uid = ResolveTrustee(e.trustee);
    if (!uid) return Fail(uid.error());
    // Either inherit bit is enough for the default list, and only on a folder. With 0x3 | 0x8 =
    // 0xb a folder's entry goes to the default list alone, while on a file it still goes to the
    // access list.
    const bool inheritable = folder && (e.inheritance & SUB_CONTAINERS_AND_OBJECTS_INHERIT) != 0;
    const bool on_object = !folder || (e.inheritance & INHERIT_ONLY_ACE) == 0;
    resolved.push_back({*uid, e.mode, PosixPerms(e.permissions), on_object, inheritable});
    any_inherited = any_inherited || inheritable;
  }

  // Mode 0750 gives the owner (0750 >> 6) & 7 = 7, while group and others start from 0.
  Result<AclHandle> access = replace ? BaseAcl(name, (st.st_mode >> 6) & 7, 0, 0) : getACL(name);
  if (!access) return Fail(access.error());
  for (const Resolved& r : resolved) {
    if (!r.on_object) continue;
    if (auto a = ApplyEntry(*access, name, r.uid, r.mode, r.bits); !a) return a;
  }

  std::optional<AclHandle> defaults;
  if (folder && any_inherited) {
    if (!replace) {
      auto current = getACL(name, true);
      if (!current) return Fail(current.error());
      // A folder without a default list yields an empty one, which is not kept, so the base below
      // is used.
      if (acl_entries(current->get()) > 0) defaults = std::move(*current);
    }
    if (!defaults) {
      // A default list needs its own owner, group and others entries; they are copied from the
      // access list as changed above.
      auto base = BaseAcl(name, BaseBits(*access, ACL_USER_OBJ), BaseBits(*access, ACL_GROUP_OBJ),
                          BaseBits(*access, ACL_OTHER));
      if (!base) return Fail(base.error());
      defaults = std::move(*base);
    }
    for (const Resolved& r : resolved) {
      if (!r.inherited) continue;
      if (auto a = ApplyEntry(*defaults, name, r.uid, r.mode, r.bits); !a) return a;
    }
  }

  // The lists are written by separate calls: if the second fails, the new access list is already
  // in place.
  if (auto r = Finish(*access, name, ACL_TYPE_ACCESS); !r) return r;
  if (defaults) return Finish(*defaults, name, ACL_TYPE_DEFAULT);
  // Reached only without a new default list; replacing must then remove the old one, or new files
  // inside would go on inheriting it.
  if (folder && replace && acl_delete_def_file(name.c_str()) != 0) {
    return Fail(AclError("acl_delete_def_file", name, errno));
  }
  return Ok();
}

}  // namespace orvexa::crypto
