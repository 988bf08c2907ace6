#include "lib/activity/activity.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/activity/uploader.h"
#include "lib/utils/config.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/utils/version.h"

namespace orvexa::activity {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

ActivityCtx Record(std::string event, std::vector<std::string> args, int level = 0) {
  ActivityCtx r;
  r.ID = 7;
  r.Level = level;
  // The time has a millisecond part (123), so a conversion that cut it to whole seconds would show
  // in the Timestamp check.
  r.LogTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1634173503123));
  r.Actor = "system";
  r.Event = std::move(event);
  r.DisplayArgs = std::move(args);
  return r;
}

TEST(ReplaceWithArgs, FillsPlaceholders) {
  struct Case {
    std::string tmpl;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"[0] has been renamed to [1] on [2].", {"bob", "robert", "PC1"},
       "bob has been renamed to robert on PC1."},
      // Arguments are taken verbatim, never expanded again.
      {"[0] and [1]", {"[1]", "x"}, "[1] and x"},
      // Unused arguments are ignored; an argument may be used twice.
      {"[1]-[1]", {"a", "b", "c"}, "b-b"},
      // Only "[" digits "]" is a placeholder; scanning is left to right.
      {"[[0]] [] [a] [0", {"v"}, "[v] [] [a] [0"},
      {"[00]", {"zero"}, "zero"},
      {"no placeholder", {}, "no placeholder"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = replaceWithArgs(c.tmpl, c.args);
    // Asserts rather than expects, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.tmpl << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

TEST(ReplaceWithArgs, Failures) {
  // Two arguments allow the indexes 0 and 1, so 2 is the first one out of range.
  EXPECT_TRUE(Is(replaceWithArgs("[2]", {"a", "b"}), ErrorIndexOutOfRange));
  EXPECT_TRUE(Is(replaceWithArgs("[0]", {}), ErrorIndexOutOfRange));
  // The number does not fit a 64-bit size_t, so parsing fails before any index check. That error
  // has no name to compare with, hence the plain check for failure.
  EXPECT_FALSE(replaceWithArgs("[99999999999999999999999]", {"a"}).has_value());
}

TEST(ToMessage, FormatsRecords) {
  Result<protocol::ActivityMessage> m =
      ToMessage(Record("user_renamed", {"bob", "robert", "PC1"}));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Event, "bob has been renamed to robert on PC1.");
  EXPECT_EQ(m->Level, "info");
  EXPECT_EQ(m->Actor, "system");
  EXPECT_EQ(m->Timestamp, 1634173503123);

  EXPECT_EQ(ToMessage(Record("user_signed_out", {"a", "b"}, 1))->Level, "warning");
  EXPECT_EQ(ToMessage(Record("user_signed_out", {"a", "b"}, 2))->Level, "error");
  // An unknown level gives an empty text but does not make the conversion fail.
  EXPECT_EQ(ToMessage(Record("user_signed_out", {"a", "b"}, 7))->Level, "");

  // The template also names [2], which two arguments do not supply: a short record yields an
  // error, not a text with a gap.
  EXPECT_TRUE(Is(ToMessage(Record("user_renamed", {"bob", "robert"})), ErrorIndexOutOfRange));
  EXPECT_TRUE(Is(ToMessage(Record("no_such_event", {"x"})), ErrorNoTemplate));
}

TEST(ToMessage, EveryEventHasItsText) {
  // Each value carries its own index, so the expected texts show which position went where. Four
  // are enough for the longest template, the privilege change with [0] to [3]; the others leave
  // the rest unused.
  const std::vector<std::string> args = {"A0", "A1", "A2", "A3"};
  struct Case {
    const char* event;
    const char* want;
  };
  const Case cases[] = {
      {"user_enabled", "A0 has been taken over by Orvexa successfully."},
      {"user_disabled", "A0 has been disabled on A1 successfully."},
      {"user_privilege_changed",
       "A0's privilege has been changed from A1 to A2 on A3 successfully."},
      {"user_signed_out", "A0 has been forced to sign out on A1."},
      {"agent_approved", "A0 has been taken over by Orvexa successfully."},
      {"agent_upgraded", "Agent on A0 has been upgraded to A1 successfully."},
      {"agent_uninstalled",
       "A0 has been changed to Agent Removed status as the agent is detected to be uninstalled on "
       "the device."},
      {"user_login_succeeded", "A0 has signed in to A1 successfully."},
      {"user_login_failed", "A0 has failed to sign in to A1."},
      {"user_created", "A0 has been created on A1 as a A2 successfully."},
      {"user_password_updated", "A0's password has been changed on A1."},
  };
  for (const Case& c : cases) {
    Result<protocol::ActivityMessage> m = ToMessage(Record(c.event, args));
    ASSERT_TRUE(m.has_value()) << c.event;
    EXPECT_EQ(m->Event, c.want);
  }
  // The table has eleven events and user_renamed is covered by the test above. A new template
  // breaks this count until someone updates the test.
  EXPECT_EQ(activityTemplateMap().size(), 12u);
}

TEST(ToReadablePrivilege, Labels) {
  EXPECT_EQ(ToReadablePrivilege("Administrator"), "administrator");
  EXPECT_EQ(ToReadablePrivilege("ADMINISTRATOR"), "administrator");
  EXPECT_EQ(ToReadablePrivilege("user"), "normal user");
  // Only the word "administrator" counts, so other names for high rights get the ordinary label.
  EXPECT_EQ(ToReadablePrivilege("sudo"), "normal user");
  EXPECT_EQ(ToReadablePrivilege(""), "normal user");
}

TEST(DescribeRecord, NamesEveryField) {
  // Looks for fragments instead of the whole line, which leaves the time format free to change.
  // The quote inside the second argument must come out escaped.
  std::string text = DescribeRecord(Record("user_renamed", {"bob", "ro\"bert"}));
  EXPECT_THAT(text, HasSubstr("ID:7"));
  EXPECT_THAT(text, HasSubstr("Event:\"user_renamed\""));
  EXPECT_THAT(text, HasSubstr("DisplayArgs:[]string{\"bob\", \"ro\\\"bert\"}"));
}

// The recorder against a real cache file.
class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops configuration values an earlier test may have left in memory, so that this test reads
    // from its own sandbox.
    utils::ResetConfigCache();
    ASSERT_TRUE(cache_.InitWithPath(sandbox_.File("activity.db")).has_value());
    // Cleared so that a later true can only come from the test's own records.
    CacheUpdated().Set(false);
  }
  void TearDown() override { utils::ResetConfigCache(); }

  std::vector<ActivityCtx> Cached() {
    // The limit is far above what a test here inserts, so the list is the complete cache.
    Result<std::vector<ActivityCtx>> all = cache_.ListActivityCache(1000);
    EXPECT_TRUE(all.has_value());
    return all ? *all : std::vector<ActivityCtx>{};
  }

  // The order of these members matters. They are destroyed in reverse, so the cache goes before
  // the folder that holds its file, and the recorder, which keeps pointers to the cache and the
  // clock, goes first.
  testing::DataFolderSandbox sandbox_;
  db::activityDb cache_;
  FakeClock clock_{1700000000};
  Recorder recorder_{cache_, "PC1", clock_};
};

