/*
 * Holds the line reader and the level parser to fixed tables, then sends values through the writer
 * and back through the reader. The table test compares the fields in line order and the level
 * number. The round-trip test builds its line with FormatEntry, so quoting, escaping and parsing
 * are checked as a pair, and a change to the form on one side alone fails there.
 */
#include "lib/logger/log_line.h"

#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/logger/logger.h"

namespace orvexa::logger {
namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// One row of the table. When `parses` is false the test stops before `fields` and `level`, so
// their values in such a row are not compared.
struct ParseCase {
  std::string name;
  std::string line;
  bool parses;
  FieldList fields;
  int level;
};

class ParseLogLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLogLineTest, GivesTheFields) {
  const ParseCase& c = GetParam();
  std::optional<LogEntry> entry = ParseLogLine(c.line);
  ASSERT_EQ(entry.has_value(), c.parses);
  if (!entry) return;
  EXPECT_EQ(entry->fields, c.fields);
  EXPECT_EQ(entry->level, c.level);
}

// The name of a row becomes part of the test's name, so it must be unique and keep to letters,
// digits and underscores. The agent_entry line ends in "\r", as a line cut at "\n" from a CRLF
// file does.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseLogLineTest,
    ::testing::Values(
        ParseCase{"agent_entry",
                  "time=2026-12-16T00:31:06+00:00 level=info msg=\"====== Start service: 1.0.0-00133 ======\" "
                  "func=run file=program.cpp:198\r",
                  true,
                  {{"time", "2026-12-16T00:31:06+00:00"},
                   {"level", "info"},
                   {"msg", "====== Start service: 1.0.0-00133 ======"},
                   {"func", "run"},
                   {"file", "program.cpp:198"}},
                  4},
        ParseCase{"bare_message_and_extra_field",
                  "time=t level=warning msg=Fail func=dial file=connection.cpp:483 error=\"x y\"", true,
                  {{"time", "t"}, {"level", "warning"}, {"msg", "Fail"}, {"func", "dial"},
                   {"file", "connection.cpp:483"}, {"error", "x y"}},
                  3},
        ParseCase{"escapes", R"(level=error msg="a \"q\" \\ \n\t\x01 end")", true,
                  {{"level", "error"}, {"msg", "a \"q\" \\ \n\t\x01 end"}}, 2},
        ParseCase{"no_message", "time=t level=debug func=f file=a.cpp:1", true,
                  {{"time", "t"}, {"level", "debug"}, {"func", "f"}, {"file", "a.cpp:1"}}, 5},
        ParseCase{"unknown_level", "level=loud msg=x", true, {{"level", "loud"}, {"msg", "x"}}, -1},
        ParseCase{"no_level", "msg=x", true, {{"msg", "x"}}, -1},
        ParseCase{"empty", "", false, {}, -1},
        ParseCase{"banner", "Init at 2026-12-16 00:31:06.123 +0000 UTC", false, {}, -1},
        ParseCase{"unclosed_quote", "level=info msg=\"open", false, {}, -1},
        ParseCase{"text_after_quote", "level=info msg=\"a\"b", false, {}, -1},
        ParseCase{"cut_hex_escape", R"(level=info msg="\x4")", false, {}, -1},
        ParseCase{"key_without_value", "level=info msg", false, {}, -1}),
    [](const auto& p) { return p.param.name; });

struct LevelCase {
  std::string text;
  std::optional<int> level;
};

TEST(ParseLevelName, NamesAndNumbers) {
  // An empty optional stands for text that names no level; 7 and -1 lie just outside the range
  // 0-6.
  for (const LevelCase& c : std::vector<LevelCase>{{"panic", 0}, {"FATAL", 1}, {"error", 2},
                                                   {"warning", 3}, {"warn", 3}, {"Info", 4},
                                                   {"debug", 5}, {"trace", 6}, {"0", 0}, {"6", 6},
                                                   {"7", std::nullopt}, {"-1", std::nullopt},
                                                   {"", std::nullopt}, {"verbose", std::nullopt}}) {
    EXPECT_EQ(ParseLevelName(c.text), c.level) << c.text;
  }
}

// Whatever a field holds, the reader gives back what the writer was given:
// the entry's own fields and extra ones with every byte that needs quoting.
TEST(LogLineRoundTrip, TheReaderGivesBackWhatTheWriterWrote) {
  // Bytes 0x01 to 0x1f and 0x7f, 32 in all; the zero byte is not among them.
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls.push_back('\x7f');
  // The last value starts with a backslash followed by x41. Unless the writer escapes that
  // backslash, the reader would take the four characters for a hex escape and give "A".
  const std::vector<std::string> values = {
      "", "bare-1.2/x@y^z+", "a b", "\"quoted\"", "back\\slash\\", "key=value", "   ",
      controls, "Zo\xc3\xab \xe5\x90\x8d", "\xff\xfe not UTF-8", "line\r\n", "\\x41 stays as written"};
  for (const std::string& value : values) {
    SCOPED_TRACE(::testing::PrintToString(value));
    // The value travels twice: an empty message gets no field at all, while an empty extra field
    // is still written and must parse.
    const std::string line =
        FormatEntry(Level::Warning, value, std::source_location::current(), {{"extra", value}});
    std::optional<LogEntry> entry = ParseLogLine(line);
    ASSERT_TRUE(entry.has_value()) << line;
    EXPECT_EQ(entry->level, 3);
    EXPECT_EQ(entry->Field("level"), "warning");
    EXPECT_EQ(entry->Field("msg"), value);  // an empty message is left out, so "" either way
    EXPECT_EQ(entry->Field("extra"), value);
    // The body of a TEST is a method named TestBody, and source_location::current() was called
    // inside it.
    EXPECT_EQ(entry->Field("func"), "TestBody");
  }
}

TEST(LogLineRoundTrip, EveryLevelNameReadsBackAsItsNumber) {
  for (int level = 0; level <= 6; ++level) {
    // An optional equals a plain int when it holds that number, so a name that does not parse
    // fails here too.
    EXPECT_EQ(ParseLevelName(LevelName(static_cast<Level>(level))), level);
  }
}

}  // namespace
}  // namespace orvexa::logger
