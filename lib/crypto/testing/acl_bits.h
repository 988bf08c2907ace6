// Reading access lists back in tests, with libacl directly, to check what the
// access-list code wrote.
#pragma once

#include <acl/libacl.h>
#include <sys/acl.h>

#include <optional>
#include <string>

namespace orvexa::crypto::testing {

// The rwx bits of the entry of `tag` (and `uid` for a named user) in the list
// of `type` on `path`, or nothing when the list has no such entry.
inline std::optional<unsigned> EntryBits(const std::string& path, acl_type_t type, acl_tag_t tag,
                                         uid_t uid = 0) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (acl == nullptr) return std::nullopt;
  std::optional<unsigned> found;
  acl_entry_t e = nullptr;
  for (int w = ACL_FIRST_ENTRY; acl_get_entry(acl, w, &e) == 1; w = ACL_NEXT_ENTRY) {
    acl_tag_t t = ACL_UNDEFINED_TAG;
    acl_get_tag_type(e, &t);
    if (t != tag) continue;
    if (tag == ACL_USER) {
      auto* q = static_cast<uid_t*>(acl_get_qualifier(e));
      const bool same = q != nullptr && *q == uid;
      acl_free(q);
      if (!same) continue;
    }
    acl_permset_t ps = nullptr;
    acl_get_permset(e, &ps);
    found = (acl_get_perm(ps, ACL_READ) == 1 ? 4u : 0u) | (acl_get_perm(ps, ACL_WRITE) == 1 ? 2u : 0u) |
            (acl_get_perm(ps, ACL_EXECUTE) == 1 ? 1u : 0u);
    break;
  }
  acl_free(acl);
  return found;
}

// The rwx bits of the access entry of user `uid` on `path`, if there is one.
inline std::optional<unsigned> UserBits(const std::string& path, uid_t uid) {
  return EntryBits(path, ACL_TYPE_ACCESS, ACL_USER, uid);
}

}  // namespace orvexa::crypto::testing
