/*
 * Checks the SRP engine against a second client written directly on OpenSSL big numbers, so an
 * error shared by the engine's own two roles still shows. A typical exchange draws a client, gives
 * its verifier to NewSRPServer, passes A to SetOthersPublic, feeds the server's B to Finish and
 * compares the results of Key, M and GoodClientProof with the client's strings. The order counts:
 * M is refused before Key has run, and the client proof before both. Other tests pin the group
 * table, number parsing, peer value checks and the errors reported when inputs, digests or
 * randomness fail.
 */
#include "lib/srp/srp.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srp.h>

#include "lib/srp/testing/no_digests.h"

namespace orvexa::srp {
namespace {

// ---- An independent client, written from the sign-in component's side ----

struct Bn {
  Bn() : p(BN_new()) {}
  explicit Bn(const BIGNUM* b) : p(BN_dup(b)) {}
  ~Bn() { BN_free(p); }
  // Each object owns its BIGNUM and frees it, so a copy would free the same number twice. This
  // also makes Client uncopyable, which protects its BN_CTX in the same way.
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  BIGNUM* p;
};

// Shortest big-endian form, without leading zero bytes: 256 gives 01 00, and zero gives an empty
// string.
std::string Bytes(const BIGNUM* b) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Fills with zero bytes on the left up to `len`, which must be at least the number's own byte
// count: 2 with a length of 256 gives 255 zero bytes and then 02.
std::string Padded(const BIGNUM* b, int len) {
  std::string out(static_cast<std::size_t>(len), '\0');
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), len);
  return out;
}

