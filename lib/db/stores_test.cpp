/*
 * Checks that the shared stores start closed, open under the data folder, and are closed again
 * after a reset.
 */
#include "lib/db/stores.h"

#include <gtest/gtest.h>

#include "lib/utils/config.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::db {
namespace {

TEST(StoresTest, OneInstanceEachUntilReset) {
  orvexa::testing::DataFolderSandbox sandbox;
  utils::ResetConfigCache();
  // Drops stores that earlier tests in this process may have opened.
  ResetStoresForTest();
  EXPECT_EQ(&VerifierDb(), &VerifierDb());
  EXPECT_FALSE(RandomDb().IsOpen());
  ASSERT_TRUE(RandomDb().Init());
  ASSERT_TRUE(ActivityDb().Init());
  EXPECT_EQ(ActivityDb().Path(), sandbox.File("activity.db"));
  EXPECT_TRUE(RandomDb().IsOpen());
  EXPECT_EQ(*GetRandomDbPath(), sandbox.File("random.db"));
  EXPECT_EQ(*GetVerifierDbPath(), sandbox.File("data/verifier.db"));
  ResetStoresForTest();
  // This call creates a new store, which nobody has opened yet.
  EXPECT_FALSE(RandomDb().IsOpen());
  EXPECT_FALSE(ActivityDb().IsOpen());
}

}  // namespace
}  // namespace orvexa::db
