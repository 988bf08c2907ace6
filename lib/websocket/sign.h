// The signed opening request: its description, the string the device signs,
// the RSA signature and the client information the server reads the caller
// from.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/websocket/url.h"

namespace orvexa::websocket {

struct Request {
  std::string Method;
  URL Url;
  std::string Body;
};

// A request description for `method` on `address`; fails when the address
// does not parse.
Result<Request> NewRequest(std::string_view method, std::string_view address,
                           std::string body = "");

// Method, path, raw query and body, joined by single spaces.
Result<std::string> GetSignString(const Request& request);

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`, with the key given as standard
// base64 of PKCS#1 DER. Deterministic.
Result<std::string> RsaSignWithSha256(std::string_view privateKeyString, std::string_view data);

// The value of "X-Orvexa-Signature": base64 of the signature over the
// request's sign string.
Result<std::string> getSignData(std::string_view privateKeyString, const Request& request);

// The client information sent in "X-Orvexa-User-Info".
struct WebsocketClientInfo {
  static constexpr const char* kTypeName = "WebsocketClientInfo";
  std::string Company;
  std::string Role;
  std::string ID;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("tenant", s.Company);
    v("role", s.Role);
    v("uuid", s.ID);
  }
};

// The value of "X-Orvexa-User-Info": base64 of {"tenant":..,"role":"device","uuid":..}.
Result<std::string> getClientInfoHeader(std::string_view uuid, std::string_view tenant);

}  // namespace orvexa::websocket
