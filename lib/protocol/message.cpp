// The envelope keeps its "data" as the exact text it had on the wire. The
// parser reports events, not positions, so it reads through an iterator that
// records how far into the text it has got; the members of the top-level
// object are cut out of the text at the events that begin and end them.
// The parser itself does not recurse; the depth limit of outside input is
// checked first all the same, as every handler parses "data" again.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protocol/messages.h"
#include "lib/utils/json_input.h"

namespace orvexa::protocol {

namespace {

// A char iterator that publishes the offset it has reached.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* base, const char* p, std::size_t* reached)
      : base_(base), p_(p), reached_(reached) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (reached_ != nullptr) *reached_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.p_ == b.p_;
  }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) {
    return a.p_ != b.p_;
  }

 private:
  const char* base_ = nullptr;
  const char* p_ = nullptr;
  std::size_t* reached_ = nullptr;
};

// One member of the top-level object.
struct Member {
  std::string key;
  Json::value_t kind = Json::value_t::null;
  std::string string_value;  // for a string
  std::string number_text;   // for a number, as written
  std::size_t begin = 0;     // value text [begin, end)
  std::size_t end = 0;
};

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Collects the members of a top-level object with the text of each value.
class EnvelopeSax : public nlohmann::json_sax<Json> {
 public:
  EnvelopeSax(std::string_view text, const std::size_t* reached)
      : text_(text), reached_(reached) {}

  bool null() override { return Scalar(Json::value_t::null); }
  bool boolean(bool) override { return Scalar(Json::value_t::boolean); }
  bool number_integer(number_integer_t) override { return Number(); }
  bool number_unsigned(number_unsigned_t) override { return Number(); }
  bool number_float(number_float_t, const string_t&) override { return Number(); }
  bool string(string_t& val) override {
    if (depth_ == 0) {
      top_ = Json::value_t::string;
    } else if (depth_ == 1 && InObject()) {
      current_.string_value = val;
      Finish(Json::value_t::string, *reached_);
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override { return Open(Json::value_t::object); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::value_t::array); }
  bool end_array() override { return Close(); }

  bool key(string_t& val) override {
    if (depth_ == 1) {
      current_ = Member{};
      current_.key = val;
      // The parser has just read the key's closing quote: skip to the value.
      std::size_t p = *reached_;
      while (p < text_.size() && (IsSpace(text_[p]) || text_[p] == ':')) ++p;
      current_.begin = p;
    }
    return true;
  }

  // The error names its kind and position only: the last token the parser
  // read, which its message quotes, may be part of a secret.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = utils::JsonErrorText(ex, position);
    return false;
  }

  Json::value_t top() const { return top_; }
  const std::vector<Member>& members() const { return members_; }
  const std::string& error() const { return error_; }

 private:
  bool InObject() const { return top_ == Json::value_t::object; }

  bool Scalar(Json::value_t kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1 && InObject()) {
      Finish(kind, *reached_);
    }
    return true;
  }

  bool Number() {
    if (depth_ == 0) {
      top_ = Json::value_t::number_integer;
      return true;
    }
    if (depth_ == 1 && InObject()) {
      // The parser reads one character past a number before it knows the
      // number has ended.
      std::size_t end = *reached_;
      while (end > current_.begin && !IsNumberChar(text_[end - 1])) --end;
      current_.number_text = std::string(text_.substr(current_.begin, end - current_.begin));
      Finish(Json::value_t::number_integer, end);
    }
    return true;
  }

  bool Open(Json::value_t kind) {
    if (depth_ == 0) top_ = kind;
    if (depth_ == 1 && InObject()) current_.kind = kind;
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    if (depth_ == 1 && InObject()) Finish(current_.kind, *reached_);
    return true;
  }

  void Finish(Json::value_t kind, std::size_t end) {
    current_.kind = kind;
    current_.end = end;
    members_.push_back(current_);
  }

  std::string_view text_;
  const std::size_t* reached_;
  int depth_ = 0;
  Json::value_t top_ = Json::value_t::discarded;
  Member current_;
  std::vector<Member> members_;
  std::string error_;
};

std::string KindName(const Member& m) {
  switch (m.kind) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
      return "number " + m.number_text;
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

std::string TopKindName(Json::value_t kind) {
  switch (kind) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
      return "number";
    case Json::value_t::array:
      return "array";
    default:
      return "value";
  }
}

}  // namespace

template <>
Result<std::string> Marshal<Message>(const Message& m) {
  std::string data = "null";
  if (!m.Data.empty()) {
    Result<std::string> compact = CompactRaw(m.Data);
    if (!compact) return Fail(compact.error());
    data = std::move(*compact);
  }
  std::string out = "{\"channel\":";
  out += Dump(Json(m.Channel));
  out += ",\"data\":";
  out += data;
  out += '}';
  return out;
}

template <>
Result<Message> Unmarshal<Message>(std::string_view text) {
  if (Result<void> depth = utils::CheckJsonDepth(text); !depth) return Fail(depth.error());
  std::size_t reached = 0;
  EnvelopeSax sax(text, &reached);
  CountingIterator first(text.data(), text.data(), &reached);
  CountingIterator last(text.data(), text.data() + text.size(), nullptr);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &sax);
  } catch (const Json::exception& e) {
    return Fail(utils::JsonErrorText(e));
  }
  if (!ok) return Fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());

  Message out;
  if (sax.top() == Json::value_t::null) return out;
  if (sax.top() != Json::value_t::object) {
    return Failf("json: cannot unmarshal {} into value of type Message", TopKindName(sax.top()));
  }
  std::optional<Error> err;
  for (const Member& m : sax.members()) {
    if (KeyMatches(m.key, "channel")) {
      if (m.kind == Json::value_t::string) {
        out.Channel = m.string_value;
      } else if (m.kind != Json::value_t::null && !err) {
        err = Errorf("json: cannot unmarshal {} into field Message.channel of type string",
                     KindName(m));
      }
    } else if (KeyMatches(m.key, "data")) {
      out.Data = std::string(text.substr(m.begin, m.end - m.begin));
    }
  }
  if (err) return Fail(*err);
  return out;
}

}  // namespace orvexa::protocol
