// The source of the system volume identifier, from which the device key is
// derived when no `k2` file exists.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"

namespace orvexa::crypto {

class ISystemVolumeUuid {
 public:
  virtual ~ISystemVolumeUuid() = default;
  // The 36-character GUID text of the volume that holds the system drive.
  virtual Result<std::string> GetSystemVolumeUuid() = 0;
};

// Installs the process-wide source (nullptr removes it). The service sets it
// at start-up; tests replace it.
void SetSystemVolumeUuidSource(std::shared_ptr<ISystemVolumeUuid> source);
// The installed source, or nullptr.
std::shared_ptr<ISystemVolumeUuid> GetSystemVolumeUuidSource();

}  // namespace orvexa::crypto
