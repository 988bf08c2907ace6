// The AES-GCM variant that goes with a key, for the sealed form of stored
// secrets and for the sign-in channel alike.
#pragma once

#include <cstddef>

#include <openssl/evp.h>

namespace orvexa::openssl {

// AES-128, -192 or -256 in GCM mode for a key of 16, 24 or 32 bytes; null for
// any other length.
inline const EVP_CIPHER* AesGcmFor(std::size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

}  // namespace orvexa::openssl
