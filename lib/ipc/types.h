// Requests and responses of the sign-in socket, as the agent serves it (the
// error codes and the error object are in lib/ipc/wire/records.h).
#pragma once

#include <string>
#include <string_view>

#include "lib/crypto/wipe.h"
#include "lib/ipc/wire/records.h"
#include "lib/base/error.h"

namespace orvexa::ipc {

// {"action", "data"}; `data` is the raw JSON text of the value ("" when the
// key is absent).
struct Request {
  std::string action;
  std::string data;
};

// Parses one frame as a request. Keys match exactly, else without regard to
// letter case; a value of the wrong type is an error.
Result<Request> ParseRequest(std::string_view frame);

// {"success", "data"}.
//
// A response may carry a secret ("get_random_key"): every text in `data` is
// wiped when the response is released, and Encode gives the encoded answer
// as a SecretString, so no copy of it stays behind in ordinary memory.
// Move it rather than copy it.
struct Response {
  bool success = false;
  Json data = nullptr;

  Response() = default;
  Response(bool ok, Json value) : success(ok), data(std::move(value)) {}
  Response(const Response&) = default;
  Response(Response&&) noexcept = default;
  Response& operator=(const Response&) = default;
  Response& operator=(Response&&) noexcept = default;
  ~Response() { WipeTexts(data); }

  void SetData(bool ok, Json value) {
    success = ok;
    WipeTexts(data);
    data = std::move(value);
  }
  Json ToJson() const { return Json{{"success", success}, {"data", data}}; }
  // The compact JSON of {"success", "data"}, as EncodeJson(ToJson()) gives
  // it, built without a copy of `data` and wiped when released.
  crypto::SecretString Encode() const;
  static Response Error(int code, std::string reason) {
    return Response{false, ErrorResult{code, std::move(reason)}.ToJson()};
  }
  // {"success": true, "data": {key: text}} with `text` copied straight into
  // its one place in the response (a secret's text, say).
  static Response SecretText(const std::string& key, std::string_view text);

  // Overwrites every text (keys not included) in `j` and its children.
  static void WipeTexts(Json& j) noexcept;
};

// The base of every handshake answer: {"success", "error": {"code",
// "reason"}}; each step adds its own keys after these two.
struct ResponseWithError {
  bool success = false;
  ErrorResult error;

  // "success" false with the reason, and the code: E_NONE without an error,
  // E_NO_PERMISSION for the login manager's "user forbidden",
  // E_CONNECTION_ERROR for its "login request timeout", else E_INTERNAL.
  void SetError(const orvexa::Error* err, std::string reason);
  void SetErrorCode(int code, std::string reason) {
    success = false;
    error = ErrorResult{code, std::move(reason)};
  }
  Json ToJson() const { return Json{{"success", success}, {"error", error.ToJson()}}; }
};

}  // namespace orvexa::ipc
