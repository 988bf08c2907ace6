/*
 * Checks the state's JSON round trip, the refusal of damaged files, the password records, the user
 * lookups and the ids, all in memory. The StateFile tests work on a real file in a temporary
 * directory and cover creation, file mode, failed changes and competing writers. They compare
 * stamps and reloaded contents to tell whether a write took place.
 */
#include "tools/directory-server/state.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/srp/password.h"
#include "lib/srp/srp.h"
#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::directory {
namespace {

using orvexa::testing::TempDir;

// Every call gives a new id, so users of the same name still differ. No password is set.
UserRecord User(const std::string& name) {
  UserRecord u;
  u.id = NewUuid();
  u.username = name;
  u.display_name = name + " Doe";
  return u;
}

TEST(StateTest, RoundTripKeepsEveryField) {
  auto s = NewState("acme");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->master_key.size(), kMasterKeySize);
  DeviceRecord d;
  d.uuid = "4c4c4544-0042-3510-8051-b4c04f4e4d32";
  d.tenant = "acme";
  d.status = "updated";
  d.hostname = "pc1";
  d.public_key_pem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  // The explicit length keeps the leading zero byte, at which a plain C string would end; 15
  // covers the 14 characters and the closing zero.
  d.device_key = std::string("\x00\x01\xff\x80 key bytes", 15);
  s->PutDevice(d);
  UserRecord u = User("alice");
  ASSERT_TRUE(SetPassword(u, "pw"));
  // The values from here on differ from the defaults of UserRecord, so a field lost on the way
  // would come back as its default and fail the comparison.
  u.uid = 1001;
  u.gid = 1002;
  u.totp_key = "JBSWY3DP";
  u.privilege = "administrator";
  u.status = "Disabled";
  u.version = 7;
  u.forbidden = true;
  s->users.push_back(u);

  auto back = ParseState(SerializeState(*s));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->tenant, "acme");
  EXPECT_EQ(back->master_key, s->master_key);
  ASSERT_EQ(back->devices.size(), 1u);
  EXPECT_EQ(back->devices[0].device_key, d.device_key);
  EXPECT_EQ(back->devices[0].public_key_pem, d.public_key_pem);
  EXPECT_EQ(back->devices[0].status, "updated");
  ASSERT_EQ(back->users.size(), 1u);
  EXPECT_EQ(back->users[0].ToUserInfo(), u.ToUserInfo());
  // Checked apart, since ToUserInfo leaves `forbidden` out.
  EXPECT_TRUE(back->users[0].forbidden);
}

TEST(StateTest, ParseRefusesDamagedFiles) {
  // The texts fail at successive stages of ParseState: the JSON syntax, the object check, the
  // format number, the master key and a device's key.
  for (const char* text : {"", "[]", "{\"format\":2}", "{\"format\":1,\"master_key\":\"!!\"}",
                           "{\"format\":1,\"master_key\":\"\",\"devices\":[{\"device_key\":\"*\"}]}"}) {
    EXPECT_FALSE(ParseState(text)) << text;
  }
}

TEST(StateTest, PasswordMakesTheVerifierTheSignInClientExpects) {
  UserRecord u = User("alice");
  ASSERT_TRUE(SetPassword(u, "correct horse"));
  EXPECT_EQ(u.hash_type, srp::kHashTypeSha256);
  // The salt's hexadecimal text and its minimal bytes describe the same bytes.
  std::string salt = srp::NumberFromString(u.srp_salt).Bytes();
  EXPECT_EQ(salt.size(), 16u);
  const srp::Group* g = srp::FindGroup(srp::RFC5054Group2048);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(srp::NumberFromString(u.srp_verifier),
            srp::MakeVerifier(*g, salt, u.id, "correct horse"));
  EXPECT_TRUE(CheckPassword(u, "correct horse"));
  EXPECT_FALSE(CheckPassword(u, "Correct horse"));

  // The copy keeps the id, so identity and password are the same and only the salt can make a
  // difference.
  UserRecord again = u;
  ASSERT_TRUE(SetPassword(again, "correct horse"));
  EXPECT_NE(again.srp_salt, u.srp_salt);  // a fresh salt every time
}

TEST(StateTest, FindsUsersByIdOrNameWithoutRegardToCase) {
  State s;
  s.users = {User("alice"), User("Bob")};
  EXPECT_EQ(s.FindUserByName("ALICE"), &s.users[0]);
  EXPECT_EQ(s.FindUserByName("bob"), &s.users[1]);
  EXPECT_EQ(s.FindUser(s.users[1].id), &s.users[1]);
  // The lookup by id does not fall back to names; FindUser is the one that tries both.
  EXPECT_EQ(s.FindUserById("alice"), nullptr);
  EXPECT_EQ(s.FindUser("carol"), nullptr);
}

TEST(StateFileTest, UpdateCreatesWritesWholeAndKeepsSecretsPrivate) {
  TempDir dir;
  StateFile file(dir / "state.json");
  EXPECT_TRUE(Is(file.Load(), ErrNotExist));
  EXPECT_FALSE(file.Update([](State&) { return Ok(); }));  // no file, no way to make one

  auto made = file.Update([](State& s) {
    s.users.push_back(User("alice"));
    return Ok();
  }, [] { return NewState("acme"); });
  ASSERT_TRUE(made) << made.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(file.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string stamp = file.Stamp();
  EXPECT_FALSE(stamp.empty());

  // A failing change writes nothing.
  auto failed = file.Update([](State& s) -> Result<void> {
    // Empties the list before failing, to show that edits made to the loaded copy do not reach the
    // file.
    s.users.clear();
    return Fail("no");
  });
  EXPECT_FALSE(failed);
  auto loaded = file.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->users.size(), 1u);
  EXPECT_EQ(loaded->master_key, made->master_key);
  // An equal stamp shows that the file was not even rewritten with the same content.
  EXPECT_EQ(file.Stamp(), stamp);
}

// Eight threads each add one user. Without a lock spanning read and write, two of them could load
// the same list and the later write would drop the other's user, leaving fewer than 8.
TEST(StateFileTest, ConcurrentUpdatesAreNotLost) {
  TempDir dir;
  StateFile file(dir / "state.json");
  // The file is made first, because the writers pass no `create` and would fail on a missing one.
  ASSERT_TRUE(file.Update([](State&) { return Ok(); }, [] { return NewState("acme"); }));
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      StateFile mine(file.Path());  // a writer of its own, as another process would be
      auto r = mine.Update([&](State& s) {
        s.users.push_back(User("user" + std::to_string(i)));
        return Ok();
      });
      EXPECT_TRUE(r);
    });
  }
  for (auto& t : writers) t.join();
  auto loaded = file.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->users.size(), 8u);
}

TEST(StateTest, NewUuidsAreVersion4AndDistinct) {
  std::string a = NewUuid();
  std::string b = NewUuid();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // Position 14 follows the groups of 8 and 4 digits and their two hyphens, and holds the version;
  // position 19 starts the next group and holds the variant, which allows 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
}  // namespace orvexa::directory