// The raw 32-byte SHA-256 digest, not hex. It may contain zero bytes, so the string is built with
// an explicit length.
std::string H(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// Overwrites a number that already exists. Leading zero bytes are lost, so Bytes() of the result
// can be shorter than the input.
void FromBytes(BIGNUM* out, const std::string& bytes) {
  BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
            out);
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// The group as OpenSSL ships it (RFC 5054 Appendix A).
struct RefGroup {
  const BIGNUM* N;
  const BIGNUM* g;
};

// OpenSSL's SRP interface is deprecated, but its copy of the groups is still
// shipped and is an independent reference for ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
RefGroup Ref(const char* bits) {
  // The entry belongs to OpenSSL's static table: RefGroup only borrows the pointers, and nothing
  // here frees them. `bits` must be an id that table knows, such as "2048".
  SRP_gN* gn = SRP_get_default_gN(bits);
  return {gn->N, gn->g};
}
#pragma GCC diagnostic pop

// The RFC 5054 multiplier k = H(N | PAD(g)).
std::string RfcK(const RefGroup& grp) {
  // Padding changes the hash input: with the 2048-bit group, g is hashed as 256 bytes. The
  // engine's default multiplier hashes g unpadded, so tests using this k must also hand it to
  // NewSRPServer.
  int len = BN_num_bytes(grp.N);
  return H(Bytes(grp.N) + Padded(grp.g, len));
}

// One user and one sign-in attempt together: x with its verifier v, and the ephemeral pair a and
// A. x is drawn at random instead of being derived from a password, since the server sees only v.
// K, M and proof stay empty until Finish.
struct Client {
  RefGroup grp;
  BN_CTX* ctx = BN_CTX_new();
  Bn x, v, a, A, k;
  std::string K, M, proof;

  Client(RefGroup g, const std::string& k_bytes) : grp(g) {
    FromBytes(x.p, RandomBytes(32));
    BN_mod_exp(v.p, grp.g, x.p, grp.N, ctx);
    FromBytes(a.p, RandomBytes(32));
    BN_mod_exp(A.p, grp.g, a.p, grp.N, ctx);
    FromBytes(k.p, k_bytes);
  }
  ~Client() { BN_CTX_free(ctx); }

  // Everything after B arrived; `A_sent` is the value the client announced
  // (possibly unreduced), whose bytes it hashes.
  void Finish(const BIGNUM* B, const BIGNUM* A_sent, const std::string& salt,
              const std::string& user_id) {
    Bn u, gx, kgx, base, e, S;
    // u covers the shortest byte forms, A first and then B. Padding either one or swapping them
    // gives another u and so another key.
    FromBytes(u.p, H(Bytes(A_sent) + Bytes(B)));
    BN_mod_exp(gx.p, grp.g, x.p, grp.N, ctx);
    BN_mul(kgx.p, k.p, gx.p, ctx);
    // Removing k*g^x from B leaves g^b. The product was not reduced, so the difference is usually
    // negative; BN_nnmod brings it into 0..N-1, where BN_mod would keep the sign.
    BN_sub(base.p, B, kgx.p);
    BN_nnmod(base.p, base.p, grp.N, ctx);
    // The exponent a + u*x stays a full integer of about 512 bits. Reducing it mod N would be
    // wrong, because exponents repeat with the order of the group and not with N. The result
    // (g^b)^(a + u*x) equals the server's (A * v^u)^b.
    BN_mul(e.p, u.p, x.p, ctx);
    BN_add(e.p, e.p, a.p);
    BN_mod_exp(S.p, base.p, e.p, grp.N, ctx);
    K = H(Bytes(S.p));
    std::string nh = H(Bytes(grp.N));
    std::string gh = H(Bytes(grp.g));
    std::string xr(32, '\0');
    // H(N) and H(g) are combined byte by byte, with g in its shortest form and not padded as in
    // RfcK.
    for (int i = 0; i < 32; ++i) xr[i] = static_cast<char>(nh[i] ^ gh[i]);
    // The user id goes in hashed, the salt as it is. The proof below includes M and K, so both
    // must be ready first.
    M = H(H(xr) + H(user_id) + salt + Bytes(A_sent) + Bytes(B) + K);
    proof = H(Bytes(A_sent) + M + K);
  }
};

BigNum ToBigNum(const BIGNUM* b) { return BigNum::FromBytes(Bytes(b)); }

const Group& G2048() { return KnownGroups().at(RFC5054Group2048); }

class SrpTest : public ::testing::Test {};

TEST_F(SrpTest, KnownGroupsAreTheRfc5054Groups) {
  struct Want {
    int key;
    const char* bits;
    const char* label;
    int exponent_size;
  };
  // The keys are plain numbers instead of the named constants, so a renumbered group fails here.
  // Exponent sizes are in bytes: 27 means 216 bits.
  const Want wants[] = {{3, "2048", "5054A2048", 27},
                        {4, "3072", "5054A3072", 32},
                        {5, "4096", "5054A4096", 38},
                        {6, "6144", "5054A6144", 43},
                        {7, "8192", "5054A8192", 48}};
  EXPECT_EQ(KnownGroups().size(), 5u);
  for (const auto& w : wants) {
    SCOPED_TRACE(w.label);
    const Group* g = FindGroup(w.key);
    ASSERT_NE(g, nullptr);
    RefGroup ref = Ref(w.bits);
    EXPECT_EQ(g->n, ToBigNum(ref.N));
    EXPECT_EQ(g->g, ToBigNum(ref.g));
    EXPECT_EQ(g->n.BitLength(), std::stoi(w.bits));
    EXPECT_EQ(g->Label, w.label);
    EXPECT_EQ(g->ExponentSize, w.exponent_size);
    EXPECT_TRUE(g->nIsPrime);
  }
  // The primality the validity check relies on (the smaller groups; the
  // larger ones are the same numbers as OpenSSL's copies above).
  for (int key : {RFC5054Group2048, RFC5054Group3072}) {
    BN_CTX* ctx = BN_CTX_new();
    // BN_check_prime gives 1 for a probable prime, 0 for a composite and -1 on an error, so only
    // an exact 1 passes.
    EXPECT_EQ(BN_check_prime(FindGroup(key)->n.get(), ctx, nullptr), 1);
    BN_CTX_free(ctx);
  }
  // The two small groups have names but are not offered: a lookup gives null, which callers have
  // to handle.
  EXPECT_EQ(FindGroup(RFC5054Group1024), nullptr);
  EXPECT_EQ(FindGroup(RFC5054Group1536), nullptr);
  EXPECT_EQ(KnownGroups().count(1), 0u);
  EXPECT_EQ(KnownGroups().count(2), 0u);
}

TEST_F(SrpTest, NumberFromString) {
  EXPECT_EQ(NumberFromString("0xAB cd 01").Hex(), "abcd01");
  EXPECT_EQ(NumberFromString("ff").Hex(), "ff");
  EXPECT_EQ(NumberFromString(" 0 x1").Hex(), "1");  // blanks go before the prefix is dropped
  // Text without a usable number gives zero and no error, so a caller can notice bad input only by
  // testing for zero.
  EXPECT_TRUE(NumberFromString("").IsZero());
  EXPECT_TRUE(NumberFromString("0x").IsZero());
  EXPECT_TRUE(NumberFromString("xyz").IsZero());
  EXPECT_EQ(NumberFromString("00ff").Bytes(), std::string("\xff", 1));
}

TEST_F(SrpTest, IndependentClientAndServerAgree) {
  RefGroup ref = Ref("2048");
  const std::string k_bytes = RfcK(ref);
  const BigNum k = BigNum::FromBytes(k_bytes);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    Client c(ref, k_bytes);
    const std::string salt = RandomBytes(16);
    const std::string user_id = "user-" + std::to_string(i);

    auto made = NewSRPServer(&G2048(), ToBigNum(c.v.p), &k);
    // `err` is a Result, so true means that creation succeeded.
    ASSERT_TRUE(made.err);
    SRP& s = *made.srp;
    ASSERT_TRUE(s.SetOthersPublic(ToBigNum(c.A.p)));
    BigNum B = s.EphemeralPublic();
    Bn Bc;
    // B travels as bytes, as it would between two processes, so the client hashes just what the
    // server announces.
    FromBytes(Bc.p, B.Bytes());
    c.Finish(Bc.p, c.A.p, salt, user_id);

    auto K = s.Key();
    ASSERT_TRUE(K);
    EXPECT_EQ(*K, c.K);
    auto M = s.M(salt, user_id);
    ASSERT_TRUE(M);
    EXPECT_EQ(*M, c.M);
    EXPECT_TRUE(s.GoodClientProof(c.proof));

    std::string flipped = c.proof;
    // Flips one bit in a different byte each round; 40 rounds reach all 32 positions. The
    // shortened and empty proofs below show that a matching prefix is not enough.
    flipped[i % 32] ^= 0x40;
    EXPECT_FALSE(s.GoodClientProof(flipped));
    EXPECT_FALSE(s.GoodClientProof(c.proof.substr(0, 31)));
    EXPECT_FALSE(s.GoodClientProof(""));
  }
}

