#include "lib/db/activity_db.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "lib/db/testing/db_test_support.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::db {
namespace {

using namespace std::chrono;
using orvexa::testing::TempDir;
using testing::RawExec;
using testing::RawQuery;

// Sets the process's time zone for the life of the object.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The value is copied because the setenv that follows may invalidate the pointer from getenv.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Tells an unset TZ from an empty one, so the destructor knows whether to restore or remove it.
  bool had_ = false;
  std::string old_;
};

system_clock::time_point Utc(int y, unsigned m, unsigned d, int h, int min, int s, long ns = 0) {
  return time_point_cast<system_clock::duration>(
      sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} + nanoseconds{ns});
}

TEST(LogTimeTest, LocalTimeWithFractionAndOffset) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* text;
  };
  // POSIX zone texts count hours west of UTC, so "XST-8" lies eight hours ahead and prints +08:00.
  // In the last case 02:00 minus 5:30 falls on the evening before, which also changes the year.
  const Case cases[] = {
      {"XST-8", Utc(2021, 10, 14, 1, 5, 3, 123000000), "2021-10-14 09:05:03.123+08:00"},
      {"XST-8", Utc(2021, 10, 14, 1, 5, 3), "2021-10-14 09:05:03+08:00"},
      {"UTC0", Utc(2021, 10, 14, 1, 5, 3, 1), "2021-10-14 01:05:03.000000001+00:00"},
      {"YST+5:30", Utc(2021, 1, 1, 2, 0, 0, 500000000), "2020-12-31 20:30:00.5-05:30"},
  };
  for (const Case& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatLogTime(c.t), c.text) << c.tz;
    // Reading back gives the same instant whatever zone is set, because the offset is in the text.
    EXPECT_EQ(*ParseLogTime(c.text), c.t) << c.text;
  }
  EXPECT_EQ(*ParseLogTime("2021-10-14T01:05:03Z"), Utc(2021, 10, 14, 1, 5, 3));
  EXPECT_EQ(*ParseLogTime("2021-10-14 01:05:03"), Utc(2021, 10, 14, 1, 5, 3));
  // The inputs fail at different checks: among them month 13, a dot without digits, and a space
  // where a sign or "Z" must stand.
  for (const char* bad : {"", "2021-10-14", "2021-13-01 00:00:00", "2021-10-14 01:05:03.",
                          "2021-10-14 01:05:03 +08:00", "yesterday"}) {
    EXPECT_FALSE(ParseLogTime(bad)) << bad;
  }
}

TEST(DisplayArgsTest, JsonForm) {
  ActivityCtx a;
  EXPECT_EQ(a.MarshalDisplayArgs(), "[]");
  a.DisplayArgs = {"alice", "say \"hi\""};
  EXPECT_EQ(a.MarshalDisplayArgs(), R"(["alice","say \"hi\""])");
  // Bytes that are not UTF-8 are replaced, the rest of the argument kept.
  a.DisplayArgs = {"al\xffice", "bob"};
  EXPECT_EQ(a.MarshalDisplayArgs(), "[\"al\xef\xbf\xbdice\",\"bob\"]");
  ASSERT_TRUE(a.UnmarshalDisplayArgs(R"(["x","y"])"));
  EXPECT_EQ(a.DisplayArgs, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(a.UnmarshalDisplayArgs("null"));
  EXPECT_TRUE(a.DisplayArgs.empty());
  EXPECT_FALSE(a.UnmarshalDisplayArgs("[1]"));
}

class ActivityDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.InitWithPath(path_)); }
  // Each `n` gets its own event name, and its fraction is a whole number of microseconds, so a
  // clock of that precision keeps it exactly.
  static ActivityCtx Record(int n) {
    return ActivityCtx{.ID = 777,  // ignored: the cache assigns ids
                       .Level = n % 3,
                       .LogTime = Utc(2022, 3, 4, 5, 6, 7, n * 1000),
                       .Actor = "system",
                       .Event = "event_" + std::to_string(n),
                       .DisplayArgs = {std::to_string(n)}};
  }
  // The order of these members matters: path_ is built from dir_, and db_ is destroyed first,
  // closing the database before the folder object goes.
  TempDir dir_;
  std::string path_ = dir_ / "activity.db";
  activityDb db_;
};

