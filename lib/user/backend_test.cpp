/*
 * Checks the backend choice by writing items into a sandboxed data folder and opening the backend
 * on them. Values are read through a cache that outlives the fixture, so it is emptied around each
 * test and again whenever an item changes in the middle of one.
 */
#include "lib/user/backend.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/user/linux/system_accounts.h"
#include "lib/user/platform/user_platform.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::user {
namespace {

using ::testing::HasSubstr;

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::ResetConfigCache(); }
  void TearDown() override { utils::ResetConfigCache(); }
  void Item(const std::string& name, const std::string& value) {
    ASSERT_TRUE(utils::WriteFile(sandbox_.File(name), value));
  }
  testing::DataFolderSandbox sandbox_;
};

TEST_F(BackendTest, TableUnlessTheItemSaysSystem) {
  auto missing = OpenConfiguredBackend();
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->name, "table");
  EXPECT_NE(dynamic_cast<platform::UserPlatform*>(missing->accounts.get()), nullptr);
  // Two bases of one object can lie at different addresses, so ids is first cast back to the
  // concrete class. The accounts side is compared as it is, which holds while UserInterface lies
  // at the start of the object.
  EXPECT_EQ(static_cast<void*>(dynamic_cast<platform::UserPlatform*>(missing->ids.get())),
            static_cast<void*>(missing->accounts.get()));

  // The line end is trimmed away, so this matches "system".
  Item(kConfigAccountBackend, "system\n");
  utils::ResetConfigCache();
  auto system = OpenConfiguredBackend();
  ASSERT_TRUE(system) << system.error().Text();
  EXPECT_EQ(system->name, "system");
  auto* layer = dynamic_cast<linux_accounts::SystemAccounts*>(system->accounts.get());
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->Options().admin_group, "sudo");

  Item(kConfigAdminGroup, "wheel");
  utils::ResetConfigCache();
  system = OpenConfiguredBackend();
  ASSERT_TRUE(system);
  EXPECT_EQ(dynamic_cast<linux_accounts::SystemAccounts*>(system->accounts.get())->Options().admin_group,
            "wheel");
}

TEST_F(BackendTest, AnyOtherValueOrAnUnreadableItemIsAnError) {
  // "System" differs from "system" by case alone and is refused. The cache needs no reset here,
  // because nothing was read since SetUp.
  Item(kConfigAccountBackend, "System");
  auto other = OpenConfiguredBackend();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "unknown account backend 'System' in the configuration item 'account_backend' "
            "(expected 'system' or 'table')");

  std::filesystem::remove(sandbox_.File(kConfigAccountBackend));
  // A folder in the item's place makes the read fail with something other than "not exist", which
  // would have chosen the table instead.
  std::filesystem::create_directories(sandbox_.File(kConfigAccountBackend));
  utils::ResetConfigCache();
  auto unreadable = OpenConfiguredBackend();
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Text(),
              HasSubstr("unable to read the configuration item 'account_backend' ("));
}

}  // namespace
}  // namespace orvexa::user
