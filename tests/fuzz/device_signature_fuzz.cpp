// The device_signature file, which the installer writes and the agent reads
// at every start: whatever the bytes, the reader gives a signature or an
// error. A signature it accepts writes out to a text that reads back as the
// same signature (text that is not UTF-8 comes back with replacement
// characters, and then writes out the same), and compares as unchanged with
// itself (a trait that neither side holds counts as kept).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/text.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/logger/logger.h"
#include "tests/fuzz/testing/fuzz_support.h"

namespace {

using orvexa::device_uuid::DeviceSignature;

using orvexa::fuzz::Check;

bool AllUtf8(const DeviceSignature& ds) {
  auto utf8 = [](const std::string& s) { return orvexa::IsUtf8(s); };
  return utf8(ds.BiosUuid) && std::all_of(ds.DiskUuids.begin(), ds.DiskUuids.end(), utf8) &&
         std::all_of(ds.MacAddrs.begin(), ds.MacAddrs.end(), utf8);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // CompareSignature logs both signatures at every call.
  orvexa::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ds = orvexa::device_uuid::Unmarshal(text);
  if (!ds) {
    Check(!ds.error().Text().empty());
    return 0;
  }
  const std::string written = orvexa::device_uuid::Marshal(*ds);
  auto again = orvexa::device_uuid::Unmarshal(written);
  Check(again.has_value());
  if (AllUtf8(*ds)) Check(*again == *ds);
  Check(orvexa::device_uuid::Marshal(*again) == written);
  Check(!orvexa::device_uuid::CompareSignature(*ds, *ds));
  (void)orvexa::device_uuid::ToString(*ds);
  return 0;
}
