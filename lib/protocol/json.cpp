#include "lib/protocol/json.h"

#include <fmt/format.h>

#include "lib/utils/json_input.h"

namespace orvexa::protocol {

namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The folded form of the character at `i`, which it steps past: ASCII
// letters lower-cased, and the two non-ASCII letters whose simple case
// folding reaches ASCII (KELVIN SIGN to "k", LATIN SMALL LETTER LONG S to
// "s"), so "Key" and "\u212aey" both match "key".
char NextFolded(std::string_view s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
      static_cast<unsigned char>(s[i + 2]) == 0xAA) {
    i += 3;
    return 'k';
  }
  if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
    i += 2;
    return 's';
  }
  ++i;
  return FoldAscii(static_cast<char>(c));
}

// Whether the two texts fold to the same text (read as they are compared:
// without making the folded texts).
bool SameFolded(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string KindText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

}  // namespace

std::string EscapeHTML(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (char c : json_text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Dump(const Json& doc) {
  // Indent -1 gives a single line and false keeps non-ASCII text as UTF-8; the default error
  // handler would throw on invalid UTF-8.
  return EscapeHTML(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<Json> Parse(std::string_view text) { return utils::ParseJson<Json>(text); }

Result<std::string> CompactRaw(std::string_view raw) {
  if (Result<void> depth = utils::CheckJsonDepth(raw); !depth) return Fail(depth.error());
  // accept only answers yes or no, so refused text is parsed again to obtain an error with a
  // position.
  if (!Json::accept(raw.begin(), raw.end())) {
    Result<Json> parsed = Parse(raw);
    if (!parsed) return Fail(parsed.error());
    return Fail(std::string("invalid JSON value"));
  }
  std::string out;
  out.reserve(raw.size());
  utils::JsonStringTracker strings;
  for (char c : raw) {
    // The tracker must see each character, dropped ones included, to follow the quotes: {"a b": 1}
    // becomes {"a b":1}.
    const bool in_string = strings.InString(c);
    if (!in_string && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
    out.push_back(c);
  }
  return EscapeHTML(out);
}

bool KeyMatches(std::string_view key, std::string_view field) {
  if (key == field) return true;
  return SameFolded(key, field);
}

namespace detail {

void ReadState::TypeError(const Json& value, std::string_view want) {
  if (err_) return;
  if (path_.empty()) {
    err_ = Errorf("json: cannot unmarshal {} into value of type {}", KindText(value), want);
    return;
  }
  // The path holds keys but no list index: a bad uid in a UserInfos gives "UserInfos.users.uid".
  std::string where = type_;
  for (const std::string& p : path_) {
    where += '.';
    where += p;
  }
  err_ = Errorf("json: cannot unmarshal {} into field {} of type {}", KindText(value), where,
                want);
}

void Get(const Json& j, std::string& out, ReadState& st) {
  if (j.is_null()) return;
  if (!j.is_string()) {
    st.TypeError(j, "string");
    return;
  }
  out = j.get_ref<const std::string&>();
}

void Get(const Json& j, bool& out, ReadState& st) {
  if (j.is_null()) return;
  if (!j.is_boolean()) {
    st.TypeError(j, "bool");
    return;
  }
  out = j.get<bool>();
}

namespace {

template <class Int>
void GetInt(const Json& j, Int& out, ReadState& st, std::string_view name) {
  if (j.is_null()) return;
  // is_number_integer is also true for unsigned numbers, hence the second test. The parser stores
  // 5 as unsigned and -5 as signed.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    auto v = j.get<std::int64_t>();
    if (v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max()) {
      out = static_cast<Int>(v);
      return;
    }
  } else if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(v);
      return;
    }
  }
  // Reached by numbers out of range, such as 2147483648 for an int32, and by floats, even 1.0.
  st.TypeError(j, name);
}

}  // namespace

void Get(const Json& j, std::int32_t& out, ReadState& st) { GetInt(j, out, st, "int32"); }
void Get(const Json& j, std::int64_t& out, ReadState& st) { GetInt(j, out, st, "int64"); }
// A null is copied here, while the other overloads leave their target as it was.
void Get(const Json& j, Json& out, ReadState& st) { out = j; }

}  // namespace detail

}  // namespace orvexa::protocol