TEST_F(SrpTest, ProofOverUserNameInsteadOfIdFails) {
  RefGroup ref = Ref("2048");
  const std::string k_bytes = RfcK(ref);
  const BigNum k = BigNum::FromBytes(k_bytes);
  Client c(ref, k_bytes);
  auto made = NewSRPServer(&G2048(), ToBigNum(c.v.p), &k);
  ASSERT_TRUE(made.srp->SetOthersPublic(ToBigNum(c.A.p)));
  Bn Bc;
  FromBytes(Bc.p, made.srp->EphemeralPublic().Bytes());
  c.Finish(Bc.p, c.A.p, "salt", "alice");
  // The user id does not enter the key, so both sides still share K. Key and M must run before the
  // check; otherwise the proof would be refused for missing pieces and the test would show nothing
  // about the id.
  ASSERT_TRUE(made.srp->Key());
  ASSERT_TRUE(made.srp->M("salt", "id-of-alice"));
  EXPECT_FALSE(made.srp->GoodClientProof(c.proof));
}

TEST_F(SrpTest, EngineClientRoleMatchesServerRole) {
  for (int key : {RFC5054Group2048, RFC5054Group3072}) {
    const Group* g = FindGroup(key);
    BigNum x = BigNum::FromBytes(RandomBytes(32));
    // v = g^x mod N, computed outside the engine.
    RefGroup ref{g->n.get(), g->g.get()};
    Bn v;
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(v.p, ref.g, x.get(), ref.N, ctx);
    BN_CTX_free(ctx);

    // The server role is given the verifier v, the client role below the secret x. Swapping them
    // would leave the two sides with different keys.
    auto server = NewSRPServer(g, ToBigNum(v.p), nullptr);  // default k on both sides
    auto client = NewSRP(false, g, x, nullptr);
    ASSERT_TRUE(server.err);
    ASSERT_TRUE(client.err);
    ASSERT_TRUE(server.srp->SetOthersPublic(client.srp->EphemeralPublic()));
    ASSERT_TRUE(client.srp->SetOthersPublic(server.srp->EphemeralPublic()));
    auto ks = server.srp->Key();
    auto kc = client.srp->Key();
    ASSERT_TRUE(ks && kc);
    EXPECT_EQ(*ks, *kc);
    EXPECT_EQ(server.srp->PremasterKey(), client.srp->PremasterKey());
    EXPECT_EQ(*server.srp->M("s", "u"), *client.srp->M("s", "u"));

    // Having K and M is not enough in the client role: the server has to be proved first. The
    // server role has no such condition, as KeyAndProofAreComputedOnce shows.
    auto proof = client.srp->ClientProof();
    ASSERT_FALSE(proof);
    EXPECT_EQ(proof.error().Text(), "don't construct client proof until server is proved");
  }
}

