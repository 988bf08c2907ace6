// The records both ends of the sign-in socket share: the JSON value type,
// the error codes and the error object {"code", "reason"}.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvexa::ipc {

using Json = nlohmann::ordered_json;

enum ErrorCode : int {
  E_NONE = 0,
  E_INTERNAL = 1,
  E_INVALID_REQUEST = 2,
  E_AUTH_FAIL = 3,
  E_AUTH_REQUIREDED = 4,
  E_NO_PERMISSION = 5,
  E_CONNECTION_ERROR = 6,
  E_USER_STATUS_UNKNOWN = 7,
  E_USER_DISABLED = 8,
  E_USER_STAGED = 9,
  E_USER_PWD_PENDING = 10,
  E_USER_PWD_EXPIRED = 11,
  // The sign-in needs a one-time code and the user's record has no key.
  E_SECOND_FACTOR_MISSING = 12,
};

// The reason of E_SECOND_FACTOR_MISSING, which the sign-in module shows the
// user as it is.
inline constexpr const char* kSecondFactorMissingReason =
    "This account needs a second factor; set one up in the directory, then sign in again.";
// The reason of every refused "verify_code": a wrong, replayed, older or
// malformed code, or one the failed sign-ins' throttle did not let be checked.
inline constexpr const char* kWrongCodeReason = "wrong code";

// {"code", "reason"}.
struct ErrorResult {
  int code = 0;
  std::string reason;
  Json ToJson() const { return Json{{"code", code}, {"reason", reason}}; }
};

// Compact JSON of a message, with "<", ">" and "&" escaped.
std::string EncodeJson(const Json& j);

}  // namespace orvexa::ipc
