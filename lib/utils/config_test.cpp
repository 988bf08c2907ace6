#include "lib/utils/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::utils {
namespace {

namespace fs = std::filesystem;

// Truncates and rewrites in place without going through SetConfig or SetDeviceStatus, so values
// held in memory learn nothing of the change. The stream is a temporary closed at the end of the
// statement, so the bytes are in the file on return.
void WriteRaw(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
// gives 0600. A failed stat fails the test and, as the struct is zeroed, returns 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigCache();
    ResetDeviceStatusForTest();
    ::umask(022);
  }
  void TearDown() override { ResetConfigCache(); }
  // Built before SetUp and destroyed after TearDown, so it is there for both.
  testing::DataFolderSandbox sandbox_;
};

TEST_F(ConfigTest, DataFolderComesFromProgramDataOrVarLib) {
  EXPECT_EQ(*GetDataFolder(""), sandbox_.DataFolder());
  EXPECT_EQ(*GetDataFolder("data/verifier.db"), sandbox_.DataFolder() + "/data/verifier.db");

  ::setenv("PROGRAMDATA", "", 1);
  EXPECT_EQ(*GetDataFolder(""), "/var/lib/Quorvane/OrvexaAgent");

  ::setenv("PROGRAMDATA", (sandbox_.ProgramData() + "/missing").c_str(), 1);
  auto missing = GetDataFolder("");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("unable to find program data path (stat "));

  ::setenv("PROGRAMDATA", "relative/dir", 1);
  ASSERT_FALSE(GetDataFolder(""));
  EXPECT_TRUE(GetDataFolder("").error().Text().starts_with("unable to find program data path ("));
}

TEST_F(ConfigTest, MissingItemFailsUntilTheFileAppears) {
  EXPECT_FALSE(GetConfig(kConfigTenant));
  EXPECT_TRUE(Is(GetConfig(kConfigTenant).error(), ErrNotExist));
  // Two failed reads came before this write; had a miss been cached, the read below would still
  // fail.
  WriteRaw(sandbox_.File(kConfigTenant), "acme\n");
  EXPECT_EQ(*GetConfig(kConfigTenant), "acme\n") << "content is taken byte for byte";
}

TEST_F(ConfigTest, CacheHidesOutsideChangesAfterTheFirstRead) {
  ASSERT_TRUE(SetConfig(kConfigDomain, "dir.example:8443"));
  EXPECT_EQ(ModeOf(sandbox_.File(kConfigDomain)), 0600);
  WriteRaw(sandbox_.File(kConfigDomain), "changed.example");
  // Nothing read the item between the set and the outside change, so SetConfig itself must have
  // filled the cache.
  EXPECT_EQ(*GetConfig(kConfigDomain), "dir.example:8443");

  WriteRaw(sandbox_.File(kConfigTenant), "first");
  EXPECT_EQ(*GetConfig(kConfigTenant), "first");
  WriteRaw(sandbox_.File(kConfigTenant), "second");
  EXPECT_EQ(*GetConfig(kConfigTenant), "first");
}

TEST_F(ConfigTest, NumericItemsFallBackToTheirDefault) {
  // The minimum passed below is 5, so "4" gives the default and "5" is taken. A leading space or a
  // trailing letter spoils the whole content, while a plus sign is accepted: "+7" gives 7.
  struct Case {
    const char* content;  // nullptr: no file
    std::int64_t want;
  } cases[] = {
      {nullptr, 3600}, {"3600\n", 3600}, {"4", 3600}, {"5", 5},     {"120", 120},
      {"", 3600},      {" 60", 3600},    {"6x", 3600}, {"-10", 3600}, {"+7", 7},
  };
  for (const Case& c : cases) {
    // Without the reset, the value cached for the row before would answer and the new content
    // would go unread.
    ResetConfigCache();
    fs::remove(sandbox_.File(kConfigReportStatusPeriod));
    if (c.content != nullptr) WriteRaw(sandbox_.File(kConfigReportStatusPeriod), c.content);
    EXPECT_EQ(GetConfigNumber(kConfigReportStatusPeriod, 3600, 5), c.want)
        << "content: " << (c.content ? c.content : "(missing)");
  }
}

