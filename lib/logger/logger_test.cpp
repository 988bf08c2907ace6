#include "lib/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/utils/testing/temp_dir.h"

namespace orvexa::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Binary mode keeps "\r\n" visible to the tests. A file that cannot be opened gives "", the same
// as an empty one.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the content is in the file when
// this returns.
void WriteRaw(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The name ends at the first "(" outside angle brackets, so a lambda reports the function around
// it. For Get, the trailing template arguments are cut back to their matching "<" before the last
// "::" is looked for; otherwise the "::" inside std::map would be found.
TEST(LogLine, FunctionNameAfterTheLastSeparator) {
  struct Case {
    const char* pretty;
    const char* want;
  } cases[] = {
      {"void orvexa::service::program::run()", "run"},
      {"int main(int, char**)", "main"},
      {"orvexa::Result<void> orvexa::utils::SetDeviceStatus(const std::string&)", "SetDeviceStatus"},
      {"orvexa::service::startWebsocketThreads()::<lambda()>", "startWebsocketThreads"},
      {"void orvexa::x::Foo<T>::Bar(T) [with T = int]", "Bar"},
      {"std::map<int, int> orvexa::x::Get<std::map<int, int> >()", "Get"},
  };
  for (const Case& c : cases) EXPECT_EQ(FunctionBaseName(c.pretty), c.want) << c.pretty;
}

TEST(LogLine, FieldsInOrderWithBareOrQuotedValues) {
  std::source_location here = std::source_location::current();
  // The extra fields are given out of order and come out as alpha, mid, zeta, because Fields is a
  // std::map. The time and file values are quoted for their colons.
  std::string line = FormatEntry(Level::Warning, "bare_value", here,
                                 {{"zeta", "a b"}, {"alpha", "x\"y\\z\n"}, {"mid", "ok-1.2/x@y^z+"}});
  // time="2021-10-14T09:05:03+08:00" level=warning msg=... func=... file="...:N" alpha=... mid=... zeta=...
  std::regex shape(
      R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d" level=warning msg=bare_value )re"
      R"re(func=TestBody file="logger_test\.cpp:\d+" alpha="x\\"y\\\\z\\n" mid=ok-1\.2/x@y\^z\+ zeta="a b"\n$)re");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;

  std::string no_msg = FormatEntry(Level::Info, "", here, {});
  EXPECT_THAT(no_msg, Not(HasSubstr("msg=")));
  EXPECT_THAT(no_msg, HasSubstr(" level=info func=TestBody "));
  EXPECT_THAT(FormatEntry(Level::Error, "Service start with status 'init'", here, {}),
              HasSubstr("level=error msg=\"Service start with status 'init'\" "));
}

TEST(LogLine, LevelWords) {
  const char* want[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(LevelName(static_cast<Level>(i)), want[i]);
}

TEST(CrLf, EveryLineEndBecomesAPairAndNeverSplits) {
  ToCRLF t;
  char buf[8];
  // Six bytes become eight and fill the buffer exactly, which must not count as running out of
  // room.
  auto p = t.Transform(buf, sizeof(buf), "ab\ncd\n");
  EXPECT_EQ(std::string(buf, p.written), "ab\r\ncd\r\n");
  EXPECT_EQ(p.read, 6u);
  EXPECT_FALSE(p.short_dst);

  // Room for one byte only and "\n" next: stop short instead of splitting.
  p = t.Transform(buf, 3, "ab\nc");
  EXPECT_EQ(std::string(buf, p.written), "ab");
  // The "\n" is not consumed, so a next call that starts at this offset would write the whole
  // pair.
  EXPECT_EQ(p.read, 2u);
  EXPECT_TRUE(p.short_dst);
}

TEST(ComponentLevels, ParsingRules) {
  testing::TempDir dir;
  std::string path = dir / "component.debug";
  // The last line has no "\n" and must still be read. A line counts when it has exactly one "="
  // and a decimal number after it.
  WriteRaw(path,
           "lib_db=5\nlib_db=3\nlib_ipc=5=6\nlib_user=debug\nlib_crypto=6\r\nlib_system=2\n"
           " lib_handler=5\nlib_service=\n=5\nlib_websocket=+6");
  auto levels = ReadComponentLevels(path);
  EXPECT_EQ(levels.at("lib_db"), 3) << "later lines override earlier ones";
  EXPECT_FALSE(levels.contains("lib_ipc")) << "three parts do not count";
  EXPECT_FALSE(levels.contains("lib_user")) << "a word is not a number";
  EXPECT_FALSE(levels.contains("lib_crypto")) << "\\r stays in the number";
  EXPECT_EQ(levels.at("lib_system"), 2);
  EXPECT_EQ(levels.at(" lib_handler"), 5) << "names are taken as written";
  EXPECT_FALSE(levels.contains("lib_service"));
  // From the line "=5": an empty name is kept like any other.
  EXPECT_EQ(levels.at(""), 5);
  EXPECT_EQ(levels.at("lib_websocket"), 6);
  EXPECT_TRUE(ReadComponentLevels(dir / "missing").empty());
  EXPECT_TRUE(ReadComponentLevels(dir.Path()).empty()) << "a folder is unreadable";
}

TEST(Redirect, LoggersWriteCrLfLinesAtTheirLevels) {
  testing::TempDir dir;
  CLogger& db = New("lib_db_redirect");
  CLogger& quiet = New("lib_quiet_redirect");
  CLogger& other = New("lib_other_redirect");
  WriteRaw(dir / "component.debug", "lib_db_redirect=5\nlib_quiet_redirect=2\n");
  // This walks every logger of the process but gives the path just to those without one, so
  // loggers left by other tests keep theirs. Levels are set anew for all of them.
  ResetLogPathAndLogLevel(dir / "service.log", dir / "component.debug");
  EXPECT_EQ(db.GetLevel(), 5);
  EXPECT_EQ(quiet.GetLevel(), 2);
  // Not named in the levels file, so it gets kDefaultLevel.
  EXPECT_EQ(other.GetLevel(), 4);
  EXPECT_EQ(other.Path(), dir / "service.log");

  db.Debug("debug from db");
  quiet.Warning("dropped warning");
  quiet.Error("kept error");
  other.Debug("dropped debug");
  other.Info("multi\nline");
  std::string content = ReadAll(dir / "service.log");
  EXPECT_THAT(content, HasSubstr("msg=\"debug from db\""));
  EXPECT_THAT(content, HasSubstr("msg=\"kept error\""));
  EXPECT_THAT(content, Not(HasSubstr("dropped")));
  // The message's line end is escaped before the converter sees it, so it stays two characters, a
  // backslash and an n, and the three entries kept make three line ends.
  EXPECT_THAT(content, HasSubstr("msg=\"multi\\nline\""));
  // Every line ends with "\r\n" and there is no bare "\n".
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\r'), 3);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(Redirect, LongEntriesArriveWhole) {
  testing::TempDir dir;
  CLogger& l = New("lib_long_entry");
  ResetLogPathAndLogLevel(dir / "service.log", dir / "none");
  std::string big(10000, 'x');
  // Puts in 100 line ends, at 0, 100 and so on up to 9900. Escaping makes the message 10100
  // characters long, so the converter needs three rounds of its 4096-byte buffer and the pieces
  // must join without a gap.
  for (std::size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
  l.Info("{}", big);
  std::string content = ReadAll(dir / "service.log");
  EXPECT_THAT(content, HasSubstr("\r\n"));
  EXPECT_EQ(content.find("\n\n"), std::string::npos);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << "quoted value escapes \\n";
}

class RotationTest : public ::testing::Test {
 protected:
  std::string Log() { return dir_ / "service.log"; }
  testing::TempDir dir_;
};

TEST_F(RotationTest, RotatesOnlyAboveTheLimitAndKeepsSixteenCopies) {
  // The file stands exactly at the limit and all sixteen copies exist, so the first rotation has
  // to drop one.
  WriteRaw(Log(), std::string(kSingleLogSize, 'a'));
  for (int i = 1; i <= 16; ++i) WriteRaw(Log() + "_" + std::to_string(i), "copy" + std::to_string(i));
  RotateLogWriter w(Log());

  // Exactly 1048576 bytes: not rotated; the entry goes on the end.
  ASSERT_TRUE(w.Write("one\r\n"));
  EXPECT_EQ(fs::file_size(Log()), static_cast<std::uintmax_t>(kSingleLogSize + 5));
  EXPECT_EQ(ReadAll(Log() + "_1"), "copy1");

  // Now above the limit: the next entry rotates first.
  ASSERT_TRUE(w.Write("two\r\n"));
  EXPECT_EQ(ReadAll(Log()), "two\r\n");
  EXPECT_EQ(fs::file_size(Log() + "_1"), static_cast<std::uintmax_t>(kSingleLogSize + 5));
  EXPECT_EQ(ReadAll(Log() + "_2"), "copy1");
  EXPECT_EQ(ReadAll(Log() + "_16"), "copy15") << "the old _16 is dropped";
  EXPECT_FALSE(fs::exists(Log() + "_17"));
}

// An entry several converter buffers long, logged while the file stands at
// the limit or just above it, lands whole in one file: the rotation is
// decided once for the entry, never between its pieces.
TEST_F(RotationTest, LongEntryAroundTheLimitLandsWholeInOneFile) {
  struct Case {
    const char* name;
    std::int64_t size_before;  // of service.log when the entry is logged
    bool rotated;
  };
  // The comparison is strict and looks at the size before the entry: 1048575 and 1048576 bytes
  // stay, 1048577 rotates, although the entry takes all three files past the limit.
  const Case cases[] = {
      {"at the limit", kSingleLogSize, false},
      {"one byte below", kSingleLogSize - 1, false},
      {"one byte above", kSingleLogSize + 1, true},
  };
  CLogger& l = New("lib_rotation_entry");
  const std::string marker = "entry-start ";
  // 12 + 12288 + 10 = 12310 characters, which with the other fields takes four rounds of the
  // converter's buffer.
  const std::string payload = marker + std::string(3 * 4096, 'y') + " entry-end";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Log());
    fs::remove(Log() + "_1");
    const std::string before(static_cast<std::size_t>(c.size_before), 'a');
    WriteRaw(Log(), before);
    // A writer keeps its file open, so reusing the one from the previous case would append to the
    // file removed above instead of the new one.
    auto writer = std::make_shared<RotateLogWriter>(Log());
    l.SetWriter(writer);
    l.Info("{}", payload);
    // The logger outlives the test; without this it would keep the writer and its open file.
    l.SetWriter(nullptr);

    std::string current = ReadAll(Log());
    std::string copy = fs::exists(Log() + "_1") ? ReadAll(Log() + "_1") : "";
    // After a rotation the current file holds nothing but the entry; otherwise the entry follows
    // the old content.
    std::string entry = current.substr(c.rotated ? 0 : before.size());
    EXPECT_THAT(entry, ::testing::StartsWith("time="));
    EXPECT_THAT(entry, HasSubstr(payload));
    EXPECT_THAT(entry, ::testing::EndsWith("\r\n"));
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 1) << "one whole entry";
    if (c.rotated) {
      EXPECT_EQ(copy, before) << "the old file rotated whole, with nothing of the entry";
    } else {
      EXPECT_EQ(current.substr(0, before.size()), before);
      EXPECT_FALSE(fs::exists(Log() + "_1")) << "no piece of the entry rotated away";
    }
  }
}

