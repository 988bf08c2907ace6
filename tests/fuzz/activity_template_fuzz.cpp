// The activity texts: a template filled from a record's arguments, which
// come from the directory and the machine's accounts and are kept in the
// activity cache as a JSON list. The first byte picks the form of the input:
//   even: a template, then arguments, separated by NUL bytes; the filled
//         text is checked against the rule of the header (every "[n]"
//         replaced by argument n, left to right, nothing else touched);
//   odd:  the cache's argument list (JSON) of a record whose event is picked
//         by the second byte; what reads back writes out the same, and the
//         record formats or fails as its template says.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/activity/activity.h"
#include "lib/base/text.h"
#include "lib/logger/logger.h"
#include "tests/fuzz/testing/fuzz_support.h"

namespace {

namespace activity = orvexa::activity;

using orvexa::fuzz::Check;

// The template filled as the header describes it; nothing when a
// placeholder names no argument (or a number beyond any index).
std::optional<std::string> Filled(std::string_view tmpl, const std::vector<std::string>& args) {
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    std::size_t close = tmpl[i] == '[' ? tmpl.find_first_not_of("0123456789", i + 1) : std::string_view::npos;
    if (close != std::string_view::npos && close > i + 1 && tmpl[close] == ']') {
      std::size_t n = 0;
      for (std::size_t k = i + 1; k < close; ++k) {
        n = n * 10 + static_cast<std::size_t>(tmpl[k] - '0');
        if (n >= args.size()) return std::nullopt;
      }
      out += args[n];
      i = close + 1;
      continue;
    }
    out.push_back(tmpl[i++]);
  }
  return out;
}

void CheckTemplate(std::string_view input) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t nul = input.find('\0', start);
    parts.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const std::string tmpl = parts.front();
  const std::vector<std::string> args(parts.begin() + 1, parts.end());
  auto got = activity::replaceWithArgs(tmpl, args);
  std::optional<std::string> want = Filled(tmpl, args);
  Check(got.has_value() == want.has_value());
  if (got) {
    Check(*got == *want);
  }
}

void CheckRecord(std::uint8_t pick, std::string_view json) {
  const auto& templates = activity::activityTemplateMap();
  activity::ActivityCtx record;
  record.Actor = "system";
  record.Event = "unknown_event";
  std::size_t k = pick % (templates.size() + 1);
  for (auto it = templates.begin(); it != templates.end(); ++it, --k) {
    if (k == 0) {
      record.Event = it->first;
      break;
    }
  }
  if (!record.UnmarshalDisplayArgs(std::string(json))) return;
  bool utf8 = true;
  for (const std::string& a : record.DisplayArgs) utf8 = utf8 && orvexa::IsUtf8(a);
  activity::ActivityCtx again = record;
  Check(again.UnmarshalDisplayArgs(record.MarshalDisplayArgs()).has_value());
  if (utf8) Check(again.DisplayArgs == record.DisplayArgs);

  auto message = activity::ToMessage(record);
  auto tmpl = templates.find(record.Event);
  if (tmpl == templates.end()) {
    Check(!message && orvexa::Is(message.error(), activity::ErrorNoTemplate));
  } else {
    std::optional<std::string> want = Filled(tmpl->second, record.DisplayArgs);
    Check(message.has_value() == want.has_value());
    if (message) Check(message->Event == *want && message->Actor == record.Actor);
    if (!message) Check(orvexa::Is(message.error(), activity::ErrorIndexOutOfRange));
  }
  (void)activity::DescribeRecord(record);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvexa::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    CheckTemplate(rest);
  } else if (!rest.empty()) {
    CheckRecord(data[1], rest.substr(1));
  }
  return 0;
}
