#include "lib/user/platform/user_platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::user::platform {
namespace {

using orvexa::testing::DataFolderSandbox;

// The entries are chosen so that results can be told apart: bob reaches Administrators only
// through Helpdesk, the highest uid (1002) is not in the last entry, and alice has two sessions,
// spelled differently, with bob's between them.
constexpr const char* kMachine = R"({
  "accounts": [
    {"name": "Administrator", "full_name": "", "enabled": false, "uid": 500, "groups": ["Administrators"]},
    {"name": "alice", "full_name": "Alice Doe", "enabled": true, "uid": 1001, "groups": ["Users"]},
    {"name": "bob", "full_name": "", "enabled": true, "uid": 1002, "groups": ["Helpdesk"]},
    {"name": "vantorixaccount", "full_name": "", "enabled": true, "uid": 990, "groups": ["Users"]}
  ],
  "groups": {"Helpdesk": ["Administrators"]},
  "sessions": [{"id": 1, "user": "ALICE"}, {"id": 2, "user": "bob"}, {"id": 3, "user": "alice"}]
})";

class UserPlatformTest : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so users_ exists before its table file does. That works
  // because the table is read by each operation.
  void SetUp() override {
    utils::ResetConfigCache();
    Put(kMachine);
  }
  std::string TablePath() const { return sandbox_.ProgramData() + "/local-accounts.json"; }
  // The assertion ends only this helper, not the test that called it.
  void Put(const std::string& text) {
    ASSERT_TRUE(utils::WriteFile(TablePath(), text, 0644));
  }
  // A function that returns a value cannot use ASSERT, so a failed read is recorded and an empty
  // table is returned.
  AccountTable Table() {
    auto t = FileAccountStore(TablePath()).Read();
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : AccountTable{};
  }
  // Returns a copy, since the pointer from Find leads into `t`, which is gone after the return.
  LocalAccount Account(const std::string& name) {
    AccountTable t = Table();
    const LocalAccount* a = t.Find(name);
    EXPECT_NE(a, nullptr) << name;
    return a != nullptr ? *a : LocalAccount{};
  }
  // Names in table order and as they are spelled in the file, so a test also sees that a rename
  // keeps the entry's place.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    // Binding the loop to a member of the temporary keeps the whole table alive until the loop
    // ends.
    for (const LocalAccount& a : Table().accounts) out.push_back(a.name);
    return out;
  }

  // Must stay above users_: members are built in this order and destroyed in reverse, so the layer
  // is created and used inside the sandbox.
  DataFolderSandbox sandbox_;
  UserPlatform users_;  // the machine's table, found through PROGRAMDATA
};

TEST_F(UserPlatformTest, ReadsAccounts) {
  EXPECT_EQ(*users_.List(),
            (std::vector<std::string>{"Administrator", "alice", "bob", "vantorixaccount"}));
  EXPECT_TRUE(*users_.IsExists("ALICE"));
  // A trailing blank makes another name; only letter case is ignored.
  EXPECT_FALSE(*users_.IsExists("alice "));
  EXPECT_EQ(*users_.GetDisplayName("Alice"), "Alice Doe");
  EXPECT_FALSE(*users_.GetEnabled("administrator"));
  EXPECT_TRUE(*users_.GetEnabled("alice"));
  EXPECT_EQ(*users_.LookupAccountSid("VantorixAccount"), 990u);
  auto info = users_.GetUserInfo("Administrator");
  ASSERT_TRUE(info);
  // Flags may carry other bits, so only the disable bit (0x2) is compared. It comes from
  // "enabled": false in the table.
  EXPECT_EQ(info->Flags & UF_ACCOUNTDISABLE, UF_ACCOUNTDISABLE);
  auto missing = users_.GetEnabled("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "unable to get data structure");
}

TEST_F(UserPlatformTest, PrivilegeThroughNestedGroups) {
  // This account is disabled and still counts as administrator: the privilege comes from the
  // groups, not from the state.
  EXPECT_EQ(*users_.GetPrivilege("Administrator"), "administrator");
  EXPECT_EQ(*users_.GetPrivilege("bob"), "administrator");  // Helpdesk -> Administrators
  EXPECT_TRUE(*users_.IsUserInAdminGroup("bob"));
  EXPECT_EQ(*users_.GetPrivilege("alice"), "general");
  EXPECT_FALSE(*users_.IsUserInAdminGroup("alice"));
  auto missing = users_.GetPrivilege("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "error fetching user entry");

  // A machine whose administrators group bears another name has none.
  Put(R"({"accounts": [{"name": "Administrateur", "groups": ["Administrateurs"]},
                      {"name": "x", "groups": ["administrators"]}]})");
  EXPECT_EQ(*users_.GetPrivilege("Administrateur"), "general");
  EXPECT_EQ(*users_.GetPrivilege("x"), "general");  // the group name is byte-exact
}

