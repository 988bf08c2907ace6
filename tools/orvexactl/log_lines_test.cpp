#include "tools/orvexactl/log_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/utils/testing/temp_dir.h"

namespace orvexa::ctl {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

struct FilterCase {
  std::string name;
  LogFilter filter;
  std::string line;
  bool shown;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, ShowsOrHides) {
  EXPECT_EQ(Matches(GetParam().filter, GetParam().line), GetParam().shown);
}

// In each of these samples `func` and the file's stem differ, so a component row shows which field
// matched.
const std::string kInfo = "time=t level=info msg=started func=run file=program.cpp:198";
const std::string kError = "time=t level=error msg=\"Fail to dial\" func=dial file=connection.cpp:483";
const std::string kComponentField = "time=t level=info msg=x func=f file=a.cpp:1 component=lib_db";

// With a limit of 3, info (4) is hidden and error (2) is shown; a limit of 4 shows info, so the
// limit is inclusive. Even a limit of 6 hides a line whose level is not known. In "both_must_hold"
// the file matches but 4 exceeds 2, so one match is not enough.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterTest,
    ::testing::Values(FilterCase{"no_filter_entry", {}, kInfo, true},
                      FilterCase{"no_filter_other_text", {}, "Init at 2026", true},
                      FilterCase{"level_hides_info", {3, std::nullopt}, kInfo, false},
                      FilterCase{"level_shows_error", {3, std::nullopt}, kError, true},
                      FilterCase{"level_equal_shown", {4, std::nullopt}, kInfo, true},
                      FilterCase{"level_hides_other_text", {6, std::nullopt}, "Init at 2026", false},
                      FilterCase{"level_hides_unknown_level", {6, std::nullopt}, "level=loud msg=x", false},
                      FilterCase{"component_file_stem", {std::nullopt, "program"}, kInfo, true},
                      FilterCase{"component_file_name", {std::nullopt, "program.cpp"}, kInfo, true},
                      FilterCase{"component_func", {std::nullopt, "dial"}, kError, true},
                      FilterCase{"component_other", {std::nullopt, "connection"}, kInfo, false},
                      FilterCase{"component_field", {std::nullopt, "lib_db"}, kComponentField, true},
                      FilterCase{"component_not_partial", {std::nullopt, "prog"}, kInfo, false},
                      FilterCase{"both_must_hold", {2, "program"}, kInfo, false},
                      FilterCase{"both_hold", {2, "connection"}, kError, true}),
    [](const auto& p) { return p.param.name; });

// The fatal line must win over the earlier error and the later info, and come back without its
// "\r\n".
TEST(LastErrorLine, TheLastEntryAtErrorOrWorse) {
  std::string log = kError + "\r\n" + kInfo + "\r\n" +
                    "time=t2 level=fatal msg=gone func=f file=b.cpp:2\r\n" + kInfo + "\r\n";
  EXPECT_EQ(LastErrorLine(log), "time=t2 level=fatal msg=gone func=f file=b.cpp:2");
  EXPECT_EQ(LastErrorLine(kInfo + "\r\n"), "");
  EXPECT_EQ(LastErrorLine(""), "");
}

TEST(LastRunProblemsHolding, WarningsAndWorseSinceTheLastStart) {
  const std::string banner = "time=t level=info msg=\"====== Start service: 1.0.0-00133 ======\" func=run";
  const std::string old_failure = "time=t0 level=error msg=\"x when locking memory (y)\" func=f";
  const std::string warning = "time=t1 level=warning msg=\"z when locking memory (y)\" func=f";
  const std::string error = "time=t2 level=error msg=\"w when locking memory (y)\" func=f";
  const std::string log = old_failure + "\n" + banner + "\r\n" + warning + "\n" + kError + "\n" +
                          "time=t level=info msg=\"locking memory works\"\n" + "locking memory, no entry\n" +
                          error;
  EXPECT_THAT(LastRunProblemsHolding(log, "locking memory"), ElementsAre(warning, error));
  // No start in the text: all of it is the last run.
  EXPECT_THAT(LastRunProblemsHolding(old_failure + "\n", "locking memory"), ElementsAre(old_failure));
  EXPECT_THAT(LastRunProblemsHolding(log + "\n" + banner + "\n", "locking memory"), ElementsAre());
  EXPECT_THAT(LastRunProblemsHolding("", "locking memory"), ElementsAre());
}

