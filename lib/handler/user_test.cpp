#include "lib/handler/user.h"

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/activity/testing/test_connection.h"
#include "lib/handler/testing/test_support.h"

namespace orvexa::handler {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::Account;
using testing::Answer;
using testing::Ctx;
using testing::DoneCall;
using testing::HandlerEnv;
using testing::Info;

// Keeps the order of the calls, so callers can check the completion order as well. A forbidden
// call for alice becomes "alice:forbidden", any other "alice:ok".
std::vector<std::string> DoneNames(const std::vector<DoneCall>& calls) {
  std::vector<std::string> out;
  for (const DoneCall& c : calls) out.push_back(c.username + (c.forbidden ? ":forbidden" : ":ok"));
  return out;
}

// The id_type decides how not_found and forbidden are read. With the default "ID" they hold
// identifiers such as "u1"; tests that pass "Username" put account names there instead.
protocol::UserInfos ById(std::vector<std::string> not_found, std::vector<std::string> forbidden,
                         std::vector<protocol::UserInfo> users, std::string id_type = "ID") {
  protocol::UserInfos infos;
  infos.NotFound = std::move(not_found);
  infos.Forbidden = std::move(forbidden);
  infos.Users = std::move(users);
  infos.IDType = std::move(id_type);
  return infos;
}

// Builds a new User for each call, so a test that calls this twice carries nothing over in the
// handler object; the stores and the table in env persist.
void Handle(HandlerEnv& env, const protocol::UserInfos& infos) {
  User(env.MakeDeps()).Handle(Answer(infos));
}

// ---------------------------------------------------------------------------
// Sign-outs, renames, privileges and activities of one answer about alice.

struct AnswerCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and use
  // letters, digits or underscores, as GoogleTest requires.
  std::string name;
  // alice's account before the answer.
  bool enabled = true;
  // The account's real group. It is set apart from stored_privilege, so a case can let the two
  // differ, as SudoOnAGeneralAccount does.
  std::string group = "Users";
  std::vector<std::string> sessions = {"alice", "bob"};
  // alice's stored record (salt s1, verifier v1).
  std::string stored_status = "Active";
  std::string stored_privilege = "general";
  protocol::UserInfos answer;
  // After the answer.
  std::string account;  // the name alice's account has now
  // Compared in order, so list the remaining sessions in the order they have in `sessions`.
  std::vector<std::string> want_sessions;
  // This default and the next describe an enabled account without administrator rights, so a case
  // sets them where the answer leads elsewhere.
  bool want_enabled = true;
  bool want_admin = false;
  std::vector<std::string> want_activities;
  // Written in the form DoneNames returns, in completion order.
  std::vector<std::string> want_done;
  std::vector<std::string> want_stored;
};

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// Stores alice as u1, applies one answer and checks sessions, account, activities, completions and
// stores together, so an unwanted side effect fails the case too. The env is local, so cases share
// no state.
TEST_P(AnswerTest, AppliesTheAnswer) {
  const AnswerCase& c = GetParam();
  HandlerEnv env;
  // bob is a bystander with his own account and record. The cases expect his session and record to
  // survive, which exposes a change that reaches past alice.
  env.WriteTable({{"alice", c.enabled, {c.group}}, {"bob"}}, c.sessions);
  // Version 3 is the starting point: the Unchanged case answers with version 4 and otherwise equal
  // data, to show that a newer version by itself signs nobody out.
  protocol::UserInfo stored = Info("u1", "alice", "s1", "v1", c.stored_status, c.stored_privilege, 3);
  env.Store(Ctx(stored));
  env.Store(Ctx(Info("u2", "bob")));

  Handle(env, c.answer);

  EXPECT_EQ(env.SessionUsers(), c.want_sessions);
  // Stops here if the account is missing under its expected name, since the checks below look it
  // up by that name.
  ASSERT_FALSE(env.AccountJson(c.account).is_null()) << c.account;
  EXPECT_EQ(env.Enabled(c.account), c.want_enabled);
  EXPECT_EQ(env.InGroup(c.account, "Administrators"), c.want_admin);
  // The two groups exclude each other: raising alice must also take her out of Users, and lowering
  // her must put her back.
  EXPECT_EQ(env.InGroup(c.account, "Users"), !c.want_admin);
  EXPECT_EQ(env.Activities(), c.want_activities);
  EXPECT_EQ(DoneNames(env.Logins().Calls()), c.want_done);
  EXPECT_THAT(env.StoredNames(), ::testing::UnorderedElementsAreArray(c.want_stored));
}