TEST_F(UserPlatformTest, SetPrivilegeSwapsGroups) {
  struct Case {
    const char* word;
    std::vector<std::string> groups;
  };
  const Case cases[] = {
      {"administrator", {"Administrators"}},
      {"administrator", {"Administrators"}},  // twice: still succeeds
      {"general", {"Users"}},
      {"sudo", {"Users"}},
      {"local_admin", {"Users"}},
      {"Administrator", {"Users"}},  // the word is byte-exact
      {"", {"Users"}},
  };
  // The cases run on one account without a reset, so each starts from the groups the case before
  // left. The second adds to a group alice is already in, and those after "general" remove her
  // from one she is not in.
  for (const Case& c : cases) {
    ASSERT_TRUE(users_.SetPrivilege("alice", c.word)) << c.word;
    EXPECT_EQ(Account("alice").groups, c.groups) << c.word;
  }
  // Other groups stay.
  ASSERT_TRUE(users_.SetPrivilege("bob", "administrator"));
  // bob was never in Users, so removing him from it changes nothing, and the new group goes behind
  // Helpdesk.
  EXPECT_EQ(Account("bob").groups, (std::vector<std::string>{"Helpdesk", "Administrators"}));
  auto missing = users_.SetPrivilege("nobody", "general");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "unable to process. 1387");
  // Account and group both exist here, so only the action word can cause the failure.
  auto bad = users_.ChangeMembership("PC", "alice", "Users", "toggle");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown action toggle");
}

TEST_F(UserPlatformTest, ModifyAppliesNamePrivilegeAndState) {
  UserCtx u{.Username = "ALICE", .DisplayName = "", .UserStatus = "Disabled",
            .Privilege = "administrator"};
  ASSERT_TRUE(users_.Modify(u));
  LocalAccount a = Account("alice");
  EXPECT_EQ(a.name, "alice");      // the name itself does not change
  EXPECT_EQ(a.full_name, "");      // an empty display name clears the full name
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.groups, (std::vector<std::string>{"Administrators"}));
  // The status word is byte-exact: "disabled" is not "Disabled", so this Modify turns the account
  // on again.
  u.UserStatus = "disabled";
  u.DisplayName = "A. Doe";
  ASSERT_TRUE(users_.Modify(u));
  EXPECT_TRUE(Account("alice").enabled);
  EXPECT_EQ(Account("alice").full_name, "A. Doe");

  auto missing = users_.Modify(UserCtx{.Username = "nobody"});
  ASSERT_FALSE(missing);
  // A missing account is reported with the text of the display name step, the first in the order
  // of ModifyStepByStep; 2221 is NERR_UserNotFound.
  EXPECT_EQ(missing.error().Text(), "SetDisplayName procNetUserSetInfo.Call failed, 2221");
}

