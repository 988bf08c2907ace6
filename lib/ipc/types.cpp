#include "lib/ipc/types.h"


#include "lib/ipc/json_fields.h"
#include "lib/login_manager/errors.h"
#include "lib/utils/json.h"

namespace orvexa::ipc {

Result<Request> ParseRequest(std::string_view frame) {
  auto record = ParseRecord(frame);
  if (!record) return Fail(record.error());
  Request req;
  if (auto r = ReadField(*record, "action", req.action); !r) return Fail(r.error());
  if (const Json* data = FindField(*record, "data"); data != nullptr) {
    req.data = data->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return req;
}

void ResponseWithError::SetError(const orvexa::Error* err, std::string reason) {
  success = false;
  int code = E_INTERNAL;
  if (err == nullptr) {
    code = E_NONE;
  } else if (Is(*err, login_manager::ErrorUserForbidden)) {
    code = E_NO_PERMISSION;
  } else if (Is(*err, login_manager::ErrorRequestTimeout)) {
    code = E_CONNECTION_ERROR;
  }
  error = ErrorResult{code, std::move(reason)};
}

std::string EncodeJson(const Json& j) { return utils::DumpJson(j); }

}  // namespace orvexa::ipc

