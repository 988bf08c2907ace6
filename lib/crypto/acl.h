// Access lists of files and folders.
//
// The entries speak in the terms of the agent's access model (generic
// rights, grant or set, inheritance to sub-containers and objects); they are
// applied as POSIX access lists: the access ACL of the object and, for a
// folder and an inheritable entry, its default ACL, which new files and
// folders inside it inherit.
#pragma once

#include <sys/acl.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/base/error.h"

namespace orvexa::crypto {

// Access rights.
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;      // read, write and execute
inline constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000;  // execute (search a folder)
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;    // write
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;     // read
inline constexpr std::uint32_t FILE_READ_DATA = 0x1;
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x2;
inline constexpr std::uint32_t FILE_EXECUTE = 0x20;

// Inheritance of an entry.
inline constexpr std::uint32_t NO_INHERITANCE = 0;
inline constexpr std::uint32_t OBJECT_INHERIT_ACE = 0x1;
inline constexpr std::uint32_t CONTAINER_INHERIT_ACE = 0x2;
inline constexpr std::uint32_t SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;
inline constexpr std::uint32_t INHERIT_ONLY_ACE = 0x8;

enum class AccessMode {
  kGrant = 1,   // adds the rights to those the trustee has
  kSet = 2,     // the trustee has exactly these rights
  kDeny = 3,    // cannot be expressed in a POSIX access list: refused
  kRevoke = 4,  // removes the trustee's entry
};

// Who an entry is for: an account name (resolved through the local account
// table) or a user id.
struct Trustee {
  enum class Form { kName, kUid };
  Form form = Form::kName;
  std::string name;
  uid_t uid = 0;
};

struct ExplicitAccess {
  std::uint32_t permissions = 0;
  AccessMode mode = AccessMode::kGrant;
  std::uint32_t inheritance = NO_INHERITANCE;
  Trustee trustee;
};

// Grants `permissions` to the account named `name`.
ExplicitAccess GrantName(const std::string& name, std::uint32_t permissions,
                         std::uint32_t inheritance);
// Grants `permissions` to the user id `uid`.
ExplicitAccess GrantUid(uid_t uid, std::uint32_t permissions, std::uint32_t inheritance);

// The read (4), write (2) and execute (1) bits that an access mask gives.
unsigned PosixPerms(std::uint32_t permissions);

// Sets the access list of the file or folder `name`. With `replace` the
// entries are applied to an empty list (the owner keeps its permission bits;
// group and others get nothing; a folder's default list is dropped unless an
// entry is inheritable); otherwise they are merged into the current list.
// `inherit` tells whether the object keeps what it inherited from its parent
// folder: POSIX lists are copied from the parent's default list when an
// object is made, so what was inherited stays part of the list either way.
Result<void> ApplyACL(const std::string& name, bool replace, bool inherit,
                      const std::vector<ExplicitAccess>& entries);

// A POSIX access list, freed with the object.
struct AclDeleter {
  void operator()(acl_t acl) const;
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclDeleter>;

// The access list of the file or folder (`default_acl`: its default list).
Result<AclHandle> getACL(const std::string& name, bool default_acl = false);

}  // namespace orvexa::crypto