TEST_F(UserPlatformTest, CreateStartsEnabledThenModifyDisables) {
  UserCtx u{.Username = "carol", .DisplayName = "Carol", .UserStatus = "Disabled",
            .Privilege = "administrator"};
  ASSERT_TRUE(users_.Create(u, "pw"));
  LocalAccount a = Account("carol");
  // Create does not apply UserStatus. A caller that wants a disabled account must call Modify
  // afterwards, as below.
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.full_name, "Carol");
  EXPECT_EQ(a.groups, (std::vector<std::string>{"Administrators"}));
  ASSERT_TRUE(a.uid);
  // One above the highest uid in the table, 1002, although the last entry has 990.
  EXPECT_EQ(*a.uid, 1003u);
  // The new account is the last entry. Its additional JSON data is searched because the password
  // must not be kept there.
  EXPECT_EQ(Table().accounts.back().extra.dump().find("pw"), std::string::npos);
  ASSERT_TRUE(users_.Modify(u));
  EXPECT_FALSE(Account("carol").enabled);

  auto dup = users_.Create(UserCtx{.Username = "CAROL"}, "pw");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "Unable to process: status=2224 error=0");
  ASSERT_TRUE(users_.Remove(UserCtx{.Username = "Carol"}));
  EXPECT_FALSE(*users_.IsExists("carol"));
  // Removing an account twice is an error, unlike removing a group membership twice.
  auto gone = users_.Remove(UserCtx{.Username = "carol"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "Unable to process. 2221");
}

// Without a password the account is a directory user's: the record's ids,
// the mark the name service cache publishes, home and shell; the name byte
// for byte. With a password only the record's uid is taken.
TEST_F(UserPlatformTest, CreateWithoutAPasswordMakesADirectoryUsersEntry) {
  struct Case {
    std::string name;
    std::int64_t uid, gid;
    std::string password;
    std::uint32_t want_uid;
    std::string want_extra;  // the entry's unknown keys
  };
  auto extra = [](std::string rest) {
    return R"({"comment":"Quorvane Orvexa Agent service account")" + rest + "}";
  };
  const std::vector<Case> cases = {
      {"frank", 0, 0, "", 1003,
       extra(R"(,"directory_user":true,"home":"/home/frank","shell":"/bin/bash")")},
      {"Dave.Smith", 200123, 200123, "", 200123,
       extra(R"(,"directory_user":true,"home":"/home/Dave.Smith","shell":"/bin/bash")")},
      {"erin", 7100, 7200, "", 7100,
       extra(R"(,"directory_user":true,"gid":7200,"home":"/home/erin","shell":"/bin/bash")")},
      {"gina", 7300, 7300, "pw", 7300, extra("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(users_.Create(UserCtx{.Username = c.name, .UID = c.uid, .GID = c.gid}, c.password));
    LocalAccount a = Account(c.name);
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.uid, c.want_uid);
    EXPECT_EQ(a.extra.dump(), c.want_extra);
    EXPECT_TRUE(a.enabled);
  }
  // What the file holds is read back the same.
  EXPECT_EQ(Account("erin").extra["gid"], 7200);

  auto taken = users_.Create(UserCtx{.Username = "hank", .UID = 1001}, "");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "Unable to process: the uid 1001 is the account 'alice''s");
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{4294967294}, std::int64_t{1} << 40}) {
    EXPECT_FALSE(users_.Create(UserCtx{.Username = "hank", .UID = bad}, "")) << bad;
    EXPECT_FALSE(users_.Create(UserCtx{.Username = "hank", .UID = 7400, .GID = bad}, "")) << bad;
  }
  EXPECT_FALSE(*users_.IsExists("hank"));
}

TEST_F(UserPlatformTest, LogoutSignsOutOnlyTheFirstSession) {
  // Sessions 1 ("ALICE") and 3 ("alice") both belong to this account; the first in table order
  // goes, so 2 and 3 remain.
  ASSERT_TRUE(users_.Logout("alice"));
  AccountTable t = Table();
  ASSERT_EQ(t.sessions.size(), 2u);
  EXPECT_EQ(t.sessions[0].id, 2);
  EXPECT_EQ(t.sessions[1].id, 3);
  // Without a session it succeeds and signs nobody out.
  ASSERT_TRUE(users_.Logout("vantorixaccount"));
  EXPECT_EQ(Table().sessions.size(), 2u);
}

