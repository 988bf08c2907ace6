/*
 * Turns frames into requests and responses into JSON text, and maps internal errors to wire codes.
 * ParseRequest goes through the record helpers and keeps the data value as text. On the way out,
 * Encode writes the outer object by hand and serializes data into buffers that wipe themselves, so
 * ToJson and its copy are not needed. SetData and the destructor clear the old texts through
 * WipeTexts.
 */
#include "lib/ipc/types.h"

#include <optional>

#include "lib/ipc/wire/json_fields.h"
#include "lib/login_manager/errors.h"
#include "lib/utils/json.h"

namespace orvexa::ipc {

Result<Request> ParseRequest(std::string_view frame) {
  auto record = ParseRecord(frame);
  if (!record) return Fail(record.error());
  Request req;
  if (auto r = ReadField(*record, "action", req.action); !r) return Fail(r.error());
  if (const Json* data = FindField(*record, "data"); data != nullptr) {
    // The value is serialized again, so the sender's spacing is lost, and a present null gives
    // "null" rather than "". With replace, dump substitutes invalid UTF-8 instead of throwing.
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

namespace {

// Appends the compact JSON of `j` to `out` the way Json::dump does, then
// wipes the serializer, whose buffer on the stack held the last texts.
void AppendCompact(const Json& j, crypto::SecretString& out) {
  using Serializer = nlohmann::detail::serializer<Json>;
  std::optional<Serializer> s;
  s.emplace(nlohmann::detail::output_adapter<char, crypto::SecretString>(out), ' ',
            Json::error_handler_t::replace);
  s->dump(j, false, false, 0);
  s.reset();
  // The reset comes first: wiping a live serializer would overwrite members that its destructor
  // still uses.
  crypto::Wipe(&s, sizeof s);
}

}  // namespace

crypto::SecretString Response::Encode() const {
  crypto::SecretString compact;
  compact.append(success ? R"({"success":true,"data":)" : R"({"success":false,"data":)");
  AppendCompact(data, compact);
  compact.push_back('}');
  return utils::EscapeJsonHtml<crypto::SecretString>(compact);
}

Response Response::SecretText(const std::string& key, std::string_view text) {
  Response r{true, Json::object()};
  Json& value = r.data[key];
  // get_ref throws unless the value already holds a string, so an empty one is put there first.
  value = Json::string_t();
  value.get_ref<Json::string_t&>().assign(text);
  return r;
}

void Response::WipeTexts(Json& j) noexcept {
  if (j.is_string()) {
    crypto::Wipe(j.get_ref<Json::string_t&>());
  } else if (j.is_structured()) {
    for (Json& child : j) WipeTexts(child);
  }
}

}  // namespace orvexa::ipc

