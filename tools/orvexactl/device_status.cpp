#include "tools/orvexactl/device_status.h"

#include "lib/utils/config.h"

namespace orvexa::ctl {

namespace {

constexpr const char* kEnrolAgain =
    "enrol this machine again (orvexa-install --force with the options of the first enrolment, or the "
    "organisation's installer), then systemctl restart vantorix-service";

}  // namespace

bool IsEnrolmentLost(const std::string& s) {
  return s == utils::kStatusRemoved || s == utils::kStatusDeviceSignatureChanged ||
         s == utils::kStatusDeviceUuidDuplicated;
}

std::string EnrolAgainStep(const std::string& s) {
  if (s == utils::kStatusRemoved) return std::string("the directory removed this device: ") + kEnrolAgain;
  if (s == utils::kStatusDeviceSignatureChanged) {
    return std::string("this installation comes from other hardware: ") + kEnrolAgain;
  }
  return std::string("remove the other device that holds this machine's id from the directory, then ") +
         kEnrolAgain;
}

}  // namespace orvexa::ctl
