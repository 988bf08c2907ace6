// The layer that encrypts a sign-in connection once a handshake succeeded.
//
// Frame format, both directions: a fresh 12-byte nonce, the AES-GCM
// ciphertext of the message, the 16-byte tag; no additional data. The bytes
// travel raw inside the delimiter framing.
#pragma once

#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/ipc/wire/channel.h"
#include "lib/openssl/ptr.h"


namespace orvexa::ipc {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
// The longest message a record carries (OpenSSL's lengths are int); longer
// ones are neither sealed nor opened.
inline constexpr std::size_t kMaxRecordBody = INT_MAX;

// Fills the buffer with the random bytes of a nonce.
using NonceSource = Result<void> (*)(unsigned char* buf, std::size_t len);

class EncryptedChannel final : public IPipe {
 public:
  ~EncryptedChannel() override;
  EncryptedChannel(const EncryptedChannel&) = delete;
  EncryptedChannel& operator=(const EncryptedChannel&) = delete;

  // Opens one incoming frame. Fails for a frame shorter than the nonce and
  // for one that fails authentication.
  Result<std::string> Read(std::string_view frame) override;
  // Seals one outgoing message under a fresh nonce.
  Result<std::string> Write(std::string_view plaintext) override;

 private:
  friend Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::string_view key,
                                                                       NonceSource nonces);
  EncryptedChannel(openssl::CipherCtxPtr seal, openssl::CipherCtxPtr open, NonceSource nonces)
      : seal_(std::move(seal)), open_(std::move(open)), nonces_(nonces) {}

  // Each context holds the expanded key; the key itself is not kept.
  // Freeing a context wipes its key schedule.
  openssl::CipherCtxPtr seal_;
  openssl::CipherCtxPtr open_;
  NonceSource nonces_;  // null: OpenSSL's random source
};

// The layer for a session key (32 bytes: AES-256), its nonces drawn from
// `nonces` (null: OpenSSL's random source). Fails only for a key length AES
// does not take (16, 24 or 32 bytes).
Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::string_view key,
                                                              NonceSource nonces = nullptr);

}  // namespace orvexa::ipc
