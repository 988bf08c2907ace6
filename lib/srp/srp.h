// SRP-6a over the RFC 5054 prime groups with SHA-256.
//
// "The bytes of" a number is its minimal unsigned big-endian encoding (no
// leading zero bytes, empty for zero); nothing here pads a number to the
// length of the modulus. H(...) is SHA-256 of the concatenation.
//
// One SRP record serves one exchange on one side and is used by one thread
// at a time. KnownGroups() is read-only once built and may be shared.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/openssl/ptr.h"

typedef struct bignum_st BIGNUM;
typedef struct bignum_ctx BN_CTX;
typedef struct bn_mont_ctx_st BN_MONT_CTX;

namespace orvexa::srp {

// A non-negative arbitrary-precision integer (OpenSSL BIGNUM), zero when
// made. Its memory is wiped when it goes.
class BigNum {
 public:
  BigNum();
  explicit BigNum(unsigned long value);
  ~BigNum();
  BigNum(const BigNum& other);
  BigNum& operator=(const BigNum& other);
  BigNum(BigNum&& other) noexcept;
  BigNum& operator=(BigNum&& other) noexcept;

  // From unsigned big-endian bytes (leading zero bytes carry no weight).
  static BigNum FromBytes(std::string_view bytes);
  // The minimal unsigned big-endian bytes; empty for zero.
  std::string Bytes() const;
  // Lower-case hexadecimal without prefix ("0" for zero).
  std::string Hex() const;

  bool IsZero() const;
  int BitLength() const;
  friend bool operator==(const BigNum& a, const BigNum& b);

  BIGNUM* get() { return bn_; }
  const BIGNUM* get() const { return bn_; }

 private:
  BIGNUM* bn_;
};

// Removes every blank, drops a leading "0x" and reads the rest as
// hexadecimal (either letter case). Text that is not hexadecimal gives zero.
BigNum NumberFromString(std::string_view s);

struct Group {
  BigNum g;
  BigNum n;
  std::string Label;
  int ExponentSize = 0;  // smallest secret exponent for the group, in bytes

  // Set when n is known to be prime: gcd(x, n) = 1 then holds exactly when
  // x mod n is not zero, and the costly gcd is skipped.
  bool nIsPrime = false;

  // Montgomery context of n, shared read-only by every exchange.
  std::shared_ptr<BN_MONT_CTX> mont;
};

inline constexpr int RFC5054Group1024 = 1;
inline constexpr int RFC5054Group1536 = 2;
inline constexpr int RFC5054Group2048 = 3;
inline constexpr int RFC5054Group3072 = 4;
inline constexpr int RFC5054Group4096 = 5;
inline constexpr int RFC5054Group6144 = 6;
inline constexpr int RFC5054Group8192 = 7;

// The floor for every secret exponent, in bytes.
inline constexpr int MinExponentSize = 32;

// The groups 3 to 7 (keys 1 and 2 have no entry). Built on first use.
const std::map<int, Group>& KnownGroups();
// The group of `key`, or nullptr.
const Group* FindGroup(int key);

class SRP;

// A new record and the error of computing its own public value, if any
// (the record is made either way).
struct NewSRPResult {
  std::unique_ptr<SRP> srp;
  Result<void> err;
};

// The cryptographic random source of the secret exponent: fills the buffer,
// returns an error text on failure. Empty: OpenSSL's.
using RandomSource = std::function<Result<void>(unsigned char* buf, std::size_t len)>;

// The server role: `v` is the verifier; `k` the multiplier, or nullptr for
// the default H(bytes of N | bytes of g). A given k of zero is an error (B
// stays zero); it is never replaced by the default.
NewSRPResult NewSRPServer(const Group* group, const BigNum& v, const BigNum* k,
                          RandomSource random = nullptr);
// Either role: `xORv` is x (client) or v (server).
NewSRPResult NewSRP(bool serverSide, const Group* group, const BigNum& xORv, const BigNum* k,
                    RandomSource random = nullptr);

class SRP {
 public:
  ~SRP();
  SRP(const SRP&) = delete;
  SRP& operator=(const SRP&) = delete;

  // B for the server, A for the client; computed first when still zero.
  BigNum EphemeralPublic();
  // Whether a group with a non-zero g is set, AorB mod N is not zero and
  // gcd(AorB, N) = 1.
  bool IsPublicValid(const BigNum& AorB);
  // Stores the peer's public value unreduced. "invalid public exponent"
  // (and the record turns bad) when it is not valid.
  Result<void> SetOthersPublic(const BigNum& AorB);
  // The 32-byte session key K = H(bytes of S); computed once.
  Result<std::string> Key();
  // The proof M; computed once (later salts and names are ignored).
  Result<std::string> M(std::string_view salt, std::string_view uname);
  // H(bytes of A | M | K); computed once.
  Result<std::string> ClientProof();
  // Whether `proof` equals ClientProof(), compared in constant time.
  bool GoodClientProof(std::string_view proof);

  bool IsServer() const { return isServer_; }
  const BigNum& U() const { return u_; }
  const BigNum& PremasterKey() const { return premasterKey_; }

 private:
  friend NewSRPResult NewSRP(bool, const Group*, const BigNum&, const BigNum*, RandomSource);
  explicit SRP(bool serverSide, const Group* group);

  BigNum generateMySecret();
  Result<void> makeLittleK();
  Result<void> makeA();
  Result<void> makeB();
  Result<void> calculateU();
  bool isUValid();
  // g^e mod N (or base^e) in the group's Montgomery form; `secret`
  // exponents run in constant time.
  bool ModExp(BigNum& out, const BigNum& base, const BigNum& e, bool secret);

  const Group* group_;
  BigNum ephemeralPrivate_;
  BigNum ephemeralPublicA_;
  BigNum ephemeralPublicB_;
  BigNum x_;
  BigNum v_;
  BigNum u_;
  BigNum k_;
  bool kGiven_ = false;  // k_ came from the caller
  BigNum premasterKey_;
  std::string key_;
  bool isServer_ = false;
  bool badState_ = false;
  bool isServerProved_ = false;
  std::string m_;
  std::string cProof_;
  openssl::BnCtxPtr ctx_;
  RandomSource random_;  // empty: OpenSSL's
};

// The largest of its arguments.
int maxInt(std::initializer_list<int> values);


}  // namespace orvexa::srp