TEST_F(SrpTest, DefaultMultiplierAndBFormula) {
  // With a fixed secret exponent, B = (k*v + g^b) mod N and k = H(N | g).
  const std::string b_bytes(32, '\x07');
  // Stands in for the random source, so b is 32 bytes of 07 and B can be worked out by hand. The
  // length check comes before the copy because b_bytes holds only 32 bytes.
  RandomSource fixed = [&](unsigned char* buf, std::size_t len) -> Result<void> {
    EXPECT_EQ(len, 32u);
    std::memcpy(buf, b_bytes.data(), len);
    return Ok();
  };
  const Group& g = G2048();
  BigNum v = NumberFromString("123456789abcdef");
  auto made = NewSRPServer(&g, v, nullptr, fixed);
  ASSERT_TRUE(made.err);

  BN_CTX* ctx = BN_CTX_new();
  Bn k, b, kv, gb, want;
  // The default k hashes g in its shortest form directly after N, unlike RfcK.
  FromBytes(k.p, H(g.n.Bytes() + g.g.Bytes()));
  FromBytes(b.p, b_bytes);
  BN_mod_mul(kv.p, k.p, v.get(), g.n.get(), ctx);
  BN_mod_exp(gb.p, g.g.get(), b.p, g.n.get(), ctx);
  BN_mod_add(want.p, kv.p, gb.p, g.n.get(), ctx);
  BN_CTX_free(ctx);
  EXPECT_EQ(made.srp->EphemeralPublic(), ToBigNum(want.p));
}

TEST_F(SrpTest, PeerValueMultipleOfNIsRejected) {
  const Group& g = G2048();
  BigNum v(12345);
  std::vector<BigNum> bad;
  bad.emplace_back();  // 0
  bad.push_back(g.n);
  // Any multiple of N is zero mod N and would make S zero whatever the verifier is. Testing A
  // against 0 and N alone would miss 2N, 5N and 1000N.
  for (unsigned long m : {2ul, 5ul, 1000ul}) {
    BigNum prod;
    BN_CTX* ctx = BN_CTX_new();
    BN_mul(prod.get(), g.n.get(), BigNum(m).get(), ctx);
    BN_CTX_free(ctx);
    bad.push_back(prod);
  }
  for (const auto& A : bad) {
    // Each value needs a new server, because one refused value spoils the record for good.
    auto made = NewSRPServer(&g, v, nullptr);
    EXPECT_FALSE(made.srp->IsPublicValid(A));
    auto r = made.srp->SetOthersPublic(A);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid public exponent");
    auto key = made.srp->Key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Text(), "we've got bad data");
    // The record stays bad even after a good value.
    ASSERT_TRUE(made.srp->SetOthersPublic(BigNum(2)));
    EXPECT_EQ(made.srp->Key().error().Text(), "we've got bad data");
  }
}

