#include "lib/user/managed/managed_file.h"

#include "lib/utils/files.h"

namespace orvexa::user::managed {

bool FitsManagedFile(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::string ManagedFileText(const std::set<std::string>& names) {
  std::string text = kManagedFileHeader;
  text += '\n';
  for (const std::string& name : names) {
    text += name;
    text += '\n';
  }
  return text;
}

Result<void> WriteManagedFile(const std::string& folder, const std::set<std::string>& names) {
  return utils::WriteFile(utils::JoinPath(folder, kManagedFileName), ManagedFileText(names), 0644,
                          utils::OldMode::kReplace);
}

}  // namespace orvexa::user::managed
