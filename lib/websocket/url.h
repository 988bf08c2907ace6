// Addresses of the server: an absolute "wss://" URL taken apart.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace orvexa::websocket {

// The parts of a parsed address.
struct URL {
  std::string Scheme;
  std::string Host;      // host name or bracketed IPv6 address, with ":port" when given
  std::string Path;      // decoded path
  std::string RawPath;   // path as written
  std::string RawQuery;  // without "?"

  std::string Hostname() const;  // Host without port and brackets
  std::string Port() const;      // the port, or "" when none was given
  std::string RequestURI() const;
};

// Parses an absolute address ("wss://host[:port][/path][?query]").
Result<URL> ParseURL(std::string_view raw);

}  // namespace orvexa::websocket
