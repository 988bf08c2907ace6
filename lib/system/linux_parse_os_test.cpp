/*
 * Feeds literal file contents to the system parsers and the shared text helpers, and compares
 * rows, values and exact error messages. Most tests walk a table in which a filled want_error
 * selects the error path and an empty one the value path. Made-up short paths such as /r show that
 * the parser puts the given path in front of its message. Numeric results are turned into text
 * where needed, so that one case type serves several parsers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/system/linux_parse.h"

namespace orvexa::system::parse {
namespace {

using ::testing::HasSubstr;

// A case of a parser with one answer: the wanted value, or a piece of the
// wanted error text.
struct TextCase {
  std::string name;
  std::string text;
  std::string want;      // the value when want_error is empty
  std::string want_error;
};

TEST(ParseOsRelease, ValuesAndErrors) {
  TextCase cases[] = {
      {"bare", "ID=debian\n", "debian", ""},
      {"double quotes with escapes", "ID=\"a \\\"b\\\" c\"\n", "a \"b\" c", ""},
      {"single quotes keep backslashes", "ID='a\\b'\n", "a\\b", ""},
      {"bare escape", "ID=a\\ b\n", "a b", ""},
      {"comments, blanks and spaces around", "# c\n\n  ID=x  \n", "x", ""},
      {"later assignment wins", "ID=a\nID=b", "b", ""},
      {"missing key", "FOO=1\n", "", ""},
      {"unterminated quote", "ID=\"abc\n", "", "/r: line 1: unterminated quote"},
      {"unquoted white space", "X=1\nID=a b\n", "", "/r: line 2: unquoted white space"},
      {"no assignment", "hello\n", "", "/r: line 1 is not an assignment"},
      {"bad key", "I-D=1\n", "", "/r: line 1 is not an assignment"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = ParseOsRelease("/r", c.text);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(values);
      EXPECT_EQ(values.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(values) << values.error().Text();
    // Looking up an absent key with [] adds an empty string, which is what the "missing key" row
    // compares with.
    EXPECT_EQ((*values)["ID"], c.want);
  }
}

TEST(ParseCpuInfo, OneRowPerPackage) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Win32_Processor> want;
  };
  // The wanted rows list name, cores, then logical processors. In the second case processors 0, 2
  // and 3 share package 0 with core ids 0, 1 and 1, hence 2 cores and 3 logical processors.
  // Without any ids, both processors count as one package with two cores.
  Case cases[] = {
      {"counts given", "processor : 0\nmodel name : A\nsiblings : 8\ncpu cores : 4\n",
       {{"A", 4, 8}}},
      {"counts from processors and core ids",
       "processor : 0\nmodel name : X\nphysical id : 0\ncore id : 0\n\n"
       "processor : 1\nmodel name : X\nphysical id : 1\ncore id : 0\n\n"
       "processor : 2\nmodel name : X\nphysical id : 0\ncore id : 1\n\n"
       "processor : 3\nmodel name : X\nphysical id : 0\ncore id : 1\n",
       {{"X", 2, 3}, {"X", 1, 1}}},
      {"no topology lines", "processor : 0\n\nprocessor : 1\n\n\n", {{"", 2, 2}}},
      {"blocks without processor pass", "vendor : v\n\nprocessor : 0\n", {{"", 1, 1}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = ParseCpuInfo("/c", c.text);
    ASSERT_TRUE(rows) << rows.error().Text();
    // The sizes must match before the loop indexes both lists.
    ASSERT_EQ(rows->size(), c.want.size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      EXPECT_EQ((*rows)[i].Name, c.want[i].Name);
      EXPECT_EQ((*rows)[i].NumberOfCores, c.want[i].NumberOfCores);
      EXPECT_EQ((*rows)[i].NumberOfLogicalProcessors, c.want[i].NumberOfLogicalProcessors);
    }
  }
}

TEST(ParseCpuInfo, Errors) {
  // The first two errors arise while the text is split into blocks and name a line. The other two
  // arise when the row is built, where line numbers are no longer known.
  TextCase cases[] = {
      {"line without colon", "processor : 0\ngarbage\n", "", "/c: line 2 has no ':'"},
      {"line without key", " : 0\n", "", "/c: line 1 has no key"},
      {"bad siblings", "processor : 0\nsiblings : x\n", "", "/c: siblings is not a number"},
      {"bad cpu cores", "processor : 0\ncpu cores : -1\n", "", "/c: cpu cores is not a number"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = ParseCpuInfo("/c", c.text);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().Text(), c.want_error);
  }
}

TEST(ParseMemInfo, MemTotalInBytes) {
  // An empty want and want_error together mean that no row is expected. The "too large" number
  // fits 64 bits as kB, but not once multiplied by 1024. "later line" also covers a last line
  // without a newline.
  TextCase cases[] = {
      {"first line", "MemTotal:       16 kB\nMemFree: 1 kB\n", "16384", ""},
      {"later line", "MemFree: 1 kB\n\nMemTotal: 1 kB", "1024", ""},
      {"none", "MemFree: 1 kB\n", "", ""},
      {"no unit", "MemTotal: 16\n", "", "/m: MemTotal is not a size in kB"},
      {"other unit", "MemTotal: 16 MB\n", "", "/m: MemTotal is not a size in kB"},
      {"too large", "MemTotal: 18446744073709551615 kB\n", "", "/m: MemTotal is not a size in kB"},
      {"line without colon", "MemTotal 16 kB\n", "", "/m: line 1 has no ':'"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = ParseMemInfo("/m", c.text);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().Text();
    if (c.want.empty()) {
      EXPECT_TRUE(rows->empty());
    } else {
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ(std::to_string(rows->front().TotalPhysicalMemory), c.want);
    }
  }
}

TEST(ParseBootTime, BtimeLine) {
  // Extra blanks around the number are fine, but trailing letters make it invalid. Zero is refused
  // as a boot time, although it is a number.
  TextCase cases[] = {
      {"found", "cpu 1 2\nbtime 1700000000\nprocesses 5\n", "1700000000", ""},
      {"spaces around", "btime   42  \n", "42", ""},
      {"missing", "cpu 1 2\n", "", "/s: no btime line"},
      {"zero", "btime 0\n", "", "/s: btime is not a time"},
      {"not a number", "btime 12x\n", "", "/s: btime is not a time"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto boot = ParseBootTime("/s", c.text);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(boot);
      EXPECT_EQ(boot.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(boot) << boot.error().Text();
    // The count is in seconds since the epoch, so it must equal the number in the text.
    EXPECT_EQ(std::to_string(boot->time_since_epoch().count()), c.want);
  }
}

TEST(ParseProductUuid, UuidFilesAndMachineId) {
  struct Case {
    std::string name;
    // Chooses the parser for the row: ParseMachineId when true, ParseUuidFile when false.
    bool machine_id;
    std::string text;
    std::string want;
    std::string want_error;
  };
  // The misplaced dash keeps the length at 36, so only the check by position can catch it. The
  // upper case row shows that letters are not folded. The bad machine ID has the right length and
  // fails on its last character, g.
  Case cases[] = {
      {"uuid", false, "4c4c4544-0042-3510-8052-b4c04f384d32\n",
       "4c4c4544-0042-3510-8052-b4c04f384d32", ""},
      {"uuid upper case", false, " 4C4C4544-0042-3510-8052-B4C04F384D32 ",
       "4C4C4544-0042-3510-8052-B4C04F384D32", ""},
      {"uuid misplaced dash", false, "4c4c454-40042-3510-8052-b4c04f384d32", "", "/u: not a UUID"},
      {"uuid too short", false, "4c4c4544-0042-3510-8052", "", "/u: not a UUID"},
      {"machine id", true, "0123456789abcdef0123456789abcdef\n",
       "01234567-89ab-cdef-0123-456789abcdef", ""},
      {"machine id not hex", true, "0123456789abcdef0123456789abcdeg\n", "",
       "/u: not a machine ID"},
      {"machine id empty", true, "\n", "", "/u: not a machine ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto uuid = c.machine_id ? ParseMachineId("/u", c.text) : ParseUuidFile("/u", c.text);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(uuid);
      EXPECT_EQ(uuid.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(uuid) << uuid.error().Text();
    EXPECT_EQ(*uuid, c.want);
  }
}

TEST(ParseText, LinesAndFields) {
  // A newline ends a line and does not start another, so "a\nb\n" has two lines. An empty line in
  // the middle is kept, which the line numbers in messages depend on.
  EXPECT_EQ(SplitLines("a\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(SplitLines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_TRUE(SplitLines("").empty());
  EXPECT_EQ(SplitFields("  a  b c "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(TrimSpace(" \t a b\r\n"), "a b");
  // Only one newline goes; a second one is part of the value.
  EXPECT_EQ(StripNewline("x\n\n"), "x\n");
  EXPECT_EQ(BaseName("/dev/sda2/"), "sda2");
  EXPECT_EQ(BaseName("sda"), "sda");
}

}  // namespace
}  // namespace orvexa::system::parse