std::vector<AnswerCase> AnswerCases() {
  std::vector<AnswerCase> cases;
  // Takes the case by value, so add(c) copies it before the move into the vector.
  auto add = [&](AnswerCase c) { cases.push_back(std::move(c)); };
  {
    AnswerCase c;
    // A user the directory no longer knows loses the session and the stored record, but the
    // account stays in the table, disabled. The sign-out is recorded before the disabling.
    c.name = "NotFoundById";
    c.answer = ById({"u1"}, {}, {});
    c.account = "alice";
    c.want_sessions = {"bob"};
    c.want_enabled = false;
    c.want_activities = {"user_signed_out(alice, PC1)", "user_disabled(alice, PC1)"};
    c.want_done = {"alice:forbidden"};
    c.want_stored = {"bob"};
    add(c);
  }
  {
    AnswerCase c;
    // "ALICE" finds the stored "alice" regardless of letter case. Activities and completion then
    // use the stored spelling, not the one from the answer.
    c.name = "ForbiddenByNameInOtherCase";
    c.answer = ById({}, {"ALICE"}, {}, "Username");
    c.account = "alice";
    c.want_sessions = {"bob"};
    c.want_enabled = false;
    c.want_activities = {"user_signed_out(alice, PC1)", "user_disabled(alice, PC1)"};
    c.want_done = {"alice:forbidden"};
    c.want_stored = {"bob"};
    add(c);
  }
  {
    AnswerCase c;
    // Since the account is already disabled, no user_disabled activity is expected, though the
    // sign-out is still recorded.
    c.name = "ForbiddenAccountAlreadyDisabledWithoutSession";
    c.enabled = false;
    c.sessions = {"bob"};
    c.answer = ById({}, {"u1"}, {});
    c.account = "alice";
    c.want_sessions = {"bob"};
    c.want_enabled = false;
    // The table's sign-out succeeds without a session.
    c.want_activities = {"user_signed_out(alice, PC1)"};
    c.want_done = {"alice:forbidden"};
    c.want_stored = {"bob"};
    add(c);
  }
  {
    AnswerCase c;
    // A sign-in waiting for this user is completed even when nothing has changed.
    c.name = "Unchanged";
    c.answer = ById({}, {}, {Info("u1", "alice", "s1", "v1", "Active", "general", 4)});
    c.account = "alice";
    c.want_sessions = {"alice", "bob"};
    c.want_done = {"alice:ok"};
    c.want_stored = {"alice", "bob"};
    add(c);
  }
  {
    AnswerCase c;
    // A new salt with the same verifier already counts as a password change. It ends the session,
    // yet the completion is ok because the user is still allowed.
    c.name = "SaltChanged";
    c.answer = ById({}, {}, {Info("u1", "alice", "s2", "v1")});
    c.account = "alice";
    c.want_sessions = {"bob"};
    c.want_activities = {"user_signed_out(alice, PC1)"};
    c.want_done = {"alice:ok"};
    c.want_stored = {"alice", "bob"};
    add(c);
  }
  {
    AnswerCase c;
    // The counterpart to SaltChanged: the salt stays s1 and the verifier alone moves from v1 to
    // v2, with the same outcome.
    c.name = "VerifierChanged";
    c.answer = ById({}, {}, {Info("u1", "alice", "s1", "v2")});
    c.account = "alice";
    c.want_sessions = {"bob"};
    c.want_activities = {"user_signed_out(alice, PC1)"};
    c.want_done = {"alice:ok"};
    c.want_stored = {"alice", "bob"};
    add(c);
  }
  {
    AnswerCase c;
    // Leaving "Active" for "Staged" ends the session but does not disable the account, so there is
    // no user_disabled activity.
    c.name = "StatusStaged";
    c.answer = ById({}, {}, {Info("u1", "alice", "s1", "v1", "Staged")});
    c.account = "alice";
    c.want_sessions = {"bob"};
    c.want_activities = {"user_signed_out(alice, PC1)"};
    c.want_done = {"alice:ok"};
    c.want_stored = {"alice", "bob"};
    add(c);
  }
  {
    // Signed out even without a session, then disabled by Modify.
    AnswerCase c;
    // Unlike a forbidden user, one with status "Disabled" keeps the stored record and is completed
    // as ok; the account alone is switched off.
    c.name = "StatusDisabled";
    c.sessions = {"bob"};
    c.answer = ById({}, {}, {Info("u1", "alice", "s1", "v1", "Disabled")});
    c.account = "alice";
    c.want_sessions = {"bob"};
    c.want_enabled = false;
    c.want_activities = {"user_signed_out(alice, PC1)", "user_disabled(alice, PC1)"};
    c.want_done = {"alice:ok"};
    c.want_stored = {"alice", "bob"};
    add(c);
  }
  {
    AnswerCase c;
    // Going from "Disabled" back to "Active" is a status change too, but it must not end the
    // session.
    c.name = "EnabledAgain";
    c.enabled = false;
    c.stored_status = "Disabled";
    c.answer = ById({}, {}, {Info("u1", "alice")});
    c.account = "alice";
    c.want_sessions = {"alice", "bob"};
    c.want_enabled = true;
    c.want_activities = {"user_enabled(alice, PC1)"};
    c.want_done = {"alice:ok"};
    c.want_stored = {"alice", "bob"};
    add(c);
  }
  {
    // The old name is signed out; no sign-out activity for it.
    AnswerCase c;
    c.name = "Renamed";
    c.sessions = {"bob", "alice"};
    c.answer = ById({}, {}, {Info("u1", "alicia")});
    c.account = "alicia";
    c.want_sessions = {"bob"};
    c.want_activities = {"user_renamed(alice, alicia, PC1)"};
    c.want_done = {"alicia:ok"};
    c.want_stored = {"alicia", "bob"};
    add(c);
  }
  {
    AnswerCase c;
    c.name = "RenamedWithNewSalt";
    c.answer = ById({}, {}, {Info("u1", "alicia", "s9")});
    c.account = "alicia";
    // alice's session goes with the rename; the password change then signs
    // out the new name (no session left: still a success) and is recorded
    // under the old name.
    c.want_sessions = {"bob"};
    c.want_activities = {"user_renamed(alice, alicia, PC1)", "user_signed_out(alice, PC1)"};
    c.want_done = {"alicia:ok"};
    c.want_stored = {"alicia", "bob"};
    add(c);
  }
  {
    AnswerCase c;
    // Lowering an administrator ends the session, so that no session keeps the old rights. That
    // sign-out has no activity of its own; the privilege change is the single entry.
    c.name = "AdministratorLoweredToGeneral";
    c.group = "Administrators";
    c.stored_privilege = "administrator";
    c.answer = ById({}, {}, {Info("u1", "alice", "s1", "v1", "Active", "general")});
    c.account = "alice";
    c.want_sessions = {"bob"};
    c.want_admin = false;
    c.want_activities = {"user_privilege_changed(alice, administrator, normal user, PC1)"};
    c.want_done = {"alice:ok"};
    c.want_stored = {"alice", "bob"};
    add(c);
  }
  {
    AnswerCase c;
    // On the account "sudo" counts as a normal user, so the result equals that of lowering to
    // "general".
    c.name = "AdministratorLoweredToSudo";
    c.group = "Administrators";
    c.stored_privilege = "administrator";
    c.answer = ById({}, {}, {Info("u1", "alice", "s1", "v1", "Active", "sudo")});
    c.account = "alice";
    c.want_sessions = {"bob"};
    c.want_admin = false;
    c.want_activities = {"user_privilege_changed(alice, administrator, normal user, PC1)"};
    c.want_done = {"alice:ok"};
    c.want_stored = {"alice", "bob"};
    add(c);
  }
  {
    AnswerCase c;
    // Gaining rights leaves the session alone; compare the two lowering cases above.
    c.name = "GeneralRaisedToAdministrator";
    c.answer = ById({}, {}, {Info("u1", "alice", "s1", "v1", "Active", "administrator")});
    c.account = "alice";
    c.want_sessions = {"alice", "bob"};
    c.want_admin = true;
    c.want_activities = {"user_privilege_changed(alice, normal user, administrator, PC1)"};
    c.want_done = {"alice:ok"};
    c.want_stored = {"alice", "bob"};
    add(c);
  }
  {
    // The account reads back "general", so "sudo" counts as a change every
    // time, and it is no lowering.
    AnswerCase c;
    c.name = "SudoOnAGeneralAccount";
    c.stored_privilege = "sudo";
    c.answer = ById({}, {}, {Info("u1", "alice", "s1", "v1", "Active", "sudo")});
    c.account = "alice";
    c.want_sessions = {"alice", "bob"};
    c.want_activities = {"user_privilege_changed(alice, normal user, normal user, PC1)"};
    c.want_done = {"alice:ok"};
    c.want_stored = {"alice", "bob"};
    add(c);
  }
  return cases;
}