TEST_F(SrpTest, CompositeModulusUsesGcd) {
  // A group whose modulus is not known to be prime: 15 = 3 * 5.
  Group g;
  // nIsPrime is not set here, so a value must share no factor with N. A test for a nonzero residue
  // would let 6 and 20 through, as they leave 6 and 5 mod 15, yet they share 3 and 5 with it. 22
  // leaves 7 and is accepted.
  g.g = BigNum(2);
  g.n = BigNum(15);
  auto made = NewSRPServer(&g, BigNum(4), nullptr);
  EXPECT_FALSE(made.srp->IsPublicValid(BigNum(0)));
  EXPECT_FALSE(made.srp->IsPublicValid(BigNum(30)));
  EXPECT_FALSE(made.srp->IsPublicValid(BigNum(6)));   // gcd 3
  EXPECT_FALSE(made.srp->IsPublicValid(BigNum(20)));  // gcd 5
  EXPECT_TRUE(made.srp->IsPublicValid(BigNum(7)));
  EXPECT_TRUE(made.srp->IsPublicValid(BigNum(22)));  // above N, coprime
  // Same modulus and same peer value 7 as accepted above, so the refusal can only come from the
  // zero generator.
  Group zero_g = g;
  zero_g.g = BigNum();
  auto no_g = NewSRPServer(&zero_g, BigNum(4), nullptr);
  EXPECT_FALSE(no_g.srp->IsPublicValid(BigNum(7)));
}

TEST_F(SrpTest, PeerValueAboveNIsKeptUnreduced) {
  RefGroup ref = Ref("2048");
  const std::string k_bytes = RfcK(ref);
  const BigNum k = BigNum::FromBytes(k_bytes);
  Client c(ref, k_bytes);
  Bn big;
  BN_add(big.p, c.A.p, ref.N);  // A + N: same residue, other bytes

  auto made = NewSRPServer(&G2048(), ToBigNum(c.v.p), &k);
  ASSERT_TRUE(made.srp->SetOthersPublic(ToBigNum(big.p)));
  Bn B;
  FromBytes(B.p, made.srp->EphemeralPublic().Bytes());
  c.Finish(B.p, big.p, "salt", "id");
  auto K = made.srp->Key();
  ASSERT_TRUE(K);
  EXPECT_EQ(*K, c.K);  // S only depends on the residue
  EXPECT_EQ(*made.srp->M("salt", "id"), c.M);  // u and M hash the unreduced bytes
  EXPECT_TRUE(made.srp->GoodClientProof(c.proof));

  // A client that reduced A would disagree on u, hence on K.
  Client c2(ref, k_bytes);
  // Finish reads only x, a, k and the group from the client, so c2's own v and A may stay
  // unrelated. Both clients then reach the same base, and the keys differ through u alone.
  BN_copy(c2.x.p, c.x.p);
  BN_copy(c2.a.p, c.a.p);
  c2.Finish(B.p, c.A.p, "salt", "id");
  EXPECT_NE(c2.K, c.K);
}

TEST_F(SrpTest, UIsHashedOverUnpaddedBytes) {
  RefGroup ref = Ref("2048");
  const std::string k_bytes = RfcK(ref);
  const BigNum k = BigNum::FromBytes(k_bytes);
  // Draw exchanges until B is short (its 256-byte form would start with 0).
  for (int tries = 0; tries < 20000; ++tries) {
    Client c(ref, k_bytes);
    auto made = NewSRPServer(&G2048(), ToBigNum(c.v.p), &k);
    BigNum B = made.srp->EphemeralPublic();
    // 2040 bits are 255 bytes, so a longer B fills all 256 and shows no difference. N has 2048
    // bits, so a short B comes up between once in 256 and once in 128 draws, and 20000 tries
    // practically always find one.
    if (B.BitLength() > 2040) continue;
    ASSERT_TRUE(made.srp->SetOthersPublic(ToBigNum(c.A.p)));
    Bn Bc;
    FromBytes(Bc.p, B.Bytes());
    c.Finish(Bc.p, c.A.p, "s", "id");
    ASSERT_TRUE(made.srp->Key());
    EXPECT_LT(B.Bytes().size(), 256u);
    EXPECT_EQ(made.srp->U(), BigNum::FromBytes(H(Bytes(c.A.p) + B.Bytes())));
    // Guards the test itself: if padding gave the same hash, the match above would prove nothing.
    EXPECT_NE(made.srp->U(), BigNum::FromBytes(H(Padded(c.A.p, 256) + Padded(Bc.p, 256))));
    EXPECT_EQ(*made.srp->Key(), c.K);
    EXPECT_EQ(*made.srp->M("s", "id"), c.M);
    return;
  }
  FAIL() << "no short B drawn";
}

