// JSON reading and writing of the server messages.
//
// A message type lists its keys once, in the order they are written:
//
//   struct DeviceStatusMessage {
//     static constexpr const char* kTypeName = "DeviceStatusMessage";
//     std::string Status;
//     template <class S, class V> static void Fields(S& s, V&& v) { v("status", s.Status); }
//   };
//
// Writing (`Marshal`) is compact, writes every key in that order, also when
// its value is empty, and escapes "<", ">" and "&" as \u003c, \u003e and
// \u0026. Reading (`Unmarshal`) is lenient: keys in any order, unknown keys
// ignored, a missing key or a null leaves the field at its zero value, and a
// key that matches no field exactly matches without regard to letter case.
// A value of the wrong JSON type is an error.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace orvexa::protocol {

// Key order matters on the wire, so every document is an ordered one.
using Json = nlohmann::ordered_json;

// A message type: has a type name and lists its fields.
template <class T>
concept Record = requires {
  { T::kTypeName } -> std::convertible_to<const char*>;
};

// Escapes "<", ">" and "&" of compact JSON text (they only occur inside
// strings there) as \u003c, \u003e and \u0026.
std::string EscapeHTML(std::string_view json_text);

// The compact text of a document: no spaces, invalid UTF-8 replaced by
// U+FFFD, "<", ">" and "&" escaped.
std::string Dump(const Json& doc);

// Parses JSON text. Text nested deeper than utils::kMaxJsonDepth is refused
// unparsed; an error names its kind and byte position, never the input
// ("syntax error at byte 12").
Result<Json> Parse(std::string_view text);

// Checks that `raw` is one JSON value, nested no deeper than
// utils::kMaxJsonDepth, and returns it compacted (whitespace
// outside strings removed, "<", ">" and "&" escaped); the value's own text
// is otherwise kept byte for byte.
Result<std::string> CompactRaw(std::string_view raw);

// True when a key read from a document names the field `field`: the same
// bytes, or the same without regard to letter case.
bool KeyMatches(std::string_view key, std::string_view field);

namespace detail {

// --- writing ---

inline void Put(Json& j, const std::string& v) { j = v; }
inline void Put(Json& j, bool v) { j = v; }
inline void Put(Json& j, std::int32_t v) { j = v; }
inline void Put(Json& j, std::int64_t v) { j = v; }
inline void Put(Json& j, const Json& v) { j = v; }

template <class T>
void Put(Json& j, const std::vector<T>& v);

template <Record T>
void Put(Json& j, const T& r) {
  j = Json::object();
  T::Fields(r, [&j](const char* key, const auto& field) { Put(j[key], field); });
}

template <class T>
void Put(Json& j, const std::vector<T>& v) {
  j = Json::array();
  for (const T& e : v) {
    Json item;
    Put(item, e);
    j.push_back(std::move(item));
  }
}

// --- reading ---

// The state of one read: where in the document it is, and the first error.
class ReadState {
 public:
  explicit ReadState(std::string type_name) : type_(std::move(type_name)) {}

  void Enter(std::string_view key) { path_.emplace_back(key); }
  void Leave() { path_.pop_back(); }

  // Notes a value of the wrong kind; only the first error is kept.
  void TypeError(const Json& value, std::string_view want);

  const std::optional<Error>& Err() const { return err_; }

 private:
  std::string type_;
  std::vector<std::string> path_;
  std::optional<Error> err_;
};

void Get(const Json& j, std::string& out, ReadState& st);
void Get(const Json& j, bool& out, ReadState& st);
void Get(const Json& j, std::int32_t& out, ReadState& st);
void Get(const Json& j, std::int64_t& out, ReadState& st);
void Get(const Json& j, Json& out, ReadState& st);

template <class T>
void Get(const Json& j, std::vector<T>& out, ReadState& st);

template <Record T>
void Get(const Json& j, T& out, ReadState& st) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    st.TypeError(j, T::kTypeName);
    return;
  }
  T::Fields(out, [&](const char* key, auto& field) {
    // Every key that names the field is applied in document order, so the
    // last one wins; a null leaves the value as it is.
    for (const auto& [k, v] : j.items()) {
      if (!KeyMatches(k, key)) continue;
      st.Enter(key);
      Get(v, field, st);
      st.Leave();
    }
  });
}

template <class T>
void Get(const Json& j, std::vector<T>& out, ReadState& st) {
  if (j.is_null()) return;
  if (!j.is_array()) {
    st.TypeError(j, "list");
    return;
  }
  out.clear();
  out.reserve(j.size());
  for (const Json& e : j) {
    T item{};
    Get(e, item, st);
    out.push_back(std::move(item));
  }
}

template <class T>
struct TypeName {
  static std::string Name() {
    if constexpr (Record<T>) {
      return T::kTypeName;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else {
      return "value";
    }
  }
};
template <class T>
struct TypeName<std::vector<T>> {
  static std::string Name() { return "[]" + TypeName<T>::Name(); }
};

}  // namespace detail

// The document of a value.
template <class T>
Json ToJson(const T& value) {
  Json j;
  detail::Put(j, value);
  return j;
}

// Reads a value from a parsed document.
template <class T>
Result<T> FromJson(const Json& doc) {
  T out{};
  detail::ReadState st(detail::TypeName<T>::Name());
  detail::Get(doc, out, st);
  if (st.Err()) return Fail(*st.Err());
  return out;
}

// The compact JSON text of a value.
template <class T>
Result<std::string> Marshal(const T& value) {
  try {
    return Dump(ToJson(value));
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

// Reads a value from JSON text.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  Result<Json> doc = Parse(text);
  if (!doc) return Fail(doc.error());
  return FromJson<T>(*doc);
}

}  // namespace orvexa::protocol