// The generator takes the case's name, giving tests such as
// Handler/AnswerTest.AppliesTheAnswer/SaltChanged instead of numbered ones.
INSTANTIATE_TEST_SUITE_P(Handler, AnswerTest, ::testing::ValuesIn(AnswerCases()),
                         [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------

TEST(UserHandler, RenamePastAConflict) {
  HandlerEnv env;
  env.WriteTable({{"alice"}, {"robert"}, {"robert-1"}}, {});
  env.Store(Ctx(Info("u1", "alice")));

  Handle(env, ById({}, {}, {Info("u1", "robert")}));

  // The holder of the name moved to the next free count.
  EXPECT_THAT(env.AccountNames(), ElementsAre("robert", "robert-2", "robert-1"));
  // The uid shows which account is which: 1001 belongs to the first row, formerly alice, and 1002
  // to the second, the displaced robert.
  EXPECT_EQ(env.AccountJson("robert")["uid"], 1001);
  EXPECT_EQ(env.AccountJson("robert-2")["uid"], 1002);
  EXPECT_EQ(env.AccountJson("robert")["full_name"], "robert Doe");
  // Moving the holder out of the way is not recorded; the directory user's rename is the one
  // activity.
  EXPECT_THAT(env.Activities(), ElementsAre("user_renamed(alice, robert, PC1)"));
  EXPECT_THAT(env.StoredNames(), ElementsAre("robert"));
}

// A name differing in letter case alone still means the same account. The table keeps "alice", the
// store takes the directory's "Alice", and the full name is still updated on the existing account.
TEST(UserHandler, LetterCaseOnlyIsNoRename) {
  HandlerEnv env;
  env.WriteTable({{"alice"}}, {"alice"});
  env.Store(Ctx(Info("u1", "alice")));

  Handle(env, ById({}, {}, {Info("u1", "Alice")}));

  EXPECT_THAT(env.AccountNames(), ElementsAre("alice"));
  EXPECT_THAT(env.SessionUsers(), ElementsAre("alice"));
  EXPECT_THAT(env.Activities(), IsEmpty());
  EXPECT_THAT(env.StoredNames(), ElementsAre("Alice"));
  EXPECT_EQ(env.AccountJson("alice")["full_name"], "Alice Doe");
}

TEST(UserHandler, ExcludedNamesAreNeverTouchedButCompleted) {
  HandlerEnv env;
  env.WriteTable({{"guest"}, {"vantorixaccount"}, {"Administrator", false, {"Administrators"}}},
                 {"guest", "vantorixaccount"});
  // A record of the guest account that somehow got stored stays as it is.
  env.Store(Ctx(Info("g1", "Guest")));
  // A snapshot of the whole table, so that a change to any account or session in it shows up
  // below.
  const std::string table = env.TableText();

  Handle(env, ById({"g1"}, {}, {Info("v1", "vantorixaccount", "s", "v", "Disabled", "administrator"),
                           Info("g2", "GUEST", "s", "v", "Disabled")}));
  Handle(env, ById({"guest"}, {"VantorixAccount"}, {}, "Username"));

  EXPECT_EQ(env.TableText(), table);
  EXPECT_THAT(env.StoredNames(), ElementsAre("Guest"));
  EXPECT_TRUE(Is(env.RandomRow("v1"), db::ErrorUserNotFound));
  EXPECT_THAT(env.Activities(), IsEmpty());
  // Within one answer completions run in reverse. The first answer files Guest, vantorixaccount
  // and GUEST, and the second Guest and VantorixAccount. "guest" is completed as "Guest", the
  // stored spelling, while VantorixAccount has no record and keeps the answer's.
  EXPECT_THAT(DoneNames(env.Logins().Calls()),
              ElementsAre("GUEST:ok", "vantorixaccount:ok", "Guest:forbidden",
                          "VantorixAccount:forbidden", "Guest:forbidden"));
}

TEST(UserHandler, IdTypeOtherThanIdOrUsernameMatchesNothing) {
  // The type is matched exactly, so "id" is not "ID". It governs the not-found and forbidden
  // lists; the users list is still applied, which is why bob ends up stored and completed.
  for (const std::string id_type : {"Name", "", "id"}) {
    HandlerEnv env;
    env.WriteTable({{"alice"}, {"bob"}}, {"alice"});
    env.Store(Ctx(Info("u1", "alice")));

    Handle(env, ById({"u1", "alice"}, {"alice"}, {Info("u2", "bob")}, id_type));

    EXPECT_THAT(env.StoredNames(), UnorderedElementsAre("alice", "bob")) << id_type;
    EXPECT_THAT(env.SessionUsers(), ElementsAre("alice"));
    EXPECT_TRUE(env.Enabled("alice"));
    EXPECT_THAT(DoneNames(env.Logins().Calls()), ElementsAre("bob:ok"));
  }
}

// A sign-in is completed by username. An unknown identifier leads to no name, whereas an unknown
// name can be completed as it stands.
TEST(UserHandler, UnmatchedIdentifiers) {
  HandlerEnv env;
  env.WriteTable({{"alice"}}, {"alice"});
  env.Store(Ctx(Info("u1", "alice")));
  const std::string table = env.TableText();

  // By identifier: nothing matched, nothing completed.
  Handle(env, ById({"u9"}, {"u8"}, {}));
  EXPECT_THAT(env.Logins().Calls(), IsEmpty());
  // By name: the waiting sign-in of that name is still completed.
  Handle(env, ById({}, {"carol"}, {}, "Username"));
  EXPECT_THAT(DoneNames(env.Logins().Calls()), ElementsAre("carol:forbidden"));

  EXPECT_EQ(env.TableText(), table);
  EXPECT_THAT(env.StoredNames(), ElementsAre("alice"));
  EXPECT_THAT(env.Activities(), IsEmpty());
}

// The lists are filed as not found, forbidden, then users, giving a, b, c, d here; completions
// then run from the end, d to a.
TEST(UserHandler, CompletionsRunLastFiledFirstAfterEveryEntry) {
  HandlerEnv env;
  env.WriteTable({{"a"}, {"b"}, {"c"}, {"d"}}, {});
  env.Store(Ctx(Info("u1", "a")));
  env.Store(Ctx(Info("u2", "b")));
  std::vector<std::vector<std::string>> stored_at_done;
  // Photographs the store at each completion. Had completions been mixed with the changes, the
  // snapshots would differ or still contain a or b.
  env.Logins().OnDone([&](const DoneCall&) { stored_at_done.push_back(env.StoredNames()); });

  Handle(env, ById({"u1"}, {"u2"}, {Info("u3", "c"), Info("u4", "d")}));

  std::vector<DoneCall> calls = env.Logins().Calls();
  EXPECT_THAT(DoneNames(calls), ElementsAre("d:ok", "c:ok", "b:forbidden", "a:forbidden"));
  // Every entry was applied before the first completion.
  ASSERT_EQ(stored_at_done.size(), 4u);
  for (const auto& names : stored_at_done) EXPECT_THAT(names, UnorderedElementsAre("c", "d"));
  // A user's completion carries the directory's record; a removed one only the name.
  EXPECT_EQ(calls[0].ctx, Ctx(Info("u4", "d")));
  UserCtx name_only;
  name_only.Username = "a";
  EXPECT_EQ(calls[3].ctx, name_only);
}

// A directory user with no local account gets none created. The disabled status and administrator
// privilege have nothing to act on, so the table stays as it was.
TEST(UserHandler, NewUserWithoutAccountOnlyLivesInTheStores) {
  HandlerEnv env;
  env.WriteTable({{"alice"}}, {"alice"});
  const std::string table = env.TableText();

  protocol::UserInfo carol = Info("u7", "carol", "s", "v", "Disabled", "administrator", 9);
  Handle(env, ById({}, {}, {carol}));

  EXPECT_EQ(env.TableText(), table);
  ASSERT_EQ(env.StoredUsers().size(), 1u);
  EXPECT_EQ(env.StoredUsers()[0], Ctx(carol));
  Result<db::RandomDbUserCtx> row = env.RandomRow("u7");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Username, "carol");
  EXPECT_EQ(row->FullName, "carol Doe");
  // With no earlier row to carry the mark over from, a new user starts as dirty.
  EXPECT_TRUE(row->PwDirty);
  EXPECT_EQ(row->HashType, "argon2id");
  EXPECT_EQ(row->HashMeta, "m=65536");
  EXPECT_THAT(env.Activities(), IsEmpty());
}

TEST(UserHandler, AUserOnlyLookedUpIsHandedOnButNotKept) {
  const struct {
    const char* name;
    bool looked_up;  // every pending request for carol is a look-up
    bool stored;     // the stores hold carol before the answer
    bool account;    // the PC has an account named carol
    bool kept;       // the answer is in the stores after
  } cases[] = {
      {"a look-up alone keeps nothing", true, false, false, false},
      {"a sign-in keeps the user", false, false, false, true},
      {"a stored user follows the directory", true, true, false, true},
      {"a user with an account follows the directory", true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerEnv env;
    std::vector<testing::Account> accounts = {{"alice"}};
    if (c.account) accounts.push_back({"carol", true, {"Users"}, "old name"});
    env.WriteTable(accounts, {});
    if (c.stored) env.Store(Ctx(Info("u7", "carol", "s", "v", "Active", "general", 1)));
    if (c.looked_up) env.Logins().LookedUp("Carol");
    const std::string table = env.TableText();

    protocol::UserInfo carol = Info("u7", "carol", "s", "v", "Active", "general", 2);
    Handle(env, ById({}, {}, {carol}, "Username"));

    // The waiting callers get the record whatever is kept.
    std::vector<DoneCall> calls = env.Logins().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ctx, Ctx(carol));
    EXPECT_FALSE(calls[0].forbidden);
    if (c.kept) {
      EXPECT_THAT(env.StoredUsers(), ElementsAre(Ctx(carol)));
      EXPECT_TRUE(env.RandomRow("u7").has_value());
    } else {
      EXPECT_THAT(env.StoredUsers(), IsEmpty());
      EXPECT_FALSE(env.RandomRow("u7").has_value());
    }
    EXPECT_EQ(env.TableText() != table, c.account) << "only carol's own account takes the directory's settings";
    EXPECT_THAT(env.Activities(), IsEmpty());
  }
}

TEST(UserHandler, NewUserWithAccountTakesTheDirectorySettings) {
  HandlerEnv env;
  env.WriteTable({{"carol", true, {"Users"}, "old name"}}, {"carol"});

  Handle(env, ById({}, {}, {Info("u7", "carol", "s", "v", "Active", "administrator")}));

  // A new user is not signed out.
  EXPECT_THAT(env.SessionUsers(), ElementsAre("carol"));
  EXPECT_EQ(env.AccountJson("carol")["full_name"], "carol Doe");
  EXPECT_TRUE(env.InGroup("carol", "Administrators"));
  // The old value "normal user" comes from the account's group, as no stored record exists to
  // compare with.
  EXPECT_THAT(env.Activities(),
              ElementsAre("user_privilege_changed(carol, normal user, administrator, PC1)"));
}

// The new mark is the old one or a changed salt: false with s1 stays false, false with s2 becomes
// true, and a mark that is already true is not cleared by either salt.
TEST(UserHandler, PasswordMarkIsCarriedOver) {
  struct Case {
    bool stored_dirty;
    std::string new_salt;
    bool want_dirty;
  };
  const Case cases[] = {
      {true, "s1", true},
      {false, "s1", false},
      {false, "s2", true},
      {true, "s2", true},
  };
  for (const Case& c : cases) {
    HandlerEnv env;
    // No accounts at all: the row is updated without one.
    env.WriteTable({}, {});
    env.Store(Ctx(Info("u1", "alice")), c.stored_dirty, 42);

    Handle(env, ById({}, {}, {Info("u1", "alice", c.new_salt)}));

    Result<db::RandomDbUserCtx> row = env.RandomRow("u1");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->PwDirty, c.want_dirty) << c.stored_dirty << " " << c.new_salt;
    // The last login survives the update, while the full name is taken from the new record.
    EXPECT_EQ(row->LastLogin, 42);
    EXPECT_EQ(row->FullName, "alice Doe");
  }
}