TEST_F(RecordingTest, RecorderBuildsSystemRecords) {
  recorder_.UserEnabled("alice");
  recorder_.UserDisabled("alice");
  recorder_.UserRenamed("bob", "robert");
  recorder_.UserPrivilegeChanged("carol", "Administrator", "user");
  recorder_.UserSignedOut("dave");
  recorder_.AgentApproved();
  recorder_.AgentUpgraded("9.9.9-00999");
  recorder_.UserCreated("erin", "administrator");
  recorder_.UserCreated("frank", "general");
  EXPECT_TRUE(CacheUpdated().Get());

  std::vector<ActivityCtx> got = Cached();
  ASSERT_EQ(got.size(), 9u);
  struct Want {
    const char* event;
    std::vector<std::string> args;
  };
  const Want want[] = {
      {"user_enabled", {"alice", "PC1"}},
      {"user_disabled", {"alice", "PC1"}},
      {"user_renamed", {"bob", "robert", "PC1"}},
      {"user_privilege_changed", {"carol", "administrator", "normal user", "PC1"}},
      {"user_signed_out", {"dave", "PC1"}},
      {"agent_approved", {"PC1"}},
      {"agent_upgraded", {"PC1", "9.9.9-00999"}},
      {"user_created", {"erin", "PC1", "administrator"}},
      {"user_created", {"frank", "PC1", "normal user"}},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Event, want[i].event);
    EXPECT_EQ(got[i].DisplayArgs, want[i].args) << want[i].event;
    EXPECT_EQ(got[i].Level, InfoActivityLevel);
    EXPECT_EQ(got[i].Actor, "system");
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                  got[i].LogTime.time_since_epoch())
                  .count(),
              1700000000);
  }
}

TEST_F(RecordingTest, AddToCacheSetsTheSetterEvenWhenTheInsertFails) {
  // InitWithPath is never called on this cache, so it has no file to insert into.
  db::activityDb unopened;
  Recorder(unopened, "PC1", clock_).UserEnabled("alice");
  // SetUp cleared the flag, so the failed insert alone has raised it: InsertInto sets it on both
  // paths.
  EXPECT_TRUE(CacheUpdated().Get());
}

TEST_F(RecordingTest, AgentUpgradeRecordedOncePerNewVersion) {
  // Absent: written, and one record with the host name and the version.
  UpdateIfAgentUpgraded(recorder_);
  EXPECT_EQ(*utils::GetConfig(utils::kConfigAgentVersion), kAgentVersion);
  std::vector<ActivityCtx> got = Cached();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Event, "agent_upgraded");
  EXPECT_THAT(got[0].DisplayArgs, ElementsAre("PC1", kAgentVersion));

  // Same version: nothing.
  UpdateIfAgentUpgraded(recorder_);
  // The first call stored the running version, so this one finds both equal and returns before it
  // writes or records.
  EXPECT_EQ(Cached().size(), 1u);

  // An older version on file: recorded again.
  ASSERT_TRUE(utils::SetConfig(utils::kConfigAgentVersion, "1.0.0-00100").has_value());
  // Versions are compared for equality only: "1.0.0-00100" differs from the running one, which is
  // enough for a second record.
  UpdateIfAgentUpgraded(recorder_);
  EXPECT_EQ(Cached().size(), 2u);
  EXPECT_EQ(*utils::GetConfig(utils::kConfigAgentVersion), kAgentVersion);
}

}  // namespace
}  // namespace orvexa::activity
