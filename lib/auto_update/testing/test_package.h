// Tiny Debian packages for the self-update's tests, built by the real
// dpkg-deb: a control file and nothing else.
#pragma once

#include <string>

namespace orvexa::auto_update::testing {

// A package named `name` for `architecture` (version 1.0.0-1), built in
// `folder` as <name>_<architecture>.deb; returns its path, "" on failure.
std::string MakePackage(const std::string& folder, const std::string& name,
                        const std::string& architecture);

// This machine's architecture as `dpkg --print-architecture` names it.
std::string MachineArchitecture();

// An architecture other than this machine's.
std::string OtherArchitecture();

// The whole content of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::string& path);

}  // namespace orvexa::auto_update::testing