TEST(UserHandler, AnEmptyIdentifierNamesNoStoredUser) {
  HandlerEnv env;
  env.WriteTable({{"alice"}}, {"alice"});
  env.Store(Ctx(Info("u1", "alice")));

  // If this entry were taken for u1, alice would be renamed to mallory and signed out because of
  // the new salt.
  Handle(env, ById({}, {}, {Info("", "mallory", "s9")}));

  EXPECT_THAT(env.AccountNames(), ElementsAre("alice"));
  EXPECT_THAT(env.SessionUsers(), ElementsAre("alice"));
  EXPECT_THAT(env.Activities(), IsEmpty());
  Result<UserCtx> alice = env.Verifiers().GetByUserID("u1");
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(alice->Username, "alice");
}

// An answer that is not JSON, or has a number where the users list belongs, is dropped as a whole.
// The raw text is passed directly, since the helper builds answers from a valid UserInfos.
TEST(UserHandler, UnparsableAnswerChangesAndCompletesNothing) {
  HandlerEnv env;
  env.WriteTable({{"alice"}}, {"alice"});
  env.Store(Ctx(Info("u1", "alice")));
  User(env.MakeDeps()).Handle("{\"users\": 5}");
  User(env.MakeDeps()).Handle("not json");
  EXPECT_THAT(env.Logins().Calls(), IsEmpty());
  EXPECT_THAT(env.StoredNames(), ElementsAre("alice"));
}