TEST_F(SrpTest, KeyAndProofAreComputedOnce) {
  RefGroup ref = Ref("2048");
  const std::string k_bytes = RfcK(ref);
  const BigNum k = BigNum::FromBytes(k_bytes);
  Client c(ref, k_bytes);
  auto made = NewSRPServer(&G2048(), ToBigNum(c.v.p), &k);
  SRP& s = *made.srp;

  auto early = s.M("salt", "id");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "don't try to prove anything before you have the key");
  auto no_proof = s.ClientProof();
  ASSERT_FALSE(no_proof);
  EXPECT_EQ(no_proof.error().Text(), "not enough pieces in place to construct client proof");
  // A proof of the right length must also be refused while the server has nothing to compare it
  // with.
  EXPECT_FALSE(s.GoodClientProof(std::string(32, '\0')));

  ASSERT_TRUE(s.SetOthersPublic(ToBigNum(c.A.p)));
  auto k1 = s.Key();
  auto k2 = s.Key();
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(k1->size(), 32u);
  EXPECT_EQ(*k1, *k2);
  auto m1 = s.M("salt", "id");
  // The first M is kept and later arguments are ignored, so a call with the wrong salt or id can't
  // be corrected on the same record.
  auto m2 = s.M("other salt", "other id");
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(*m1, *m2);
  auto p1 = s.ClientProof();
  ASSERT_TRUE(p1);
  EXPECT_EQ(*p1, *s.ClientProof());
}

TEST_F(SrpTest, SecretExponentSizes) {
  struct Case {
    int key;
    std::size_t want;
  };
  // The size asked for is the larger of the group's exponent size and MinExponentSize: the
  // 2048-bit group lists 27 but draws 32, while the 4096-bit group keeps its 38.
  for (auto c : {Case{3, 32}, Case{4, 32}, Case{5, 38}, Case{6, 43}, Case{7, 48}}) {
    std::vector<std::size_t> asked;
    RandomSource counting = [&](unsigned char* buf, std::size_t len) -> Result<void> {
      asked.push_back(len);
      RAND_bytes(buf, static_cast<int>(len));
      return Ok();
    };
    auto made = NewSRPServer(FindGroup(c.key), BigNum(99), nullptr, counting);
    ASSERT_TRUE(made.err);
    // One draw per server; a second would mean that the secret exponent was drawn again or that
    // something else uses the source.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], c.want) << c.key;
  }
  EXPECT_EQ(maxInt({27, MinExponentSize}), 32);
  EXPECT_EQ(maxInt({48, MinExponentSize, 3}), 48);
}

TEST_F(SrpTest, CreationErrors) {
  auto no_group = NewSRPServer(nullptr, BigNum(5), nullptr);
  // A failed creation still returns a record, and its methods must answer with errors or false
  // instead of crashing.
  ASSERT_NE(no_group.srp, nullptr);
  ASSERT_FALSE(no_group.err);
  EXPECT_EQ(no_group.err.error().Text(), "group not set");
  EXPECT_FALSE(no_group.srp->IsPublicValid(BigNum(2)));
  EXPECT_EQ(no_group.srp->Key().error().Text(), "group not set");

  // A zero verifier: the record exists, B stays zero, no key can be made.
  auto no_v = NewSRPServer(&G2048(), BigNum(), nullptr);
  ASSERT_NE(no_v.srp, nullptr);
  ASSERT_FALSE(no_v.err);
  EXPECT_EQ(no_v.err.error().Text(), "v must be known before B can be calculated");
  EXPECT_TRUE(no_v.srp->EphemeralPublic().IsZero());
  EXPECT_EQ(no_v.srp->EphemeralPublic().Bytes(), "");
  // The peer value is accepted although B is missing; the gap shows only in Key, where u needs
  // both A and B.
  ASSERT_TRUE(no_v.srp->SetOthersPublic(BigNum(2)));
  auto key = no_v.srp->Key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(), "failed to calculate u: both A and B must be known to calculate u");
}

