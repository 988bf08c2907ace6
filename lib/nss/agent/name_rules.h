// Which names the agent may ask of the directory for the name service
// module. The module runs after "files", but the agent holds its own line:
// it never asks for (and so never serves) a name that the machine keeps for
// itself or that its account tools could not hold.
//
// Refused: the names that the module itself never asks for, by their bytes
// alone (wire::NeverAskedName: the empty name and names longer than
// wire::kMaxAskedNameSize, control characters and the separators of the
// account files, the reserved names, the names of the display manager and
// of systemd, services' own names...); names CheckUserName refuses; and
// every name of /etc/passwd, compared without regard to letter case.
#pragma once

#include <memory>
#include <string_view>

#include "lib/base/error.h"
#include "lib/nss/agent/system_files.h"

namespace orvexa::nss::agent {

// The cause of every refusal.
inline const Error ErrNameRefused = Error::Named("the name is not asked of the directory");

class NameRules {
 public:
  explicit NameRules(std::shared_ptr<SystemAccountFiles> system);

  // Ok when `name` may be asked of the directory; else ErrNameRefused with
  // the reason, without the name ("the name is not asked of the directory
  // (never a directory user's)"). An unreadable /etc/passwd refuses every
  // name.
  [[nodiscard]] Result<void> Check(std::string_view name) const;

 private:
  std::shared_ptr<SystemAccountFiles> system_;
};

// The rules that need no file: everything but the names of /etc/passwd.
[[nodiscard]] Result<void> CheckNameShape(std::string_view name);

}  // namespace orvexa::nss::agent
