#include "lib/user/managed/managed_accounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logger/testing/log_capture.h"
#include "lib/user/managed/locked_passwords.h"
#include "lib/user/managed/managed_file.h"
#include "lib/user/testing/memory_user.h"
#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::user::managed {
namespace {

using ::testing::ElementsAre;

const std::string kHeader = std::string(kManagedFileHeader) + "\n";

// The in-memory layer with local password hashes: a usable one is locked by
// the first LockLocalPassword, and chosen names fail.
class LayerWithHashes : public MemoryUser {
 public:
  Result<bool> LockLocalPassword(const std::string& name) override {
    ++lock_calls;
    if (failing.count(name) != 0) return Fail(std::string("usermod failed (exit status 1)"));
    return usable.erase(name) != 0;
  }
  std::set<std::string> usable;
  std::set<std::string> failing;
  int lock_calls = 0;
};

struct Step {
  enum Kind { kTake, kDrop, kPublish } kind;
  std::string name;
};
Step Take(std::string name) { return {Step::kTake, std::move(name)}; }
Step Drop(std::string name) { return {Step::kDrop, std::move(name)}; }
Step Publish() { return {Step::kPublish, ""}; }

class ManagedAccountsTest : public ::testing::Test {
 protected:
  ManagedAccountsTest() {
    std::filesystem::create_directories(run_dir());
    std::filesystem::create_directories(data_dir());
  }
  std::string run_dir() const { return tmp_ / "run"; }
  std::string data_dir() const { return tmp_ / "data"; }
  std::string ManagedPath() const { return run_dir() + "/" + kManagedFileName; }
  std::string LockedPath() const { return data_dir() + "/" + kLockedAccountsFile; }
  // The file's content, or nullopt when there is none.
  static std::optional<std::string> Content(const std::string& path) {
    auto text = utils::ReadFileToBytes(path);
    if (!text) return std::nullopt;
    return *text;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // How many times the file was replaced since the last look (a whole
  // replacement gives it another identity).
  int Writes() {
    auto stamp = utils::StampOf(ManagedPath());
    if (!stamp) return 0;
    const bool changed = !last_ || !(stamp->dev == last_->dev && stamp->ino == last_->ino);
    last_ = *stamp;
    return changed ? 1 : 0;
  }
  std::unique_ptr<ManagedAccounts> Make(std::map<std::string, std::uint32_t> uids = {{"alice", 1001},
                                                                                      {"bob", 1002}}) {
    ManagedAccountsOptions o;
    o.publish_folder = run_dir();
    o.data_folder = data_dir();
    o.account_uid = [uids](const std::string& name) -> Result<std::uint32_t> {
      auto it = uids.find(name);
      if (it == uids.end()) return Failf("no account named '{}'", name);
      return it->second;
    };
    return std::make_unique<ManagedAccounts>(layer_, std::move(o));
  }

  orvexa::testing::TempDir tmp_;
  std::shared_ptr<LayerWithHashes> layer_ = std::make_shared<LayerWithHashes>();
  std::optional<utils::FileStamp> last_;
};

TEST(ManagedFile, TheHeaderThenOneNamePerLineSortedBytewise) {
  EXPECT_EQ(ManagedFileText({}), kHeader);
  EXPECT_EQ(ManagedFileText({"bob", "alice", "Alice", "zoë"}), kHeader + "Alice\nalice\nbob\nzoë\n");
  struct Case {
    std::string name;
    bool fits;
  };
  const Case cases[] = {{"alice", true}, {"Dave.Smith", true}, {"zoë", true},     {"", false},
                        {"a\nroot", false}, {"a\rb", false},  {"a\tb", false},   {std::string("a\0b", 3), false},
                        {"a\x7f", false},   {"a b", true}};
  for (const Case& c : cases) EXPECT_EQ(FitsManagedFile(c.name), c.fits) << logger::testing::LogCapture::Escaped(c.name);
}

TEST_F(ManagedAccountsTest, TakeDropAndPublish) {
  struct Case {
    std::string name;
    std::set<std::string> usable, failing;
    std::vector<Step> steps;
    std::vector<std::string> names;
    std::string published;  // after the header
    std::optional<std::string> locked;
    int lock_calls;
    int writes;
  };
  const Case cases[] = {
      {"AUsableHashIsLockedOnceAndRecorded",
       {"alice"}, {},
       {Take("alice"), Publish(), Take("alice"), Publish()},
       {"alice"}, "alice\n", "1001 alice\n", 2, 1},
      {"ALockedHashIsNotRecorded",
       {}, {},
       {Take("bob"), Publish()},
       {"bob"}, "bob\n", std::nullopt, 1, 1},
      {"OnePublicationForManyTakes",
       {"alice", "bob"}, {},
       {Take("bob"), Take("alice"), Take("carol"), Publish()},
       {"alice", "bob", "carol"}, "alice\nbob\ncarol\n", "1002 bob\n1001 alice\n", 3, 1},
      {"DropLeavesTheRecordAndWritesTheSetAgain",
       {"alice"}, {},
       {Take("alice"), Take("bob"), Publish(), Drop("alice"), Publish()},
       {"bob"}, "bob\n", "1001 alice\n", 2, 2},
      {"ADropOfANameNotInTheSetWritesNothing",
       {}, {},
       {Take("bob"), Publish(), Drop("carol"), Publish(), Publish()},
       {"bob"}, "bob\n", std::nullopt, 1, 1},
      {"TakenAgainAfterADrop",
       {}, {},
       {Take("bob"), Publish(), Drop("bob"), Take("bob"), Publish()},
       {"bob"}, "bob\n", std::nullopt, 2, 2},
      {"AFailedLockStillManagesTheName",
       {}, {"alice"},
       {Take("alice"), Publish()},
       {"alice"}, "alice\n", std::nullopt, 1, 1},
      {"ALockWithoutAUidIsNotRecordedButManaged",
       {"carol"}, {},
       {Take("carol"), Publish()},
       {"carol"}, "carol\n", std::nullopt, 1, 1},
      {"ANameThatCannotBeALineIsRefused",
       {"a\nroot"}, {},
       {Take("a\nroot"), Take(""), Publish()},
       {}, "", std::nullopt, 0, 1},
      {"NothingTakenPublishesTheHeader",
       {}, {},
       {Publish(), Publish()},
       {}, "", std::nullopt, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(run_dir());
    std::filesystem::remove_all(data_dir());
    std::filesystem::create_directories(run_dir());
    std::filesystem::create_directories(data_dir());
    layer_ = std::make_shared<LayerWithHashes>();
    layer_->usable = c.usable;
    layer_->failing = c.failing;
    last_.reset();
    auto managed = Make();
    int writes = 0;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kTake: managed->Take(s.name); break;
        case Step::kDrop: managed->Drop(s.name); break;
        case Step::kPublish: (void)managed->Publish(); break;  // the outcome is the file's
      }
      writes += Writes();
    }
    EXPECT_EQ(managed->Names(), c.names);
    EXPECT_EQ(Content(ManagedPath()), kHeader + c.published);
    EXPECT_EQ(Mode(ManagedPath()), 0644u);
    EXPECT_EQ(Content(LockedPath()), c.locked);
    if (c.locked) {
      EXPECT_EQ(Mode(LockedPath()), 0600u);
    }
    EXPECT_EQ(layer_->lock_calls, c.lock_calls);
    EXPECT_EQ(writes, c.writes);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(run_dir())) left.push_back(e.path().filename());
    EXPECT_THAT(left, ElementsAre(kManagedFileName)) << "no temporary file stays";
  }
}

