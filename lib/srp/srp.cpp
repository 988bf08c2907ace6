/*
 * Carries out one side of an SRP exchange, from the secret exponent to the shared key and the
 * proofs. NewSRP stores x or v, draws the secret and computes the side's own public value. The
 * caller then passes the peer's value to SetOthersPublic and calls Key, then M and, on the server,
 * GoodClientProof; the order matters because each step reads fields filled by earlier ones. Zero
 * numbers and empty strings mean "not known yet", and key_, m_ and cProof_ keep their first
 * result. A rejected peer value sets badState_, which nothing clears, so that record makes no key
 * afterwards.
 */
#include "lib/srp/srp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/base/text.h"

namespace orvexa::srp {

namespace {

constexpr std::size_t kHashSize = 32;

// A caller's source replaces OpenSSL's completely: when it fails, its error goes back and
// RAND_bytes is not tried instead.
Result<void> ReadRandom(const RandomSource& source, unsigned char* buf, std::size_t len) {
  if (source) return source(buf, len);
  if (RAND_bytes(buf, static_cast<int>(len)) != 1) {
    return Fail("the system's random source failed");
  }
  return Ok();
}

// The bytes are cleansed before clear, which only resets the length and would leave them in
// memory. The string ends empty, which the cached fields read as "not computed".
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// SHA-256 fed piece by piece. Every OpenSSL step is checked: a digest that
// cannot be computed is an error, never an empty or partial hash.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) {
    // A constructor has no result to return, so the outcome is kept in ok_, and Write and Sum
    // refuse to work while it is false.
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  Result<void> Write(std::string_view data) {
    if (!ok_) return Fail("hasher not initialised");
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      return Fail("digest update failed");
    }
    return Ok();
  }
  // Finishes the digest, so a Hasher gives one sum and takes no Write after it.
  Result<std::string> Sum() {
    if (!ok_) return Fail("hasher not initialised");
    std::string out(kHashSize, '\0');
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 ||
        n != kHashSize) {
      Wipe(out);
      return Fail("digest final failed");
    }
    return out;
  }

 private:
  openssl::MdCtxPtr ctx_;
  bool ok_ = false;
};

Result<std::string> Sha256(std::string_view data) {
  Hasher h;
  if (auto r = h.Write(data); !r) return Fail(r.error());
  return h.Sum();
}

// Wraps a failed hash write as "failed to write <what> to hasher: <cause>".
Error HashError(std::string_view what, const Error& cause) {
  return WrapF(cause, "failed to write {} to hasher: {}", what, cause);
}

}  // namespace

// ---- BigNum ---------------------------------------------------------------

BigNum::BigNum() : bn_(BN_new()) {
  if (bn_ == nullptr) std::abort();
}

BigNum::BigNum(unsigned long value) : BigNum() {
  if (BN_set_word(bn_, value) != 1) std::abort();
}

BigNum::~BigNum() { BN_clear_free(bn_); }

BigNum::BigNum(const BigNum& other) : bn_(BN_dup(other.bn_)) {
  if (bn_ == nullptr) std::abort();
}

BigNum& BigNum::operator=(const BigNum& other) {
  if (this != &other && BN_copy(bn_, other.bn_) == nullptr) std::abort();
  return *this;
}

BigNum::BigNum(BigNum&& other) noexcept : bn_(BN_new()) { std::swap(bn_, other.bn_); }

BigNum& BigNum::operator=(BigNum&& other) noexcept {
  // After the swap each object still owns one BIGNUM, so `other` stays usable and reads as zero;
  // the digits it took over are cleared when it is destroyed.
  std::swap(bn_, other.bn_);
  BN_zero(other.bn_);
  return *this;
}

BigNum BigNum::FromBytes(std::string_view bytes) {
  BigNum out;
  if (BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<int>(bytes.size()), out.bn_) == nullptr) {
    std::abort();
  }
  return out;
}

std::string BigNum::Bytes() const {
  // Zero has no bytes and gives an empty string; 256 needs nine bits and gives the two bytes 01
  // 00.
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn_)), '\0');
  if (BN_bn2bin(bn_, reinterpret_cast<unsigned char*>(out.data())) !=
      static_cast<int>(out.size())) {
    std::abort();
  }
  return out;
}