TEST_F(UserPlatformTest, RenameAndForceRename) {
  auto taken = users_.Rename("alice", "BOB");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), ErrorRenameUserToExisting));
  // The name is in use only by the account being renamed, which is no conflict.
  ASSERT_TRUE(users_.Rename("alice", "Alice"));  // a case change of the same account
  auto missing = users_.Rename("nobody", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Rename procNetUserSetInfo.Call failed, 2221");

  // To a free name: one rename; sessions follow the account.
  ASSERT_TRUE(users_.ForceRename("Alice", "alicia", "%s-%d", 999));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Administrator", "alicia", "bob", "vantorixaccount"}));
  // Index 2 is session 3. It was stored as "alice" while the account was already "Alice", so
  // sessions are matched without regard to case.
  EXPECT_EQ(Table().sessions[2].user, "alicia");

  // "bob" and "bob-1" taken: bob moves to "bob-2", then alicia becomes "bob".
  ASSERT_TRUE(users_.Rename("vantorixaccount", "BOB-1"));
  ASSERT_TRUE(users_.ForceRename("alicia", "bob", "%s-%d", 999));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Administrator", "bob", "bob-2", "BOB-1"}));
  // The uids show who is who after the swap: 1001 was alice, 1002 was bob.
  EXPECT_EQ(Account("bob").uid, 1001u);
  EXPECT_EQ(Account("bob-2").uid, 1002u);

  // Every candidate taken: nothing is renamed.
  Put(R"({"accounts": [{"name": "a"}, {"name": "x"}, {"name": "x-1"}, {"name": "x-2"}]})");
  // A limit of 2 allows only x-1 and x-2, and both are taken.
  auto full = users_.ForceRename("a", "x", "%s-%d", 2);
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrorRenameUserToExisting));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "x", "x-1", "x-2"}));

  // Another failure ends it as it is.
  auto other = users_.ForceRename("a", "nobody-there", "%s-%d", 2);
  ASSERT_TRUE(other);
  // "x" is taken, yet the missing source account is what gets reported, so no account is moved
  // aside for a rename that cannot happen.
  auto gone = users_.ForceRename("zzz", "x", "%s-%d", 2);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "Rename procNetUserSetInfo.Call failed, 2221");
}

TEST(ConflictNameTest, Candidates) {
  struct Case {
    std::string name;
    int count;
    std::string want;
  };
  const Case cases[] = {
      {"bob", 0, "bob"},
      {"bob", 1, "bob-1"},
      {"bob", 999, "bob-999"},
      {"abcdefghijklmnopqr", 1, "abcdefghijklmnopqr-1"},   // 18 bytes: not cut
      {"abcdefghijklmnopqrs", 1, "abcdefghijklmnopqr-1"},  // 19 bytes: cut to 18
      {"abcdefghijklmnopqrst", 12, "abcdefghijklmnopq-12"},
      {"abcdefghijklmnopqrstuvwxyz", 999, "abcdefghijklmnop-999"},
      // A cut never splits a character: "é" is two bytes.
      {"abcdefghijklmnopqé", 1, "abcdefghijklmnopq-1"},
      {"abcdefghijklmnopé", 1, "abcdefghijklmnopé-1"},
  };
  for (const Case& c : cases) {
    // With count 12 the suffix "-12" takes 3 bytes, so 17 bytes of the name stay, a to q. In the
    // "qé" case the name has 19 bytes and a cut at 18 would fall inside "é", so the cut moves back
    // to 17 and the result is 19 bytes long. The last name has 18 bytes and fits uncut.
    std::string got = MakeConflictName("%s-%d", c.name, c.count);
    EXPECT_EQ(got, c.want) << c.name << " " << c.count;
    EXPECT_LE(got.size(), 20u);
  }
}

