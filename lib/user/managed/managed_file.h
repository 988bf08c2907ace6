// The list of managed accounts that the agent publishes for every process to
// read (the sign-in module): the file "vantorix-managed" in the folder of the
// sign-in socket, mode 0644, root's. The first line is the header, then one
// account name per line, sorted bytewise, each ended by "\n". Names hold no
// control characters, so a line is always one whole name. Nothing secret is
// in it.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/user/context/managed_list.h"

namespace orvexa::user::managed {

using context::kManagedFileHeader;
using context::kManagedFileName;

// Whether `name` can be a line of the file: not empty, no control character
// (nor DEL).
bool FitsManagedFile(std::string_view name);

// The file's text for `names` (each must fit).
std::string ManagedFileText(const std::set<std::string>& names);

// Replaces `folder`/vantorix-managed whole with the text for `names`
// (temporary file in the same folder, flushed, renamed over it).
[[nodiscard]] Result<void> WriteManagedFile(const std::string& folder, const std::set<std::string>& names);

}  // namespace orvexa::user::managed
