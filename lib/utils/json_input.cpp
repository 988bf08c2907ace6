/*
 * Scans JSON text for excessive nesting without building anything, and turns parser exceptions
 * into short texts. ParseJson runs the scan first, then passes what the parser throws through
 * JsonErrorText.
 */
#include "lib/utils/json_input.h"

#include <fmt/format.h>

namespace orvexa::utils {

namespace {

// The parser's identifier of a number too large for any number type.
constexpr int kNumberOverflow = 406;

std::string ErrorKind(const nlohmann::json::exception& e) {
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr) return "syntax error";
  if (e.id == kNumberOverflow) return "number out of range";
  return "invalid JSON";
}

}  // namespace

Result<void> CheckJsonDepth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  JsonStringTracker strings;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The tracker's state depends on seeing each byte once and in order, so this comes before any
    // bracket is counted.
    if (strings.InString(c)) continue;
    switch (c) {
      case '[':
      case '{':
        // Counted before it is compared: with a limit of 2, "[[[" fails at byte 3.
        if (++depth > max_depth) {
          return Failf("nesting deeper than {} levels at byte {}", max_depth, i + 1);
        }
        break;
      case ']':
      case '}':
        // Unbalanced closers are the parser's to report.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Ok();
}

std::string JsonErrorText(const nlohmann::json::exception& e, std::size_t position) {
  // 0 stands for no known position, as with a number overflow, which is not a parse_error.
  if (position == 0) return ErrorKind(e);
  return fmt::format("{} at byte {}", ErrorKind(e), position);
}

std::string JsonErrorText(const nlohmann::json::exception& e) {
  if (const auto* p = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    return JsonErrorText(e, p->byte);
  }
  return JsonErrorText(e, 0);
}

}  // namespace orvexa::utils
