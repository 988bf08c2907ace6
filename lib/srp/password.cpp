/*
 * Turns a password into the private number x and the verifier v, and makes the salts that go into
 * x. Both rounds of hashing run through Sha256, whose empty result means failure; DeriveX turns
 * that into a zero x, and MakeVerifier passes the zero on. The inner and outer digests are wiped
 * once used.
 */
#include "lib/srp/password.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/openssl/ptr.h"

namespace orvexa::srp {

std::string Sha256(std::initializer_list<std::string_view> parts) {
  std::string out(32, '\0');
  openssl::MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (std::string_view p : parts) {
    // Once a step has failed, ok stays false and the remaining parts are skipped.
    if (ok && !p.empty()) ok = EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  }
  unsigned int n = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return {};
  }
  return out;
}

BigNum DeriveX(std::string_view salt, std::string_view identity, std::string_view password) {
  std::string inner = Sha256({identity, ":", password});
  // A failed inner digest must not go on as H(salt | ""): that would be a
  // different x, not a failure.
  if (inner.empty()) return BigNum();
  std::string outer = Sha256({salt, inner});
  OPENSSL_cleanse(inner.data(), inner.size());
  if (outer.empty()) return BigNum();
  BigNum x = BigNum::FromBytes(outer);
  OPENSSL_cleanse(outer.data(), outer.size());
  return x;
}

BigNum MakeVerifier(const Group& group, std::string_view salt, std::string_view identity,
                    std::string_view password) {
  BigNum x = DeriveX(salt, identity, password);
  BigNum v;
  // No x (the digest failed): no verifier, rather than g^0 = 1.
  if (x.IsZero()) return v;
  openssl::BnCtxPtr ctx(BN_CTX_new());
  if (ctx == nullptr ||
      BN_mod_exp_mont_consttime(v.get(), group.g.get(), x.get(), group.n.get(), ctx.get(),
                                group.mont.get()) != 1) {
    v = BigNum();
  }
  return v;
}

Result<std::string> NewSalt() {
  std::string salt(16, '\0');
  // Redraws the whole salt when its first byte is zero, about once in 256 draws: BigNum drops
  // leading zero bytes, so such a salt would come back with 15 bytes or fewer and hash to another
  // x.
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
      return Fail("the system's random source failed");
    }
  } while (salt[0] == '\0');
  return salt;
}

}  // namespace orvexa::srp
