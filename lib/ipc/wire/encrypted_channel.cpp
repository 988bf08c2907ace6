/*
 * Seals and opens single messages with AES-GCM, one frame per message. The factory expands the key
 * into two contexts, one for each direction, and Write and Read then give their context just a new
 * nonce per message. Both calls change their context, so two threads must not run the same
 * direction of one object at once. A failed call wipes its output buffer and returns an error,
 * never partial text.
 */
#include "lib/ipc/wire/encrypted_channel.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/openssl/aes_gcm.h"

namespace orvexa::ipc {

namespace {

Result<void> ReadNonce(NonceSource source, unsigned char* buf, std::size_t len) {
  if (source != nullptr) return source(buf, len);
  if (RAND_bytes(buf, static_cast<int>(len)) != 1) {
    return Fail("the system's random source failed");
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::string_view key,
                                                              NonceSource nonces) {
  const EVP_CIPHER* cipher = openssl::AesGcmFor(key.size());
  if (cipher == nullptr) return Failf("crypto/aes: invalid key size {}", key.size());
  openssl::CipherCtxPtr seal(EVP_CIPHER_CTX_new());
  openssl::CipherCtxPtr open(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // Only the cipher and key are set here; the nonce follows with each message. Its length is not
  // set because 12 bytes is OpenSSL's default for GCM.
  bool ok = seal && open && EVP_EncryptInit_ex(seal.get(), cipher, nullptr, k, nullptr) == 1 &&
            EVP_DecryptInit_ex(open.get(), cipher, nullptr, k, nullptr) == 1;
  if (!ok) return Fail("failed to set up the cipher");
  return std::unique_ptr<EncryptedChannel>(
      new EncryptedChannel(std::move(seal), std::move(open), nonces));
}

EncryptedChannel::~EncryptedChannel() = default;

Result<std::string> EncryptedChannel::Write(std::string_view plaintext) {
  if (plaintext.size() > kMaxRecordBody) return Fail("message too long to seal");
  // The whole frame is allocated at once and filled in place. A 5-byte message gives 33 bytes:
  // nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to 32.
  std::string out(kGcmNonceSize + plaintext.size() + kGcmTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // A nonce must not repeat under one key, or GCM loses both secrecy and authentication. If the
  // source fails, nothing is sealed.
  if (auto r = ReadNonce(nonces_, nonce, kGcmNonceSize); !r) return Fail(r.error());
  unsigned char* body = nonce + kGcmNonceSize;
  int len = 0;
  int fin = 0;
  // Null cipher and key keep the ones already in the context and start a new message. GCM does not
  // pad, so the ciphertext is as long as the plaintext, and the tag can be fetched only after the
  // final step.
  bool ok = EVP_EncryptInit_ex(seal_.get(), nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_EncryptUpdate(seal_.get(), body, &len,
                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(seal_.get(), body + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(seal_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                                body + plaintext.size()) == 1;
  if (!ok) {
    // OpenSSL's error queue belongs to the thread; entries left in it could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return Fail("failed to seal the message");
  }
  return out;
}

Result<std::string> EncryptedChannel::Read(std::string_view frame) {
  if (frame.size() < kGcmNonceSize) return Fail("ciphertext too short");
  // A frame of 12 to 27 bytes has a nonce but no room for a full tag, so it gets the same error as
  // a wrong tag. This also keeps the subtractions below from wrapping around; 28 bytes is an empty
  // message.
  if (frame.size() < kGcmNonceSize + kGcmTagSize) {
    return Fail("cipher: message authentication failed");
  }
  // OpenSSL takes lengths as int: a longer body would be opened only in part.
  if (frame.size() - kGcmNonceSize - kGcmTagSize > kMaxRecordBody) {
    return Fail("cipher: message too long");
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(frame.data());
  const unsigned char* body = nonce + kGcmNonceSize;
  const std::size_t body_len = frame.size() - kGcmNonceSize - kGcmTagSize;
  std::string out(body_len, '\0');
  unsigned char tag[kGcmTagSize];
  std::memcpy(tag, body + body_len, kGcmTagSize);
  int len = 0;
  int fin = 0;
  // The decrypted bytes are not authenticated until the final step has compared the tag, so the
  // tag must be set before it and out must not be used earlier.
  bool ok = EVP_DecryptInit_ex(open_.get(), nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_DecryptUpdate(open_.get(), reinterpret_cast<unsigned char*>(out.data()), &len, body,
                              static_cast<int>(body_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(open_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) == 1 &&
            EVP_DecryptFinal_ex(open_.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  if (!ok) {
    ERR_clear_error();
    // After a tag mismatch, out holds plaintext that was never authenticated, so it is erased
    // rather than just freed.
    OPENSSL_cleanse(out.data(), out.size());
    return Fail("cipher: message authentication failed");
  }
  return out;
}

}  // namespace orvexa::ipc