TEST_F(ActivityDbTest, ListsTheLowestIdsFirst) {
  std::vector<ActivityCtx> records;
  for (int i = 1; i <= 250; ++i) records.push_back(Record(i));
  ASSERT_TRUE(db_.InsertActivityCache(records));
  auto first = db_.ListActivityCache(100);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 100u);
  for (std::size_t i = 0; i < first->size(); ++i) {
    ActivityCtx want = Record(static_cast<int>(i) + 1);
    // Ids in a new table start at 1 and follow the order of insertion, so index 0 holds id 1; the
    // 777 in the record is not used.
    want.ID = i + 1;
    EXPECT_EQ((*first)[i], want) << i;
  }
  std::vector<std::uint64_t> ids;
  for (const ActivityCtx& a : *first) ids.push_back(a.ID);
  ids.push_back(99999);  // unknown ids are fine
  ASSERT_TRUE(db_.DeleteActivityCache(ids));
  auto rest = db_.ListActivityCache(1000);
  ASSERT_EQ(rest->size(), 150u);
  EXPECT_EQ(rest->front().ID, 101u);
  EXPECT_EQ(rest->back().ID, 250u);
  ASSERT_TRUE(db_.DeleteActivityCache({12345}));
  // Ids are not reused after a delete.
  ASSERT_TRUE(db_.DeleteActivityCache({250}));
  // The highest row left is 249, so without AUTOINCREMENT the new record would get 250 again.
  ASSERT_TRUE(db_.InsertActivityCache({Record(1)}));
  EXPECT_EQ(db_.ListActivityCache(1000)->back().ID, 251u);
}

TEST_F(ActivityDbTest, StoredForm) {
  ScopedTZ tz("XST-8");
  ActivityCtx a = Record(0);
  a.LogTime = Utc(2021, 10, 14, 1, 5, 3, 123000000);
  a.DisplayArgs = {};
  ASSERT_TRUE(db_.InsertActivityCache({a}));
  EXPECT_EQ(RawQuery(path_, "SELECT log_time FROM activity_cache"), "2021-10-14 09:05:03.123+08:00");
  EXPECT_EQ(RawQuery(path_, "SELECT display_args FROM activity_cache"), "[]");
  // The declared type TIMESTAMP gives the column numeric affinity in SQLite, which would convert
  // text that looks like a number. A formatted time does not, so it stays text.
  EXPECT_EQ(RawQuery(path_, "SELECT typeof(log_time) FROM activity_cache"), "text");
}

TEST_F(ActivityDbTest, UndecodableArgumentsLeaveTheListEmpty) {
  // Written with raw SQL because MarshalDisplayArgs produces neither of these argument texts.
  ASSERT_EQ(RawExec(path_, "INSERT INTO activity_cache (level, log_time, actor, event, display_args) "
                           "VALUES (1, '2021-10-14 09:05:03+08:00', 'system', 'e', 'not json'),"
                           "(2, '2021-10-14 09:05:04+08:00', 'system', 'f', 'null')"),
            "");
  auto list = db_.ListActivityCache(10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].DisplayArgs.empty());
  EXPECT_EQ((*list)[0].Event, "e");
  EXPECT_TRUE((*list)[1].DisplayArgs.empty());
  EXPECT_EQ((*list)[1].LogTime, Utc(2021, 10, 14, 1, 5, 4));
}

TEST_F(ActivityDbTest, WritersAndReadersRunTogether) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(db_.InsertActivityCache({Record(t * 100 + i)}));
        EXPECT_TRUE(db_.ListActivityCache(5));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 20 inserts each make 80 rows; fewer would mean a lost write.
  EXPECT_EQ(db_.ListActivityCache(1000)->size(), 80u);
}

TEST(ActivityDbInitTest, FailureCanBeRetried) {
  TempDir dir;
  activityDb db;
  // SQLite creates a missing file but not a missing folder, so the open fails.
  auto r = db.InitWithPath(dir / "missing-folder/activity.db");
  ASSERT_FALSE(r);
  EXPECT_FALSE(db.IsOpen());
  // Even an empty insert fails on a closed store, and the message still names the path of the
  // failed attempt.
  EXPECT_EQ(db.InsertActivityCache({}).error().Text(),
            "DB '" + (dir / "missing-folder/activity.db") + "' hasn't been initialized");
  ASSERT_TRUE(db.InitWithPath(dir / "activity.db"));
  EXPECT_TRUE(db.ListActivityCache(1)->empty());
}

}  // namespace
}  // namespace orvexa::db