// Null lists count as empty and do not spoil the rest of the answer. The name for the completion
// comes from alice's stored record, and her removal from both stores needs no account.
TEST(UserHandler, NullUsersWithOneNotFound) {
  HandlerEnv env;
  env.WriteTable({}, {});
  env.Store(Ctx(Info("u1", "alice")));
  User(env.MakeDeps()).Handle(R"({"notFound":["u1"],"forbidden":null,"users":null,"idType":"ID"})");
  EXPECT_THAT(env.StoredNames(), IsEmpty());
  EXPECT_TRUE(Is(env.RandomRow("u1"), db::ErrorUserNotFound));
  EXPECT_THAT(DoneNames(env.Logins().Calls()), ElementsAre("alice:forbidden"));
}

// ---------------------------------------------------------------------------
// SyncUser

// The account layer over the table file, with chosen Modify calls failing
// and a record of the List and Modify calls.
class ObservedLayer : public user::platform::UserPlatform {
 public:
  using UserPlatform::UserPlatform;

  Result<std::vector<std::string>> List() override {
    Note("List");
    // The sleep follows the log entry and holds no lock, so another run could slip its calls in
    // here if SyncUser let runs overlap.
    std::this_thread::sleep_for(list_delay);
    return UserPlatform::List();
  }
  Result<void> Modify(const UserCtx& ctx) override {
    // Logged before the refusal, so that failed attempts are counted too.
    Note("Modify " + ctx.Username);
    if (fail_modify.count(ctx.Username) != 0) return Fail(std::string("modify refused"));
    return UserPlatform::Modify(ctx);
  }
  // Returns a copy made under the lock, which stays valid while other threads keep logging.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  // Neither this nor list_delay is guarded by mu, so set them while no sync is running.
  std::set<std::string> fail_modify;
  std::chrono::milliseconds list_delay{0};

