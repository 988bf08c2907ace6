#include "lib/user/linux/text/new_account_ids.h"

#include <set>

#include <gtest/gtest.h>

namespace orvexa::user::linux_accounts {
namespace {

TEST(ParseIdRange, ReadsBoundsAndRefusesWhatCannotBeARange) {
  auto def = ParseIdRange(kDefaultUidRange);
  ASSERT_TRUE(def) << def.error().Text();
  EXPECT_EQ(def->first, 200000u);
  EXPECT_EQ(def->last, 2000199999u);
  EXPECT_EQ(def->Size(), 2000000000u);
  for (const char* bad : {"", "200000", "-5", "5-", "x-9", "999-2000", "3000-2000", "1000-4294967294",
                          "1000-99999999999", " 1000-2000", "1000-2000\n"}) {
    EXPECT_FALSE(ParseIdRange(bad)) << "'" << bad << "'";
  }
}

struct Machine {
  std::set<std::uint32_t> uids, gids;
  TakenIds Taken() const {
    return TakenIds{[this](std::uint32_t u) { return uids.count(u) != 0; },
                    [this](std::uint32_t g) { return gids.count(g) != 0; }};
  }
};

TEST(ChooseNewAccountIds, TakesTheDirectorysIdsOnlyWhereTheMachineCanUseThem) {
  const UidRange regular{1000, 60000};
  const IdRange range{200000, 200009};  // ten numbers
  Machine m{{1000, 1001, 200003}, {1000, 1001, 27, 5000}};
  const auto home = static_cast<std::uint32_t>(range.first + IdHash("u1") % range.Size());
  struct Case {
    const char* why;
    std::int64_t uid, gid;
    NewAccountIds want;
  } cases[] = {
      {"both usable", 7000, 7001, {7000, 7001}},
      {"no gid: the uid's number", 7000, 0, {7000, 7000}},
      {"a gid another group holds", 7000, 5000, {7000, 7000}},
      {"a system gid", 7000, 27, {7000, 7000}},
      {"uid 0", 0, 0, {home, home}},
      {"a system uid", 33, 33, {home, home}},
      {"nobody", 65534, 65534, {home, home}},
      {"another account's uid", 1001, 7001, {home, home}},
      {"negative", -5, -5, {home, home}},
      {"(uid_t)-1", 4294967295, 4294967295, {home, home}},
      {"above UID_MAX, outside the range", 165536, 165536, {home, home}},
      {"within the range", 200005, 200006, {200005, 200006}},
  };
  for (const Case& c : cases) {
    auto ids = ChooseNewAccountIds("u1", c.uid, c.gid, regular, range, m.Taken());
    ASSERT_TRUE(ids) << c.why;
    EXPECT_EQ(*ids, c.want) << c.why;
  }
}

TEST(ChooseNewAccountIds, ARangeNumberSkipsTakenUidsAndGidsAndWraps) {
  const UidRange regular{1000, 60000};
  const IdRange range{200000, 200003};
  const auto home = static_cast<std::uint32_t>(range.first + IdHash("u2") % range.Size());
  Machine m;
  m.uids.insert(home);
  const std::uint32_t next = home == range.last ? range.first : home + 1;
  m.gids.insert(next);
  const std::uint32_t after = next == range.last ? range.first : next + 1;
  auto ids = ChooseNewAccountIds("u2", 0, 0, regular, range, m.Taken());
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(*ids, (NewAccountIds{after, after}));

  for (std::uint32_t id = range.first; id <= range.last; ++id) m.uids.insert(id);
  auto full = ChooseNewAccountIds("u2", 0, 0, regular, range, m.Taken());
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrNoFreeId));
}

TEST(ParseSubordinateIds, ReadsTheRunsAndSkipsWhatIsNoRun) {
  auto spans = ParseSubordinateIds("alice:165536:65536\n# comment\nbob:x:5\nbad\ncarol:231072:0\ndave:300000:10");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_TRUE(spans[0].Holds(165536));
  EXPECT_TRUE(spans[0].Holds(231071));
  EXPECT_FALSE(spans[0].Holds(231072));
  EXPECT_FALSE(spans[0].Holds(165535));
  EXPECT_EQ(spans[1].first, 300000u);
  EXPECT_EQ(spans[1].count, 10u);
}

}  // namespace
}  // namespace orvexa::user::linux_accounts
