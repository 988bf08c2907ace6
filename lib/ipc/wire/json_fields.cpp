/*
 * Parses JSON records and copies single fields into typed variables. ParseRecord ensures an
 * object, and the readers look their key up through FindField and check the JSON type before they
 * convert. On an error the output variable keeps its old value, so defaults set by the caller
 * survive. Type errors name the field and the kinds involved, not the value that was found.
 */
#include "lib/ipc/wire/json_fields.h"

#include <cctype>
#include <limits>

#include "lib/base/text.h"
#include "lib/utils/base64.h"
#include "lib/utils/json_input.h"

namespace orvexa::ipc {

namespace {

Error TypeError(const Json& value, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", value.type_name(), key, want);
}

}  // namespace

Result<Json> ParseRecord(std::string_view text) {
  Result<Json> j = utils::ParseJson<Json>(text);
  if (!j) return Fail(j.error());
  if (j->is_null()) return Json::object();
  if (!j->is_object()) return Failf("json: cannot unmarshal {} into a record", j->type_name());
  return j;
}

const Json* FindField(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  if (auto it = record.find(key); it != record.end()) return &*it;
  // The exact match above wins over any other spelling. Without one, the first key in iteration
  // order that matches apart from letter case is taken, even if several do.
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

Result<void> ReadField(const Json& record, std::string_view key, std::string& out) {
  const Json* v = FindField(record, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  out = v->get<std::string>();
  return Ok();
}

Result<void> ReadField(const Json& record, std::string_view key, bool& out) {
  const Json* v = FindField(record, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(*v, key, "bool"));
  out = v->get<bool>();
  return Ok();
}

Result<void> ReadField(const Json& record, std::string_view key, std::int64_t& out) {
  const Json* v = FindField(record, key);
  if (v == nullptr || v->is_null()) return Ok();
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too. This test must therefore come first: 9223372036854775808 would otherwise pass and turn
  // negative in the conversion.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(TypeError(*v, key, "int64"));
    }
    out = static_cast<std::int64_t>(u);
    return Ok();
  }
  // What remains must be a negative or otherwise signed integer; a number written as 1.0 is a
  // float and is refused.
  if (!v->is_number_integer()) return Fail(TypeError(*v, key, "int64"));
  out = v->get<std::int64_t>();
  return Ok();
}

Result<void> ReadField(const Json& record, std::string_view key, std::uint64_t& out) {
  const Json* v = FindField(record, key);
  if (v == nullptr || v->is_null()) return Ok();
  // A parsed -1 is stored as signed and is refused here instead of wrapping to a huge value.
  if (!v->is_number_unsigned()) return Fail(TypeError(*v, key, "uint64"));
  out = v->get<std::uint64_t>();
  return Ok();
}

Result<void> ReadField(const Json& record, std::string_view key, int& out) {
  // Starting from the current value means that a missing or null key writes the same number back.
  std::int64_t wide = out;
  if (auto r = ReadField(record, key, wide); !r) return r;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    // The lookup cannot give null here: the starting value fits an int, so a number out of range,
    // such as 2147483648, came from a key that is present.
    return Fail(TypeError(*FindField(record, key), key, "int"));
  }
  out = static_cast<int>(wide);
  return Ok();
}

Result<void> ReadField(const Json& record, std::string_view key, std::vector<std::string>& out) {
  const Json* v = FindField(record, key);
  if (v == nullptr) return Ok();
  // Unlike in the other readers, null empties the list, while a missing key leaves it alone.
  if (v->is_null()) {
    out.clear();
    return Ok();
  }
  if (!v->is_array()) return Fail(TypeError(*v, key, "[]string"));
  // The items are gathered aside, so that a wrong one in the middle, as in ["a", 1], does not
  // leave out half filled.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& item : *v) {
    if (!item.is_string()) return Fail(TypeError(item, key, "string"));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

Result<void> ReadBase64Field(const Json& record, std::string_view key, std::string& out) {
  const Json* v = FindField(record, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(*v, key, "[]uint8"));
  // The text is decoded from the record without a copy, and out is replaced only when decoding
  // succeeds.
  auto bytes = utils::Base64Decode(v->get_ref<const std::string&>());
  if (!bytes) return Fail(bytes.error());
  out = std::move(*bytes);
  return Ok();
}

}  // namespace orvexa::ipc