 private:
  void Note(std::string call) {
    std::lock_guard l(mu);
    calls.push_back(std::move(call));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class SyncUserTest : public ::testing::Test {
 protected:
  // The requests written so far, as "idType: id/version id/version ...".
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const protocol::Message& m : run_->Conn().Messages()) {
      EXPECT_EQ(m.Channel, "user");
      auto req = protocol::Unmarshal<protocol::GetUsers>(m.Data);
      EXPECT_TRUE(req.has_value());
      std::string s = req->IDType + ":";
      // In a "Username" request the ID field carries the account name, with version 0, as in
      // "Username: bob/0". Stored users appear as "ID: u1/4".
      for (const auto& u : req->Users) s += " " + u.ID + "/" + std::to_string(u.Version);
      out.push_back(s);
    }
    return out;
  }
  // Waits until `n` requests were written, then a little longer to see
  // that no more follow.
  std::vector<std::string> RequestsAfter(std::size_t n) {
    if (n > 0) {
      EXPECT_TRUE(run_->Conn().WaitWritten(n, 3s));
    }
    std::this_thread::sleep_for(50ms);
    return Requests();
  }

  HandlerEnv env_;
  websocket::conversation conv_{1s};
  // Declared after conv_, so it is destroyed first and does not outlive the conversation it uses.
  std::unique_ptr<orvexa::testing::RunningConversation> run_ =
      std::make_unique<orvexa::testing::RunningConversation>(conv_);
};

