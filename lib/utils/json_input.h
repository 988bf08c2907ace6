// Reading JSON that comes from outside the process (the directory server,
// the sign-in socket).
//
// Two rules hold for every such text:
// - Nesting is limited: the parser builds documents (and frees them) by
//   recursion, so a text nested deeper than kMaxJsonDepth arrays and objects
//   is refused before any parser sees it. The check is one flat scan.
// - A parse error names its kind and its byte position only. The parser's
//   own message quotes the input ("last read: ..."), and the input may hold a
//   secret (a sealed key, a verifier), so that message is never used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace orvexa::utils {

// Follows JSON text byte by byte and tells which bytes belong to a string
// (its quotes included), escapes taken into account.
class JsonStringTracker {
 public:
  // Takes the next byte; true when it is part of a string.
  bool InString(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return true;
    }
    in_string_ = c == '"';
    return in_string_;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// The deepest nesting of arrays and objects accepted from outside.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Checks that `text` opens at most `max_depth` arrays and objects inside one
// another; brackets inside strings do not count. Says nothing else about
// the text. Error: "nesting deeper than 128 levels at byte N" (N counts
// from 1 and points at the bracket that went too deep).
[[nodiscard]] Result<void> CheckJsonDepth(std::string_view text,
                                          std::size_t max_depth = kMaxJsonDepth);

// The text of an error the JSON parser raised at byte `position` (counted
// from 1): "syntax error at byte 12", "number out of range at byte 7".
[[nodiscard]] std::string JsonErrorText(const nlohmann::json::exception& e, std::size_t position);
// The same, with the position the error carries (none for some kinds).
[[nodiscard]] std::string JsonErrorText(const nlohmann::json::exception& e);

// Parses outside input into a document: the depth check first, then the
// parser; errors as above.
template <class Json = nlohmann::json>
[[nodiscard]] Result<Json> ParseJson(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  if (Result<void> depth = CheckJsonDepth(text, max_depth); !depth) return Fail(depth.error());
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(JsonErrorText(e));
  }
}

}  // namespace orvexa::utils