TEST_F(RotationTest, SharedWriterPerPath) {
  // One writer per path is what puts the loggers of a file behind one lock; two writers could each
  // decide to rotate it.
  EXPECT_EQ(WriterFor(Log()).get(), WriterFor(Log()).get());
  EXPECT_NE(WriterFor(Log()).get(), WriterFor(Log() + "x").get());
}

// Runs `body` in a child whose standard error is a file of the test, and
// returns that file's content.
template <typename F>
std::string InChildWithStderrFile(const testing::TempDir& dir, F body) {
  // The redirection of descriptor 2 stays in the child, so the test program keeps its own standard
  // error. Changes to loggers made in `body` stay there too. An expectation that fails in the
  // child would not reach the parent; what comes back is the exit status and the file.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit, which runs no destructors or exit handlers and does not
    // flush output buffered before the fork a second time.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return ReadAll(dir / "stderr.txt");
}

TEST(StdErr, InitStdErrFileTakesOverDescriptorTwo) {
  testing::TempDir dir;
  std::string content = InChildWithStderrFile(dir, [&] {
    // Exit status 2 makes the status check in the parent fail.
    if (!InitStdErrFile(dir / "stderr.txt")) ::_exit(2);
    ::write(STDERR_FILENO, "crash text\n", 11);
    WriteStderrFile("noted");
  });
  EXPECT_TRUE(content.starts_with("\n\nInit at ")) << content;
  // The banner ends in "\n\r\n". Text written straight to descriptor 2 keeps its bare "\n", while
  // WriteStderrFile adds "\r\n"; both land in the same file in order.
  EXPECT_THAT(content, HasSubstr("\n\r\ncrash text\nnoted\r\n"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "stderr.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Called in the parent, which is harmless to its standard error because the open fails before
  // descriptor 2 is replaced.
  EXPECT_FALSE(InitStdErrFile(dir / "missing/stderr.txt"));
}

TEST(StdErr, UnwritableLogLosesTheEntryAndNotesIt) {
  testing::TempDir dir;
  std::string content = InChildWithStderrFile(dir, [&] {
    if (!InitStdErrFile(dir / "stderr.txt")) ::_exit(2);
    CLogger& l = New("lib_unwritable");
    // Opening a file creates no folders, so the writer's open fails. It notes the path through
    // WriteStderrFile and returns before the entry is queued, so the entry is not held back
    // either.
    ResetLogPathAndLogLevel(dir / "no-folder/service.log", dir / "none");
    l.Info("lost entry");  // must not fail or throw
  });
  EXPECT_THAT(content, HasSubstr("Failed to open log at '" + (dir / "no-folder/service.log") + "'\r\n"));
  EXPECT_THAT(content, Not(HasSubstr("lost entry")));
}

// Error entries logged by other tests arm the same process-wide report state, so it is cleared
// before and after each test here.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetReportState();
    SetReportClock(&clock_);
  }
  void TearDown() override {
    // The clock belongs to the fixture, so the report manager must let go of it before the fixture
    // is destroyed.
    SetReportClock(nullptr);
    ResetReportState();
  }
  FakeClock clock_{1'700'000'000};
};

TEST_F(ReportTest, TenSecondsAfterTheFirstError) {
  EXPECT_FALSE(NeedReport());
  NotifyErrorFired();  // 12:00:00
  clock_.Advance(std::chrono::seconds(5));
  NotifyErrorFired();  // later errors do not move the time
  clock_.Advance(std::chrono::seconds(4));
  // Nine seconds after the first error. Had the second call moved the time, the check at ten
  // seconds would see just five and fail.
  EXPECT_FALSE(NeedReport()) << "12:00:09";
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(NeedReport()) << "12:00:10";
}

TEST_F(ReportTest, AtMostOnceADay) {
  std::int64_t t = clock_.UnixSeconds();
  NotifyErrorFired();
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(NeedReport());
  // Sending is recorded as of `t`, ten seconds before the present time of the clock, so the day is
  // counted from `t`.
  SetLastErrorSent(t);
  EXPECT_FALSE(NeedReport()) << "the report cleared the error";
  clock_.SetUnixSeconds(t + 100);
  NotifyErrorFired();
  // The new error is far older than ten seconds by now, so the day since the last report is all
  // that holds this one back. The limit is inclusive: 86399 seconds are too few, 86400 are enough.
  clock_.SetUnixSeconds(t + 86399);
  EXPECT_FALSE(NeedReport());
  clock_.SetUnixSeconds(t + 86400);
  EXPECT_TRUE(NeedReport());
}

TEST_F(ReportTest, ErrorEntriesArmTheReport) {
  // Without a writer the entries go to standard output; the report is armed before the destination
  // is chosen, so no file is needed.
  CLogger& l = New("lib_report_hook");
  l.Warning("not an error");
  // Long enough for a report had the warning armed one.
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_FALSE(NeedReport());
  l.Error("an error");
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(NeedReport());
}

// What a thread that sends the report sleeps for: the first error since the
// last report wakes it, and TimeToReport tells how long until the report.
TEST_F(ReportTest, TheFirstErrorTellsItsListenersWhenTheReportIsDue) {
  int armed = 0;
  Listeners::Subscription sub = OnReportArmed([&] { ++armed; });
  std::int64_t t = clock_.UnixSeconds();
  EXPECT_EQ(TimeToReport(), std::nullopt);
  NotifyErrorFired();
  EXPECT_EQ(armed, 1);
  EXPECT_EQ(TimeToReport(), std::chrono::seconds(10));
  clock_.Advance(std::chrono::seconds(4));
  NotifyErrorFired();
  EXPECT_EQ(armed, 1) << "a later error changes nothing";
  EXPECT_EQ(TimeToReport(), std::chrono::seconds(6));
  clock_.Advance(std::chrono::seconds(7));
  EXPECT_EQ(TimeToReport(), std::chrono::seconds(0));
  SetLastErrorSent(t);
  EXPECT_EQ(TimeToReport(), std::nullopt);

  // The next error is due a day after the last report.
  clock_.SetUnixSeconds(t + 100);
  NotifyErrorFired();
  EXPECT_EQ(armed, 2);
  EXPECT_EQ(TimeToReport(), std::chrono::seconds(86300));
  sub.Reset();
  SetLastErrorSent(t);
  NotifyErrorFired();
  EXPECT_EQ(armed, 2);
}

TEST(CollectLogs, TailsOfTheCurrentFiles) {
  testing::TempDir dir;
  std::string service;
  for (int i = 1; i <= 60; ++i) service += "  line " + std::to_string(i) + "\r\n";
  service += "x >>> [deviceLog] {\"secret\":1}\r\n";
  WriteRaw(dir / "service.log", service);
  WriteRaw(dir / "service.log_1", "rotated\r\n");
  WriteRaw(dir / "stderr.txt", "\n\nInit at now\n\r\n");
  fs::create_directory(dir / "subfolder");

  auto logs = CollectLogs(dir.Path());
  ASSERT_TRUE(logs);
  // The underscore keeps service.log_1 out, and the subfolder gives no entry.
  ASSERT_EQ(logs->size(), 2u);
  const auto& lines = logs->at("service.log");
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines.front(), "line 13");
  EXPECT_EQ(lines[47], "line 60");
  EXPECT_EQ(lines[48], "[deviceLog] (content)");
  EXPECT_EQ(lines[49], "");
  // Short files keep their empty pieces: two before the banner, one from the lone "\r" and one
  // after the last "\n".
  EXPECT_THAT(logs->at("stderr.txt"), ElementsAre("", "", "Init at now", "", ""));
  EXPECT_FALSE(CollectLogs(dir / "missing"));
}

}  // namespace
}  // namespace orvexa::logger