TEST(SyncUser, RemoteRequests) {
  websocket::conversation conv_{1s};
  struct Case {
    std::string name;
    std::vector<std::string> accounts;
    std::vector<protocol::UserInfo> stored;
    std::vector<std::string> want;
  };
  // Stored users are asked for by identifier and version, the other accounts by name, and excluded
  // names not at all. So alice at version 7 gives "ID: u1/7" and bob "Username: bob/0". "ALICE"
  // matches the stored alice, which saves a request by name, and carol, who has no account, is
  // pruned before the request is built.
  const Case cases[] = {
      {"StoredAndLocal",
       {"alice", "guest", "bob", "vantorixaccount"},
       {Info("u1", "alice", "s", "v", "Active", "general", 7)},
       {"ID: u1/7", "Username: bob/0"}},
      {"NothingStored", {"alice", "bob"}, {}, {"Username: alice/0 bob/0"}},
      {"AllLocalStored",
       {"ALICE"},
       {Info("u1", "alice", "s", "v", "Active", "general", 2)},
       {"ID: u1/2"}},
      {"OnlyExcludedAccounts", {"Guest", "vantorixaccount"}, {}, {}},
      {"StoredUserWithoutAccountIsPruned",
       {"alice"},
       {Info("u1", "alice", "s", "v", "Active", "general", 2),
        Info("u3", "carol", "s", "v", "Active", "general", 5)},
       {"ID: u1/2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerEnv env;
    std::vector<Account> accounts;
    for (const std::string& a : c.accounts) accounts.push_back({a});
    env.WriteTable(accounts, {});
    for (const auto& u : c.stored) env.Store(Ctx(u));
    orvexa::testing::RunningConversation run(conv_);

    EXPECT_TRUE(SyncUser(false, env.MakeDeps(conv_)).has_value());

    // Requests can be written after SyncUser has returned, so wait for the expected number. The
    // pause below gives surplus ones time to appear.
    if (!c.want.empty()) {

      EXPECT_TRUE(run.Conn().WaitWritten(c.want.size(), 3s));

    }
    std::this_thread::sleep_for(30ms);
    std::vector<std::string> got;
    for (const protocol::Message& m : run.Conn().Messages()) {
      auto req = protocol::Unmarshal<protocol::GetUsers>(m.Data);
      ASSERT_TRUE(req.has_value());
      std::string s = req->IDType + ":";
      for (const auto& u : req->Users) s += " " + u.ID + "/" + std::to_string(u.Version);
      got.push_back(s);
    }
    // Order counts: the request by identifier comes before the one by name.
    EXPECT_EQ(got, c.want);
    if (c.name == "StoredUserWithoutAccountIsPruned") {
      EXPECT_THAT(env.StoredNames(), ElementsAre("alice"));
      EXPECT_TRUE(Is(env.RandomRow("u3"), db::ErrorUserNotFound));
      EXPECT_TRUE(env.RandomRow("u1").has_value());
    }
  }
}

TEST_F(SyncUserTest, FirstLocalRunGoesRemoteThenLocalRunsApplyTheStore) {
  env_.WriteTable({{"alice", true, {"Users"}, "old"}, {"bob"}}, {});
  env_.Store(Ctx(Info("u1", "alice", "s", "v", "Active", "administrator", 4)));

  // Remote, because nothing was seen before.
  EXPECT_TRUE(SyncUser(true, env_.MakeDeps(conv_)).has_value());
  EXPECT_THAT(RequestsAfter(2), ElementsAre("ID: u1/4", "Username: bob/0"));
  // A remote run just asks; it does not apply the stored record, so the old full name is still
  // there.
  EXPECT_EQ(env_.AccountJson("alice")["full_name"], "old");

  // Same accounts: local mode applies the stored record, sends nothing.
  EXPECT_TRUE(SyncUser(true, env_.MakeDeps(conv_)).has_value());
  EXPECT_THAT(RequestsAfter(2), ::testing::SizeIs(2));
  EXPECT_EQ(env_.AccountJson("alice")["full_name"], "alice Doe");
  EXPECT_TRUE(env_.InGroup("alice", "Administrators"));

  // A new account switches to remote mode; a vanished one only prunes.
  env_.WriteTable({{"alice"}, {"carol"}}, {});
  EXPECT_TRUE(SyncUser(true, env_.MakeDeps(conv_)).has_value());
  EXPECT_THAT(RequestsAfter(4), ElementsAre("ID: u1/4", "Username: bob/0", "ID: u1/4",
                                            "Username: carol/0"));
  // carol was seen in the previous run, so this run stays local and sends nothing. It still
  // removes alice's record, as her account is gone.
  env_.WriteTable({{"carol"}}, {});
  EXPECT_TRUE(SyncUser(true, env_.MakeDeps(conv_)).has_value());
  EXPECT_THAT(RequestsAfter(4), ::testing::SizeIs(4));
  EXPECT_THAT(env_.StoredNames(), IsEmpty());
}

// A local run goes on after a failed Modify, and a later success replaces the error. Failing the
// first user therefore returns success, and failing the last returns the error.
TEST_F(SyncUserTest, LocalModeResultIsTheLastModify) {
  env_.WriteTable({{"alice"}, {"bob"}}, {});
  env_.Store(Ctx(Info("u1", "alice")));
  env_.Store(Ctx(Info("u2", "bob")));
  auto layer = std::make_shared<ObservedLayer>(env_.TablePath());
  env_.SetLayer(layer);
  ASSERT_TRUE(SyncUser(false, env_.MakeDeps(conv_)).has_value());  // sees the accounts

  // The order is read from the store instead of assumed, because the test has to know which user
  // is modified last.
  std::vector<std::string> order = env_.StoredNames();
  ASSERT_EQ(order.size(), 2u);
  layer->fail_modify = {order[0]};
  EXPECT_TRUE(SyncUser(true, env_.MakeDeps(conv_)).has_value());
  layer->fail_modify = {order[1]};
  Result<void> r = SyncUser(true, env_.MakeDeps(conv_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "modify refused");
  // Both were tried in each run.
  std::vector<std::string> calls = layer->Calls();
  // Two calls for two local runs; the remote run before them modifies nobody.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Modify " + order[0]), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Modify " + order[1]), 2);
}

TEST_F(SyncUserTest, FailingListStopsTheRun) {
  // No table file: the account layer fails instead of answering "no accounts",
  // so the stores are not pruned.
  env_.Store(Ctx(Info("u1", "alice")));
  EXPECT_FALSE(SyncUser(false, env_.MakeDeps(conv_)).has_value());
  EXPECT_THAT(env_.StoredNames(), ElementsAre("alice"));
  EXPECT_THAT(RequestsAfter(0), IsEmpty());
}

// Two threads do three local runs each over five users. The log shows whether SyncUser lets one
// run finish before the next begins.
TEST_F(SyncUserTest, OverlappingRunsDoNotInterleave) {
  std::vector<Account> accounts;
  for (int i = 0; i < 5; ++i) {
    std::string name = "user" + std::to_string(i);
    accounts.push_back({name});
    env_.Store(Ctx(Info("u" + std::to_string(i), name)));
  }
  env_.WriteTable(accounts, {});
  auto layer = std::make_shared<ObservedLayer>(env_.TablePath());
  env_.SetLayer(layer);
  ASSERT_TRUE(SyncUser(false, env_.MakeDeps(conv_)).has_value());  // later runs are local
  // Stretches each run at its start, making an overlap likely to show in the log.
  layer->list_delay = 20ms;

  std::atomic<int> failures{0};
  auto worker = [&] {
    for (int i = 0; i < 3; ++i) {
      if (!SyncUser(true, env_.MakeDeps(conv_))) ++failures;
    }
  };
  std::thread t1(worker), t2(worker);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);

  // Each run is its List followed by its five Modify calls, never mixed
  // with another run's.
  std::vector<std::string> calls = layer->Calls();
  // The remote run logged its List and no Modify, so removing one entry lines up the groups below.
  calls.erase(calls.begin());  // the first, remote run
  // Six runs of one List and five Modify calls make 36 entries; run 2, for example, starts at
  // index 12.
  ASSERT_EQ(calls.size(), 6u * 6u);
  for (std::size_t run = 0; run < 6; ++run) {
    EXPECT_EQ(calls[run * 6], "List") << run;
    for (std::size_t k = 1; k < 6; ++k) {
      // Checks the prefix alone, so the order of users within a run is left open.
      EXPECT_EQ(calls[run * 6 + k].rfind("Modify ", 0), 0u) << run << " " << k;
    }
  }
  // The one request is from the first run, which asked for all five stored users at once; the six
  // local runs sent none.
  EXPECT_THAT(RequestsAfter(1), ::testing::SizeIs(1));
}

}  // namespace
}  // namespace orvexa::handler
