/*
 * Checks the password derivation in three ways: against a hash computed separately, with digests
 * made unavailable, and through a whole exchange between a client and a server. The last test
 * covers the form of the salts.
 */
#include "lib/srp/password.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/srp/testing/no_digests.h"

namespace orvexa::srp {
namespace {

// A one-shot digest of its own, so that DeriveX is not measured against the helper it is built on.
std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_sha256(), nullptr);
  return out;
}

TEST(PasswordTest, DeriveXIsHashOfSaltAndInnerHash) {
  std::string salt = "\x01\x02\x03\x04";
  BigNum x = DeriveX(salt, "u-1", "pw");
  EXPECT_EQ(x.Bytes(), BigNum::FromBytes(Sha256(salt + Sha256("u-1:pw"))).Bytes());
  EXPECT_EQ(x, DeriveX(salt, "u-1", "pw"));
  EXPECT_FALSE(x == DeriveX("\x05", "u-1", "pw"));
  EXPECT_FALSE(x == DeriveX(salt, "u-2", "pw"));
  EXPECT_FALSE(x == DeriveX(salt, "u-1", "pw2"));
}

// Without SHA-256 there is no x and no verifier: zero, never H(salt) for x
// or g^0 = 1 for v.
TEST(PasswordTest, NoDigestNoXAndNoVerifier) {
  const Group& group = KnownGroups().at(RFC5054Group2048);
  testing::NoDigests no_digests;
  ASSERT_TRUE(no_digests.Active());
  EXPECT_TRUE(DeriveX("\x01\x02", "u-1", "pw").IsZero());
  EXPECT_TRUE(MakeVerifier(group, "\x01\x02", "u-1", "pw").IsZero());
}

TEST(PasswordTest, VerifierAgreesWithTheEngine) {
  const Group& group = KnownGroups().at(RFC5054Group2048);
  auto salt = NewSalt();
  ASSERT_TRUE(salt);
  BigNum v = MakeVerifier(group, *salt, "u-1", "pw");
  ASSERT_FALSE(v.IsZero());

  // Both sides use the default multiplier, so the keys agree only if v is g^x for the very x the
  // client derives.
  auto server = NewSRPServer(&group, v, nullptr);
  auto client = NewSRP(false, &group, DeriveX(*salt, "u-1", "pw"), nullptr);
  ASSERT_TRUE(server.err && client.err);
  ASSERT_TRUE(server.srp->SetOthersPublic(client.srp->EphemeralPublic()));
  ASSERT_TRUE(client.srp->SetOthersPublic(server.srp->EphemeralPublic()));
  auto ks = server.srp->Key();
  auto kc = client.srp->Key();
  ASSERT_TRUE(ks && kc);
  EXPECT_EQ(*ks, *kc);
}

TEST(PasswordTest, SaltsRoundTripThroughHex) {
  for (int i = 0; i < 64; ++i) {
    auto salt = NewSalt();
    ASSERT_TRUE(salt);
    ASSERT_EQ(salt->size(), 16u);
    EXPECT_NE((*salt)[0], '\0');
    // A first byte of 0a gives 31 hexadecimal digits, yet still reads back as 16 bytes. Without
    // the redraw in NewSalt, about 22% of runs would meet a zero first byte in 64 salts.
    EXPECT_EQ(NumberFromString(BigNum::FromBytes(*salt).Hex()).Bytes(), *salt);
  }
}

}  // namespace
}  // namespace orvexa::srp
