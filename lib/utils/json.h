// Compact JSON text as the agent's peers expect it: no spaces, and "<", ">"
// and "&" written as \u003c, \u003e and \u0026 (also U+2028 and U+2029 as
// \u2028 and \u2029), so the text is safe to embed anywhere.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvexa::utils {

// `Text` is the string type of the result (a wiping one for secrets).
template <typename Text = std::string>
Text EscapeJsonHtml(std::string_view compact) {
  Text out;
  out.reserve(compact.size());
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < compact.size() && compact[i + 1] == '\x80' &&
               (compact[i + 2] == '\xa8' || compact[i + 2] == '\xa9')) {
      out += compact[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Compact dump; invalid UTF-8 is replaced rather than thrown on.
template <typename Json>
std::string DumpJson(const Json& j) {
  return EscapeJsonHtml(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace orvexa::utils