std::string BigNum::Hex() const {
  openssl::Bytes<char> h(BN_bn2hex(bn_));
  if (h == nullptr) std::abort();
  std::string_view digits = h.get();
  // BN_bn2hex writes whole bytes, so ten arrives as "0A" and leaves as "a". The loop stops before
  // the last digit, which keeps the "0" of zero.
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  return ToLower(digits.substr(lead));
}

bool BigNum::IsZero() const { return BN_is_zero(bn_) == 1; }

int BigNum::BitLength() const { return BN_num_bits(bn_); }

bool operator==(const BigNum& a, const BigNum& b) { return BN_cmp(a.bn_, b.bn_) == 0; }

BigNum NumberFromString(std::string_view s) {
  std::string text;
  text.reserve(s.size());
  for (char c : s) {
    if (c != ' ') text.push_back(c);
  }
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && digits[1] == 'x') digits.remove_prefix(2);
  BigNum out;
  // BN_hex2bn alone would accept a minus sign and stop at the first character that is not a digit,
  // so the whole text is checked first: "0x1F" gives 31, while "1G", "-5" and a bare "0x" give
  // zero.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); })) {
    return out;
  }
  // Given a pointer to an existing number, BN_hex2bn writes into it, so `out` remains the owner
  // and there is nothing else to free.
  BIGNUM* bn = out.get();
  std::string z(digits);
  if (BN_hex2bn(&bn, z.c_str()) == 0) BN_zero(out.get());
  return out;
}

int maxInt(std::initializer_list<int> values) {
  int m = 0;
  // Lets the first value win even when it is negative: {-5, -3} gives -3, not 0. An empty list
  // gives 0.
  bool first = true;
  for (int v : values) {
    if (first || v > m) m = v;
    first = false;
  }
  return m;
}

// ---- SRP ------------------------------------------------------------------

SRP::SRP(bool serverSide, const Group* group)
    : group_(group), isServer_(serverSide), ctx_(BN_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
}

SRP::~SRP() {
  Wipe(key_);
  Wipe(m_);
  Wipe(cProof_);
}

NewSRPResult NewSRPServer(const Group* group, const BigNum& v, const BigNum* k,
                          RandomSource random) {
  return NewSRP(true, group, v, k, std::move(random));
}

// The role, x or v, and k must be in place before makeA or makeB reads them. A null group is not
// refused at once: the secret is still drawn, and err then says "group not set". On a client, a
// default k that could not be computed stays zero and is reported by Key.
NewSRPResult NewSRP(bool serverSide, const Group* group, const BigNum& xORv, const BigNum* k,
                    RandomSource random) {
  NewSRPResult out{std::unique_ptr<SRP>(new SRP(serverSide, group)), Ok()};
  SRP& s = *out.srp;
  s.random_ = std::move(random);
  if (serverSide) {
    s.v_ = xORv;
  } else {
    s.x_ = xORv;
  }
  if (k != nullptr) {
    s.k_ = *k;
    s.kGiven_ = true;
  } else {
    (void)s.makeLittleK();  // makeB retries when k stayed zero
  }
  s.generateMySecret();
  out.err = serverSide ? s.makeB() : s.makeA();
  return out;
}