// A period whose duration, or whose deadline from now, cannot be represented
// would make the waits that use it return at once; such a value counts as
// invalid and gives the default.
TEST_F(ConfigTest, PeriodsTooLongToWaitForFallBackToTheirDefault) {
  using namespace std::chrono_literals;
  // The limit is half of what a 64-bit count of nanoseconds holds: 9223372036.85 s in full,
  // 4611686018.43 s for the half. So 4611686018 is taken and 4611686019 is not; in milliseconds
  // the same border lies at 4611686018427.
  struct Case {
    const char* content;
    std::chrono::steady_clock::duration unit;
    std::int64_t want;
  } cases[] = {
      {"43200", 1s, 43200},
      {"4", 1s, 43200},
      {"4611686018", 1s, 4611686018},      // the longest accepted: about 146 years
      {"4611686019", 1s, 43200},           // the deadline could overflow
      {"9223372036", 1s, 43200},           // the duration fits, its deadline not
      {"9223372037", 1s, 43200},           // the duration itself overflows
      {"9223372036854775807", 1s, 43200},  // the largest number
      {"4611686018427", 1ms, 4611686018427},
      {"4611686018428", 1ms, 43200},
  };
  for (const char* item : {kConfigReportStatusPeriod, kConfig2WaySyncPeriod}) {
    for (const Case& c : cases) {
      ResetConfigCache();
      WriteRaw(sandbox_.File(item), c.content);
      std::int64_t got = GetConfigPeriod(item, 43200, 5, c.unit);
      EXPECT_EQ(got, c.want) << item << ": " << c.content;
      // What the waits make of it: a deadline ahead of now.
      auto now = std::chrono::steady_clock::now();
      // 4611686018 s makes 4611686018000000000 ns, which leaves the other half of the range for
      // `now`.
      auto deadline = now + c.unit * got;
      EXPECT_GT(deadline, now) << item << ": " << c.content;
    }
  }
}

TEST_F(ConfigTest, DeviceStatusRoundTripAndPermissions) {
  EXPECT_EQ(GetDeviceStatus(), "init");
  ASSERT_TRUE(SetDeviceStatus("staged"));
  EXPECT_EQ(GetDeviceStatus(), "staged");
  EXPECT_EQ(*ReadFileToBytes(sandbox_.File(kDeviceStatusFile)), "staged");
  EXPECT_EQ(ModeOf(sandbox_.File(kDeviceStatusFile)), 0600);

  WriteRaw(sandbox_.File(kDeviceStatusFile), "newly_installed\n");
  EXPECT_EQ(GetDeviceStatus(), "staged") << "reads come from memory";
  ASSERT_TRUE(ReloadDeviceStatus());
  EXPECT_EQ(GetDeviceStatus(), "newly_installed\n") << "loaded unchanged";
}

TEST_F(ConfigTest, FailedStatusWriteKeepsTheOldValue) {
  ASSERT_TRUE(SetDeviceStatus("approved"));
  // A folder in the file's place makes the write fail, also for root.
  fs::remove(sandbox_.File(kDeviceStatusFile));
  // WriteFile refuses a folder as its target before it makes a temporary file, hence the "Failed
  // to open file" text below.
  fs::create_directory(sandbox_.File(kDeviceStatusFile));
  auto r = SetDeviceStatus("removed");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Failed to open file '" + sandbox_.File(kDeviceStatusFile) + "' ("));
  // The value in memory may change only once the write has succeeded; otherwise the getter would
  // report a status that the disk does not hold.
  EXPECT_EQ(GetDeviceStatus(), "approved");
  // A failed reload must not clear the value either.
  EXPECT_FALSE(ReloadDeviceStatus());
  EXPECT_EQ(GetDeviceStatus(), "approved");
}

TEST(SecondFactorSettingTest, ParsesTheThreeWordsAndNothingElse) {
  struct Case {
    const char* value;
    SecondFactorSetting want;
  };
  const Case cases[] = {
      {"off", SecondFactorSetting::kOff},
      {"totp", SecondFactorSetting::kTotp},
      {"totp_required", SecondFactorSetting::kTotpRequired},
      {"totp\n", SecondFactorSetting::kTotp},
      {" \ttotp_required\r\n", SecondFactorSetting::kTotpRequired},
      {"", SecondFactorSetting::kInvalid},
      {"TOTP", SecondFactorSetting::kInvalid},
      {"on", SecondFactorSetting::kInvalid},
      {"totp required", SecondFactorSetting::kInvalid},
      {"totp_required_", SecondFactorSetting::kInvalid},
      {"off\ntotp", SecondFactorSetting::kInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSecondFactor(c.value), c.want) << '"' << c.value << '"';
}

}  // namespace
}  // namespace orvexa::utils