TEST_F(UserPlatformTest, NamesWithNulFailBeforeTouchingTheTable) {
  // The length is given because a string made from the bare literal would end at the NUL.
  const std::string nul("al\0ice", 6);
  using Op = std::function<Result<void>()>;
  // Drops the value of a result, so that operations with different return types fit in one table
  // of cases.
  auto v = [](auto r) -> Result<void> {
    if (r) return Ok();
    return Fail(r.error());
  };
  struct Case {
    const char* what;
    Op op;
    const char* text;
  };
  const Case cases[] = {
      {"IsExists", [&] { return v(users_.IsExists(nul)); }, "unable to encode username to UTF16"},
      {"GetEnabled", [&] { return v(users_.GetEnabled(nul)); }, "unable to encode username to UTF16"},
      {"GetDisplayName", [&] { return v(users_.GetDisplayName(nul)); }, "unable to encode username to UTF16"},
      {"SetEnabled", [&] { return users_.SetEnabled(nul, true); }, "Unable to encode username to UTF16"},
      {"Remove", [&] { return users_.Remove(UserCtx{.Username = nul}); }, "Unable to encode username to UTF16"},
      {"SetPrivilege", [&] { return users_.SetPrivilege(nul, "general"); }, "Unable to encode username to UTF16"},
      {"group", [&] { return users_.ChangeMembership("PC", "alice", std::string("Us\0ers", 6), "add"); },
       "unable to encode group name to UTF16"},
      {"Create name", [&] { return users_.Create(UserCtx{.Username = nul}, "pw"); },
       "Unable to encode username to UTF16: invalid argument"},
      {"Create password", [&] { return users_.Create(UserCtx{.Username = "dave"}, std::string("p\0w", 3)); },
       "Unable to encode password to UTF16: invalid argument"},
  };
  // The file's bytes are compared at the end to show that none of the refused calls wrote.
  auto before = utils::ReadFileToBytes(TablePath());
  for (const Case& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.text) << c.what;
  }
  EXPECT_EQ(*utils::ReadFileToBytes(TablePath()), *before);
}

TEST_F(UserPlatformTest, UnreadableTableFailsEveryOperation) {
  // Cut off after the first entry: alice can be read in the text, but the array and the object are
  // never closed, so no operation may find her.
  const std::string corrupt = R"({"accounts": [{"name": "alice"})";
  for (const char* state : {"missing", "corrupt"}) {
    if (std::string(state) == "missing") {
      ASSERT_EQ(::unlink(TablePath().c_str()), 0);
    } else {
      Put(corrupt);
    }
    // Each error has to name the table file, so that a broken table is not mistaken for a missing
    // account.
    auto named = [&](const Error& e) {
      return e.Text().find(TablePath()) != std::string::npos;
    };
    auto list = users_.List();
    ASSERT_FALSE(list) << state;  // never an empty list
    EXPECT_TRUE(named(list.error())) << list.error().Text();
    EXPECT_EQ(list.error().Text().rfind("error fetching user entry (", 0), 0u);
    std::vector<Error> errors;
    // The parameter is generic because the result types differ. A failed assertion leaves only
    // this lambda, so the remaining operations still run.
    auto add = [&](auto r) {
      ASSERT_FALSE(r) << state;
      errors.push_back(r.error());
    };
    add(users_.IsExists("alice"));
    add(users_.GetEnabled("alice"));
    add(users_.GetDisplayName("alice"));
    add(users_.GetPrivilege("alice"));
    add(users_.IsUserInAdminGroup("alice"));
    add(users_.SetEnabled("alice", false));
    add(users_.SetDisplayName("alice", "A"));
    add(users_.SetPrivilege("alice", "general"));
    add(users_.Modify(UserCtx{.Username = "alice"}));
    add(users_.Rename("alice", "al"));
    add(users_.ForceRename("alice", "al", "%s-%d", 3));
    add(users_.Logout("alice"));
    add(users_.Remove(UserCtx{.Username = "alice"}));
    add(users_.Create(UserCtx{.Username = "zed"}, "pw"));
    add(users_.LookupAccountSid("alice"));
    for (const Error& e : errors) EXPECT_TRUE(named(e)) << e.Text();
    if (std::string(state) == "missing") {
      // Not even Create may start a new table when the old one is gone, as that would leave a
      // machine with a single account.
      EXPECT_FALSE(utils::IsFileExist(TablePath()));
    } else {
      EXPECT_EQ(*utils::ReadFileToBytes(TablePath()), corrupt);
    }
  }
}