TEST_F(ManagedAccountsTest, AFailureIsLoggedOncePerNameUntilTheNameSucceeds) {
  logger::testing::LogCapture capture("lib_user_managed");
  layer_->failing = {"alice"};
  auto managed = Make();
  for (int i = 0; i < 3; ++i) managed->Take("alice");
  managed->Take("bob");
  const std::string once = "unable to lock the local password of 'alice' (usermod failed (exit status 1))";
  std::string text = capture.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(capture.Contains(once)) << text;
  EXPECT_EQ(layer_->lock_calls, 4) << "each synchronization tries again";
  // Mended, then failing again: logged again.
  layer_->failing.clear();
  managed->Take("alice");
  layer_->failing = {"alice"};
  managed->Take("alice");
  managed->Take("alice");
  text = capture.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST_F(ManagedAccountsTest, TheRecordIsAppendedAndKeptOwnerOnly) {
  ASSERT_TRUE(utils::WriteFile(LockedPath(), "1000 earlier\n", 0644, utils::OldMode::kReplace));
  layer_->usable = {"alice"};
  auto managed = Make();
  managed->Take("alice");
  EXPECT_EQ(Content(LockedPath()), "1000 earlier\n1001 alice\n");
  EXPECT_EQ(Mode(LockedPath()), 0600u);
  // A record that cannot be written is the caller's error, and writes nothing.
  EXPECT_FALSE(RecordLockedPassword(tmp_ / "missing", 1, "x"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "missing"));
}

TEST_F(ManagedAccountsTest, RebuildKeepsTheStoredUsersThatAreLocalAccountsByExactName) {
  for (const char* name : {"alice", "bob", "Carol"}) layer_->AddAccount(name);
  auto managed = Make();
  ASSERT_TRUE(managed->Rebuild({"alice", "carol", "dave", "bob"}));
  EXPECT_THAT(managed->Names(), ElementsAre("alice", "bob"));
  EXPECT_EQ(Content(ManagedPath()), kHeader + "alice\nbob\n");
  EXPECT_EQ(layer_->lock_calls, 2) << "their passwords are locked at once, before any synchronization";
  // Published at once, even when the set is what a previous run wrote.
  Writes();
  auto restarted = Make();
  ASSERT_TRUE(restarted->Rebuild({"alice", "bob"}));
  EXPECT_EQ(Writes(), 1);
  EXPECT_EQ(Content(ManagedPath()), kHeader + "alice\nbob\n");
  // Nothing kept: an empty list.
  ASSERT_TRUE(Make()->Rebuild({}));
  EXPECT_EQ(Content(ManagedPath()), kHeader);
}

TEST_F(ManagedAccountsTest, AFailedPublicationIsTriedAgainAtTheNextPublish) {
  std::filesystem::remove_all(run_dir());
  auto managed = Make();
  managed->Take("bob");
  EXPECT_FALSE(managed->Publish());
  EXPECT_FALSE(managed->Publish());
  std::filesystem::create_directories(run_dir());
  ASSERT_TRUE(managed->Publish());
  EXPECT_EQ(Content(ManagedPath()), kHeader + "bob\n");
}

TEST_F(ManagedAccountsTest, WithoutAPublicationFolderTheSetIsOnlyKept) {
  ManagedAccountsOptions o;
  o.data_folder = data_dir();
  ManagedAccounts managed(layer_, o);
  managed.Take("bob");
  ASSERT_TRUE(managed.Publish());
  EXPECT_THAT(managed.Names(), ElementsAre("bob"));
  EXPECT_FALSE(std::filesystem::exists(ManagedPath()));
}

TEST_F(ManagedAccountsTest, PublishAtEndPublishesWhenItGoes) {
  auto managed = Make();
  {
    PublishAtEnd publish(*managed);
    managed->Take("bob");
    EXPECT_FALSE(std::filesystem::exists(ManagedPath()));
  }
  EXPECT_EQ(Content(ManagedPath()), kHeader + "bob\n");
}

}  // namespace
}  // namespace orvexa::user::managed
