#include "lib/ipc/types.h"

#include <mutex>
#include <optional>

#include "lib/login_manager/errors.h"
#include "lib/utils/json.h"

namespace orvexa::ipc {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const Json* FindKey(const Json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace

Result<Request> ParseRequest(std::string_view frame) {
  Json j;
  try {
    j = Json::parse(frame);
  } catch (const Json::exception& e) {
    return Fail(Error(e.what()));
  }
  Request req;
  if (j.is_null()) return req;
  if (!j.is_object()) return Fail(Errorf("cannot unmarshal {} into a request", j.type_name()));
  if (const Json* action = FindKey(j, "action"); action != nullptr && !action->is_null()) {
    if (!action->is_string()) {
      return Fail(Errorf("cannot unmarshal {} into the field action of type string", action->type_name()));
    }
    req.action = action->get<std::string>();
  }
  if (const Json* data = FindKey(j, "data"); data != nullptr) {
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