BigNum SRP::generateMySecret() {
  // A group can raise the size but not lower it: an ExponentSize of 40 gives 40 bytes, while 20 or
  // a null group gives 32.
  int size = maxInt({group_ != nullptr ? group_->ExponentSize : 0, MinExponentSize});
  std::string bytes(static_cast<std::size_t>(size), '\0');
  auto r = ReadRandom(random_, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  // The process ends here because the buffer may still be all zeros, and a predictable exponent
  // would expose the session key.
  if (!r) {
    std::fprintf(stderr, "%s\n", fmt::format("Failed to get random bytes: {}", r.error()).c_str());
    std::fflush(stderr);
    std::abort();
  }
  ephemeralPrivate_ = BigNum::FromBytes(bytes);
  Wipe(bytes);
  // Set after the assignment, since moving into ephemeralPrivate_ swaps in another BIGNUM and a
  // flag set earlier would go with the old one.
  BN_set_flags(ephemeralPrivate_.get(), BN_FLG_CONSTTIME);
  return ephemeralPrivate_;
}

bool SRP::ModExp(BigNum& out, const BigNum& base, const BigNum& e, bool secret) {
  const BIGNUM* n = group_->n.get();
  BN_MONT_CTX* mont = group_->mont.get();
  const BIGNUM* b = base.get();
  BigNum reduced;
  // A base that is not below N is replaced by its remainder in a local number, leaving the
  // caller's untouched: with N = 23, a base of 30 goes in as 7.
  if (BN_ucmp(b, n) >= 0) {
    if (BN_nnmod(reduced.get(), b, n, ctx_.get()) != 1) return false;
    b = reduced.get();
  }
  if (secret) {
    return BN_mod_exp_mont_consttime(out.get(), b, e.get(), n, ctx_.get(), mont) == 1;
  }
  return BN_mod_exp_mont(out.get(), b, e.get(), n, ctx_.get(), mont) == 1;
}

Result<void> SRP::makeLittleK() {
  if (group_ == nullptr) return Fail("group not set");
  Hasher h;
  // Both numbers go in as minimal bytes: g = 2 adds the single byte 02, with no padding to the
  // length of N. The peer must hash them the same way, or the two sides get different k and
  // different keys.
  if (auto r = h.Write(group_->n.Bytes()); !r) return Fail(HashError("N", r.error()));
  if (auto r = h.Write(group_->g.Bytes()); !r) return Fail(HashError("g", r.error()));
  auto k = h.Sum();
  if (!k) return Fail(WrapF(k.error(), "failed to compute k: {}", k.error()));
  k_ = BigNum::FromBytes(*k);
  return Ok();
}

Result<void> SRP::makeA() {
  if (group_ == nullptr) return Fail("group not set");
  if (isServer_) return Fail("only the client can make A");
  // NewSRP has already drawn the secret; another is drawn only if that one came out zero.
  if (ephemeralPrivate_.IsZero()) generateMySecret();
  if (!ModExp(ephemeralPublicA_, group_->g, ephemeralPrivate_, true)) {
    return Fail("failed to compute A");
  }
  return Ok();
}

Result<void> SRP::makeB() {
  if (group_ == nullptr) return Fail("group not set");
  if (!isServer_) return Fail("only the server can make B");
  if (v_.IsZero()) return Fail("v must be known before B can be calculated");
  if (group_->n.IsZero()) return Fail("something is wrong if modulus is zero");
  if (k_.IsZero()) {
    // A multiplier the caller chose is never swapped for the default one.
    if (kGiven_) return Fail("the multiplier k is zero");
    if (auto r = makeLittleK(); !r) return r;
  }
  if (ephemeralPrivate_.IsZero()) generateMySecret();

  BigNum kv;
  BigNum gb;
  // B = (k * v + g^b) mod N. With N = 23, g = 5, k = 3, v = 8 and b = 3, k * v is 24 mod 23 = 1,
  // g^b is 125 mod 23 = 10, and B is 11.
  if (BN_mod_mul(kv.get(), k_.get(), v_.get(), group_->n.get(), ctx_.get()) != 1 ||
      !ModExp(gb, group_->g, ephemeralPrivate_, true) ||
      BN_mod_add(ephemeralPublicB_.get(), kv.get(), gb.get(), group_->n.get(), ctx_.get()) != 1) {
    return Fail("failed to compute B");
  }
  return Ok();
}

BigNum SRP::EphemeralPublic() {
  if (isServer_) {
    // The error is dropped, so a public value that cannot be computed comes back as zero.
    if (ephemeralPublicB_.IsZero()) (void)makeB();
    return ephemeralPublicB_;
  }
  if (ephemeralPublicA_.IsZero()) (void)makeA();
  return ephemeralPublicA_;
}

bool SRP::IsPublicValid(const BigNum& AorB) {
  if (group_ == nullptr || group_->g.IsZero() || group_->n.IsZero()) return false;
  BigNum rem;
  // A multiple of N, such as 46 for N = 23, would make the server's base zero and so S zero
  // whatever the verifier is. The same test refuses a number that has not been set yet, which
  // calculateU relies on.
  if (BN_nnmod(rem.get(), AorB.get(), group_->n.get(), ctx_.get()) != 1 || rem.IsZero()) return false;
  if (group_->nIsPrime) return true;
  BigNum d;
  // Needed when N may be composite: with N = 15, the value 6 leaves a remainder of 6 but shares
  // the factor 3, so it is refused.
  if (BN_gcd(d.get(), AorB.get(), group_->n.get(), ctx_.get()) != 1) return false;
  return BN_is_one(d.get()) == 1;
}

Result<void> SRP::SetOthersPublic(const BigNum& AorB) {
  if (!IsPublicValid(AorB)) {
    badState_ = true;
    // Setting badState_ is not enough, because Key returns a cached key_ before it looks at that
    // flag.
    Wipe(key_);
    return Fail("invalid public exponent");
  }
  if (isServer_) {
    ephemeralPublicA_ = AorB;
  } else {
    ephemeralPublicB_ = AorB;
  }
  return Ok();
}

Result<void> SRP::calculateU() {
  if (!IsPublicValid(ephemeralPublicA_) || !IsPublicValid(ephemeralPublicB_)) {
    BN_zero(u_.get());
    return Fail("both A and B must be known to calculate u");
  }
  Hasher h;
  // A goes first whichever side is computing, so that both reach the same u.
  for (const BigNum* part : {&ephemeralPublicA_, &ephemeralPublicB_}) {
    if (auto r = h.Write(part->Bytes()); !r) {
      return Fail(WrapF(r.error(), "failed to write to hasher: {}", r.error()));
    }
  }
  auto u = h.Sum();
  if (!u) {
    BN_zero(u_.get());
    return Fail(WrapF(u.error(), "failed to compute u: {}", u.error()));
  }
  u_ = BigNum::FromBytes(*u);
  // With u = 0 the factor v^u is 1, and the server's S would no longer depend on the verifier.
  if (u_.IsZero()) return Fail("u == 0, which is a bad thing");
  return Ok();
}

bool SRP::isUValid() {
  if (u_.IsZero() || badState_) {
    BN_zero(u_.get());
    return false;
  }
  return true;
}

Result<std::string> SRP::Key() {
  if (!key_.empty()) return key_;
  if (badState_) return Fail("we've got bad data");
  if (group_ == nullptr) return Fail("group not set");
  if (group_->n.IsZero()) return Fail("group has 0 modulus");
  // A zero u_ means it has not been computed yet. The check is repeated below, so that no key is
  // made from a zero u.
  if (!isUValid()) {
    if (auto r = calculateU(); !r) {
      return Fail(WrapF(r.error(), "failed to calculate u: {}", r.error()));
    }
  }
  if (!isUValid()) {
    badState_ = true;
    return Fail("invalid u");
  }
  if (ephemeralPrivate_.IsZero()) return Fail("cannot make Key with my ephemeral secret");

  const BIGNUM* n = group_->n.get();
  BigNum S;
  if (isServer_) {
    if (v_.IsZero() || ephemeralPublicA_.IsZero()) return Fail("not enough is known to create Key");
    // S = ((v^u mod N) * A)^b mod N
    BigNum vu;
    BigNum base;
    // Continuing the numbers in makeB with a = 4, hence A = 4, and u taken as 2: v^u is 64 mod 23
    // = 18, times A is 72 mod 23 = 3, and 3^3 mod 23 gives S = 4. The exponent u comes from public
    // values, so only the power with b runs in constant time.
    if (!ModExp(vu, v_, u_, false) ||
        BN_mod_mul(base.get(), vu.get(), ephemeralPublicA_.get(), n, ctx_.get()) != 1 ||
        !ModExp(S, base, ephemeralPrivate_, true)) {
      return Fail("failed to compute the premaster key");
    }
  } else {
    if (ephemeralPublicB_.IsZero() || k_.IsZero() || x_.IsZero()) {
      return Fail("not enough is known to create Key");
    }
    // S = ((B - k * (g^x mod N)) mod N)^(u * x + a) mod N
    BigNum gx;
    BigNum kgx;
    BigNum base;
    BigNum e;
    // e will hold a sum made from x and the secret exponent, so it is marked before anything is
    // written to it.
    BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    // Taking k * g^x from B leaves g^b. In the same example x = 6 gives 5^6 mod 23 = 8, and 11 - 3
    // * 8 = -13, which BN_nnmod brings to 10; a plain remainder could stay negative. The exponent
    // is 2 * 6 + 4 = 16, and 10^16 mod 23 = 4, the server's S.
    if (!ModExp(gx, group_->g, x_, true) || BN_mul(kgx.get(), k_.get(), gx.get(), ctx_.get()) != 1 ||
        BN_sub(base.get(), ephemeralPublicB_.get(), kgx.get()) != 1 ||
        BN_nnmod(base.get(), base.get(), n, ctx_.get()) != 1 ||
        BN_mul(e.get(), u_.get(), x_.get(), ctx_.get()) != 1 ||
        BN_add(e.get(), e.get(), ephemeralPrivate_.get()) != 1 || !ModExp(S, base, e, true)) {
      return Fail("failed to compute the premaster key");
    }
  }
  premasterKey_ = std::move(S);

  Hasher h;
  std::string sbytes = premasterKey_.Bytes();
  auto w = h.Write(sbytes);
  // Wiped before the write's result is examined, so neither way out leaves this copy of S behind.
  Wipe(sbytes);
  if (!w) return Fail(HashError("premasterKey", w.error()));
  auto k = h.Sum();
  if (!k) return Fail(WrapF(k.error(), "failed to compute the key: {}", k.error()));
  key_ = std::move(*k);
  return key_;
}

Result<std::string> SRP::M(std::string_view salt, std::string_view uname) {
  if (!m_.empty()) return m_;
  // A key also proves that group_ is set, since Key checks it, so the lines below use group_
  // without a test.
  if (key_.empty()) return Fail("don't try to prove anything before you have the key");

  auto nHash = Sha256(group_->n.Bytes());
  if (!nHash) return Fail(WrapF(nHash.error(), "failed to hash N: {}", nHash.error()));
  auto gHash = Sha256(group_->g.Bytes());
  if (!gHash) return Fail(WrapF(gHash.error(), "failed to hash g: {}", gHash.error()));
  std::string groupXOR(kHashSize, '\0');
  for (std::size_t i = 0; i < kHashSize; ++i) {
    groupXOR[i] = static_cast<char>((*nHash)[i] ^ (*gHash)[i]);
  }
  auto groupHash = Sha256(groupXOR);
  if (!groupHash) {
    return Fail(WrapF(groupHash.error(), "failed to hash the group: {}", groupHash.error()));
  }
  auto uHash = Sha256(uname);
  if (!uHash) return Fail(WrapF(uHash.error(), "failed to hash the user: {}", uHash.error()));

  // M = H(H(H(N) xor H(g)) | H(uname) | salt | A | B | K). The name is hashed first but the salt
  // goes in as given; both sides must use this order and the same salt bytes for their proofs to
  // match.
  Hasher h;
  if (auto r = h.Write(*groupHash); !r) return Fail(HashError("group hash", r.error()));
  if (auto r = h.Write(*uHash); !r) return Fail(HashError("u hash", r.error()));
  if (auto r = h.Write(salt); !r) return Fail(HashError("salt", r.error()));
  if (auto r = h.Write(ephemeralPublicA_.Bytes()); !r) return Fail(HashError("A", r.error()));
  if (auto r = h.Write(ephemeralPublicB_.Bytes()); !r) return Fail(HashError("B", r.error()));
  if (auto r = h.Write(key_); !r) return Fail(HashError("key", r.error()));
  auto m = h.Sum();
  if (!m) return Fail(WrapF(m.error(), "failed to compute M: {}", m.error()));
  m_ = std::move(*m);
  return m_;
}

Result<std::string> SRP::ClientProof() {
  if (!isServer_ && !isServerProved_) {
    return Fail("don't construct client proof until server is proved");
  }
  if (!cProof_.empty()) return cProof_;
  // On the server M must have run first: while m_ is empty there is no proof, and GoodClientProof
  // answers false even to a correct one.
  if (ephemeralPublicA_.IsZero() || m_.empty() || key_.empty()) {
    return Fail("not enough pieces in place to construct client proof");
  }
  Hasher h;
  if (auto r = h.Write(ephemeralPublicA_.Bytes()); !r) return Fail(HashError("A", r.error()));
  if (auto r = h.Write(m_); !r) return Fail(HashError("M", r.error()));
  if (auto r = h.Write(key_); !r) return Fail(HashError("key", r.error()));
  auto proof = h.Sum();
  if (!proof) {
    return Fail(WrapF(proof.error(), "failed to compute the client proof: {}", proof.error()));
  }
  cProof_ = std::move(*proof);
  return cProof_;
}

bool SRP::GoodClientProof(std::string_view proof) {
  auto mine = ClientProof();
  // CRYPTO_memcmp reads proof.size() bytes from both sides, so a proof of another length,
  // including an empty one, has to be turned away first.
  if (!mine || mine->size() != proof.size()) return false;
  return CRYPTO_memcmp(mine->data(), proof.data(), proof.size()) == 0;
}

}  // namespace orvexa::srp
