// What the device status words (the item device_status) mean for the
// operator: which of them wait for the agent's restart, which end the
// enrolment, and what to do about them. Shared by `orvexactl status` and
// `orvexactl doctor`.
#pragma once

#include <string>

namespace orvexa::ctl {

// The directory takes this enrolment no more: "removed",
// "device_signature_changed", "device_uuid_duplicated". The agent stays off
// the directory until the machine is enrolled again.
bool IsEnrolmentLost(const std::string& device_status);

// What to do for a lost enrolment (IsEnrolmentLost).
std::string EnrolAgainStep(const std::string& device_status);

}  // namespace orvexa::ctl
