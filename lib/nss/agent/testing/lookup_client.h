// Test support: the module's side of the look-up socket, made with the
// agent's own socket code: one request, the whole answer, decoded.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/ipc/wire/pipe.h"
#include "lib/nss/wire/cache_writer.h"

namespace orvexa::nss::agent::testing {

// Reads `conn` to its end (at most 5 s).
inline Result<std::string> ReadToEnd(ipc::PipeConn& conn) {
  conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::string bytes;
  char buf[4096];
  while (true) {
    auto n = conn.Read(buf, sizeof(buf));
    if (!n) return Fail(n.error());
    if (*n == 0) return bytes;
    bytes.append(buf, *n);
  }
}

// Asks the socket at `address` for `name`.
inline Result<std::optional<wire::CachedUser>> LookUp(const std::string& address, const std::string& name) {
  auto conn = ipc::Dial(address, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!conn) return Fail(conn.error());
  if (auto sent = (*conn)->Write(wire::EncodeLookupRequest(name)); !sent) return Fail(sent.error());
  auto bytes = ReadToEnd(**conn);
  if (!bytes) return Fail(bytes.error());
  return wire::DecodeLookupAnswer(*bytes);
}

}  // namespace orvexa::nss::agent::testing