TEST_F(UserPlatformTest, SeesOutsideChangesBetweenOperations) {
  EXPECT_FALSE(*users_.IsExists("erin"));
  // Gives the layer a fresh state of its own just before the file is replaced, so holding on to
  // that state would show below.
  ASSERT_TRUE(users_.SetEnabled("alice", false));
  // Another program rewrites the table.
  Put(R"({"accounts": [{"name": "erin", "enabled": false, "groups": ["Users"], "shell": "/bin/sh"}],
          "policy": {"lockout": 5}})");
  EXPECT_TRUE(*users_.IsExists("erin"));
  EXPECT_FALSE(*users_.IsExists("alice"));
  ASSERT_TRUE(users_.SetEnabled("ERIN", true));
  // Parsed as plain JSON to check members the operations do not use: a change must carry "shell"
  // and "policy" over unchanged.
  auto doc = nlohmann::json::parse(*utils::ReadFileToBytes(TablePath()));
  EXPECT_EQ(doc["accounts"].size(), 1u);
  EXPECT_EQ(doc["accounts"][0]["enabled"], true);
  EXPECT_EQ(doc["accounts"][0]["shell"], "/bin/sh");
  EXPECT_EQ(doc["policy"]["lockout"], 5);
}

}  // namespace
}  // namespace orvexa::user::platform

namespace orvexa::user::platform {
namespace {

// The table is parsed again only when the file changed, and only a real
// change writes it.
class TableCacheTest : public UserPlatformTest {
 protected:
  // Two equal stamps around an operation are taken to mean that it did not write.
  utils::FileStamp Stamp() {
    auto s = utils::StampOf(TablePath());
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : utils::FileStamp{};
  }
};

TEST_F(TableCacheTest, ReadsFollowEveryChangeAnotherProgramMakes) {
  // This first read fills the cache that the later reads must not trust.
  EXPECT_TRUE(*users_.IsExists("bob"));
  // Replaced by rename, as the agent itself writes it.
  std::string text = kMachine;
  // Both names take five bytes with their quotes, so the file keeps its size and a check of the
  // size alone would miss the change. Only the account entry is replaced, as it is the first
  // match.
  text.replace(text.find("\"bob\""), 5, "\"bib\"");
  Put(text);
  EXPECT_FALSE(*users_.IsExists("bob"));
  EXPECT_TRUE(*users_.IsExists("BIB"));
  // Rewritten in place, with another size.
  text.replace(text.find("\"bib\""), 5, "\"bobby\"");
  {
    // Truncating writes into the existing file instead of putting a new one in its place; "bobby"
    // makes it two bytes longer.
    std::ofstream out(TablePath(), std::ios::trunc);
    out << text;
  }
  EXPECT_FALSE(*users_.IsExists("bib"));
  EXPECT_TRUE(*users_.IsExists("bobby"));
  // Gone: an error, never an empty machine.
  std::filesystem::remove(TablePath());
  EXPECT_FALSE(users_.List());
}

TEST_F(TableCacheTest, AChangeThatChangesNothingWritesNothing) {
  // These are the values alice already has. The other spelling of her name only finds the account
  // and must not count as a change.
  UserCtx alice{.Username = "ALICE", .DisplayName = "Alice Doe", .UserStatus = "Active",
                .Privilege = "general"};
  const utils::FileStamp before = Stamp();
  ASSERT_TRUE(users_.Modify(alice));
  ASSERT_TRUE(users_.SetEnabled("alice", true));
  ASSERT_TRUE(users_.SetDisplayName("alice", "Alice Doe"));
  ASSERT_TRUE(users_.SetPrivilege("alice", "general"));
  // carol has neither an account nor a session here, and signing her out still succeeds without a
  // write.
  ASSERT_TRUE(users_.Logout("carol"));
  EXPECT_TRUE(Stamp() == before) << "the table was rewritten";

  // A real change is one write of the whole record.
  alice.DisplayName = "Alice D.";
  alice.Privilege = "administrator";
  alice.UserStatus = "Disabled";
  ASSERT_TRUE(users_.Modify(alice));
  EXPECT_FALSE(Stamp() == before);
  LocalAccount a = Account("alice");
  EXPECT_EQ(a.full_name, "Alice D.");
  EXPECT_EQ(a.groups, std::vector<std::string>{"Administrators"});
  EXPECT_FALSE(a.enabled);
  // Asked through users_, whose own write came just before; Account reads through another store
  // and could not show a stale cache.
  EXPECT_EQ(*users_.GetPrivilege("alice"), "administrator") << "the cache holds the new state";
}

}  // namespace
}  // namespace orvexa::user::platform
