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
};

// {"code", "reason"}.
struct ErrorResult {
  int code = 0;
  std::string reason;
  Json ToJson() const { return Json{{"code", code}, {"reason", reason}}; }
};

// Compact JSON of a message, with "<", ">" and "&" escaped.
std::string EncodeJson(const Json& j);

}  // namespace orvexa::ipc
