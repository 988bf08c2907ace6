// Leaves the machine with a usable administrator when the agent lets go of
// it. At the first approval the state of the built-in administrator account
// is recorded (Track); when the device is removed, duplicated or moved to
// other hardware, DoQuit enables every administrator if none is enabled and
// then puts the recorded account back into its recorded state.
#pragma once

#include <map>
#include <string>

#include "lib/base/error.h"

namespace orvexa::quit_manager {

inline constexpr const char* kTrackFile = "quit_manager";
// The accounts whose state is recorded.
inline constexpr const char* kTrackedUsernames[] = {"Administrator"};

struct UserContext {
  bool Enabled = false;  // "enabled"
  friend bool operator==(const UserContext&, const UserContext&) = default;
};

struct QuitManager {
  std::map<std::string, UserContext> UserMap;  // "user_map"
};

// The record's compact JSON: {"user_map":{"<name>":{"enabled":<bool>}}}.
std::string EncodeQuitManager(const QuitManager& record);
Result<QuitManager> DecodeQuitManager(const std::string& text);

// Records the tracked accounts' state once in the life of the installation.
Result<void> Track();
// Gives administrator rights back to the machine; reports nothing.
void DoQuit();

// Test hook: forgets the track file's path (fixed at first use) and the
// process-wide record. Kept: the record is the process's one, which the
// handlers and the service reach without a handle.
void ResetForTest();

}  // namespace orvexa::quit_manager
