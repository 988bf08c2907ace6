// Shared by the files of the self-update only.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "lib/base/context.h"

namespace orvexa::auto_update {

// Eight lowercase hexadecimal digits: the start of the text form of a freshly
// drawn random UUID. They make the names of package files and of the
// installer's units.
std::string RandomTag();

// A duration as the time-out of a program run (utils::RunProgram): whole
// milliseconds, at least one.
inline std::chrono::milliseconds ProgramTimeout(Duration d) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(d),
                  std::chrono::milliseconds(1));
}

}  // namespace orvexa::auto_update
