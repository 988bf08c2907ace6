// Test support: OpenSSL without its digests, on the calling thread only.
#pragma once

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace orvexa::srp::testing {

// While it lives, the calling thread's default OpenSSL library context holds
// only the null provider, so every digest (SHA-256, MD5) fails to initialise,
// as it would with a broken OpenSSL installation. Other threads are not
// affected. Not for use across threads.
class NoDigests {
 public:
  NoDigests()
      : ctx_(OSSL_LIB_CTX_new()),
        null_(ctx_ != nullptr ? OSSL_PROVIDER_load(ctx_, "null") : nullptr),
        prev_(ctx_ != nullptr ? OSSL_LIB_CTX_set0_default(ctx_) : nullptr) {}
  ~NoDigests() {
    if (ctx_ == nullptr) return;
    OSSL_LIB_CTX_set0_default(prev_);
    if (null_ != nullptr) OSSL_PROVIDER_unload(null_);
    OSSL_LIB_CTX_free(ctx_);
  }
  NoDigests(const NoDigests&) = delete;
  NoDigests& operator=(const NoDigests&) = delete;

  // Whether the swap took place (the tests check it first).
  bool Active() const { return ctx_ != nullptr && prev_ != nullptr; }

 private:
  OSSL_LIB_CTX* ctx_;
  OSSL_PROVIDER* null_;
  OSSL_LIB_CTX* prev_;
};

}  // namespace orvexa::srp::testing
