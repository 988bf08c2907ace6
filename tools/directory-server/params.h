// The parameters of a control command: readers that take a default for a
// missing (or null) key and throw CommandError for a value of another type,
// which Execute answers as the command's error.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvexa::directory {

struct CommandError {
  std::string text;
};

inline bool Has(const nlohmann::json& c, const char* key) {
  return c.contains(key) && !c.at(key).is_null();
}

inline std::string Str(const nlohmann::json& c, const char* key, const std::string& def = "") {
  if (!Has(c, key)) return def;
  const nlohmann::json& v = c.at(key);
  if (!v.is_string()) throw CommandError{fmt::format("\"{}\" must be a text", key)};
  return v.get<std::string>();
}

inline std::string NeedStr(const nlohmann::json& c, const char* key) {
  std::string v = Str(c, key);
  if (v.empty()) throw CommandError{fmt::format("\"{}\" is missing", key)};
  return v;
}

inline std::int64_t Int(const nlohmann::json& c, const char* key, std::int64_t def) {
  if (!Has(c, key)) return def;
  const nlohmann::json& v = c.at(key);
  if (!v.is_number_integer()) throw CommandError{fmt::format("\"{}\" must be an integer", key)};
  return v.get<std::int64_t>();
}

inline bool Bool(const nlohmann::json& c, const char* key, bool def) {
  if (!Has(c, key)) return def;
  const nlohmann::json& v = c.at(key);
  if (!v.is_boolean()) throw CommandError{fmt::format("\"{}\" must be true or false", key)};
  return v.get<bool>();
}

}  // namespace orvexa::directory