// A multiplier the caller gives is used as it is: a zero one (a k that
// could not be computed) is an error, never swapped for the default k.
TEST_F(SrpTest, GivenZeroMultiplierIsRefused) {
  // A null pointer asks for the default k, while a pointer to zero is a given k, so the two must
  // not be treated alike.
  const BigNum zero;
  auto made = NewSRPServer(&G2048(), BigNum(5), &zero);
  ASSERT_NE(made.srp, nullptr);
  ASSERT_FALSE(made.err);
  EXPECT_EQ(made.err.error().Text(), "the multiplier k is zero");
  EXPECT_TRUE(made.srp->EphemeralPublic().IsZero());
  ASSERT_TRUE(made.srp->SetOthersPublic(BigNum(2)));
  EXPECT_FALSE(made.srp->Key());
}

// Every digest of the exchange is checked: when SHA-256 fails, the step
// fails; no empty or partial hash passes as a key, a proof or a match.
TEST_F(SrpTest, DigestFailuresAreErrors) {
  enum class Step { kKey, kM, kClientProof };
  struct Case {
    const char* name;
    Step broken;  // the first step run without digests
    const char* want_error;
  } cases[] = {
      {"session key", Step::kKey, "failed to calculate u"},
      {"server proof M", Step::kM, "failed to hash N"},
      {"client proof", Step::kClientProof, "to hasher"},
  };
  RefGroup ref = Ref("2048");
  const std::string k_bytes = RfcK(ref);
  const BigNum k = BigNum::FromBytes(k_bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ref, k_bytes);
    auto made = NewSRPServer(&G2048(), ToBigNum(client.v.p), &k);
    ASSERT_TRUE(made.err);
    SRP& s = *made.srp;
    ASSERT_TRUE(s.SetOthersPublic(ToBigNum(client.A.p)));
    Bn Bc;
    FromBytes(Bc.p, s.EphemeralPublic().Bytes());
    // Finish hashes too, so the client must be done before digests are switched off.
    client.Finish(Bc.p, client.A.p, "salt", "id");
    // Steps ahead of the broken one run with working digests, so the failure belongs to the step
    // under test and not to a missing key or M.
    if (c.broken != Step::kKey) {
      ASSERT_TRUE(s.Key());
    }
    if (c.broken == Step::kClientProof) {
      ASSERT_TRUE(s.M("salt", "id"));
    }

    // Lasts until the end of this round, also when an ASSERT returns early; its destructor
    // restores the digests for the next case.
    testing::NoDigests no_digests;
    ASSERT_TRUE(no_digests.Active());
    // Starts as a failure whose text matches none of the wanted errors, so a step that never ran
    // can't pass.
    Result<std::string> failed = Fail("not run");
    switch (c.broken) {
      case Step::kKey: failed = s.Key(); break;
      case Step::kM: failed = s.M("salt", "id"); break;
      case Step::kClientProof: failed = s.ClientProof(); break;
    }
    ASSERT_FALSE(failed) << "made " << failed->size() << " bytes without a digest";
    EXPECT_THAT(failed.error().Text(), ::testing::HasSubstr(c.want_error));
    // Nothing matches a proof that could not be computed, the empty one least.
    EXPECT_FALSE(s.GoodClientProof(""));
    // This is the right proof for the exchange, yet it must be refused because the server can't
    // compute its own to compare.
    EXPECT_FALSE(s.GoodClientProof(client.proof));
  }
}

TEST_F(SrpTest, RandomSourceFailureIsFatal) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // fork, which stays reliable if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Unlike the creation errors above, a failed random source ends the process. The text is matched
  // against what the child writes to stderr.
  EXPECT_DEATH(
      {
        (void)NewSRPServer(&G2048(), BigNum(5), nullptr,
                           [](unsigned char*, std::size_t) -> Result<void> { return Fail("entropy gone"); });
      },
      "Failed to get random bytes: entropy gone");
}

}  // namespace
}  // namespace orvexa::srp