// The temporary stream is closed at the end of the statement, so the text is in the file on
// return. A missing file is created, which the rotation test relies on.
void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// The empty options leave `follow` off, so ReadLog returns at the end of the file. The lines are
// copied because the views point into its buffer.
std::vector<std::string> ReadAllLines(const std::string& path, const LogFilter& filter) {
  std::vector<std::string> lines;
  auto r = ReadLog(path, filter, {}, Context::Background(),
                   [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(r) << r.error().Text();
  return lines;
}

TEST(ReadLog, FiltersTheFileAndKeepsAnUnfinishedLastLine) {
  testing::TempDir dir;
  std::string path = dir / "service.log";
  Append(path, kInfo + "\r\n" + kError + "\r\n" + "level=error msg=cut");
  EXPECT_THAT(ReadAllLines(path, {}), ElementsAre(kInfo, kError, "level=error msg=cut"));
  EXPECT_THAT(ReadAllLines(path, {2, std::nullopt}), ElementsAre(kError, "level=error msg=cut"));
}

TEST(ReadLog, AMissingFileIsAnError) {
  testing::TempDir dir;
  auto r = ReadLog(dir / "service.log", {}, {}, Context::Background(), [](std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
}

// Follows a log while it is appended to, rotated (renamed away and made
// anew, as the agent's writer does) and truncated.
TEST(ReadLog, FollowsAcrossRotationAndTruncation) {
  testing::TempDir dir;
  std::string path = dir / "service.log";
  Append(path, "level=info msg=one\r\n");
  // Guards `seen`, which the follower thread fills while this thread counts.
  std::mutex mu;
  std::vector<std::string> seen;
  auto count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  Context stop = Context::Background().WithCancel();
  std::thread follower([&] {
    auto r = ReadLog(path, {}, {true, 5ms}, stop, [&](std::string_view l) {
      std::lock_guard lock(mu);
      seen.emplace_back(l);
    });
    EXPECT_TRUE(r);
  });
  auto wait_for = [&](std::size_t n) {
    // Gives up after 2000 waits of 2 ms, about 4 seconds, so a lost line fails the test instead of
    // hanging it.
    for (int i = 0; i < 2000 && count() < n; ++i) std::this_thread::sleep_for(2ms);
    return count() >= n;
  };
  ASSERT_TRUE(wait_for(1));
  Append(path, "level=info msg=two\r\n");
  ASSERT_TRUE(wait_for(2));
  Append(path, "level=info msg=three\r\n");  // the last lines of the old file
  // The test does not wait before renaming, so the follower may still have to read the third line
  // through its open descriptor.
  ASSERT_EQ(std::rename(path.c_str(), (path + "_1").c_str()), 0);
  Append(path, "level=info msg=four\r\n");
  ASSERT_TRUE(wait_for(4));
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  // This text is 18 bytes and the follower stands at byte 21, so the file is seen as truncated
  // even when the poll comes after the append. Keep it shorter than the line it replaces.
  Append(path, "level=info msg=5\r\n");
  ASSERT_TRUE(wait_for(5));
  // Must come before the join, as the follower otherwise goes on polling.
  stop.Cancel();
  follower.join();
  EXPECT_THAT(seen, ElementsAre("level=info msg=one", "level=info msg=two", "level=info msg=three",
                                "level=info msg=four", "level=info msg=5"));
}

}  // namespace
}  // namespace orvexa::ctl
