// The sealed form and the agent's key chain: the device key, the signing key
// sealed under it, the master key from the server and values sealed under
// the master key.
//
// Sealed form: a 12-byte random nonce, the AES-GCM ciphertext (as long as
// the plaintext) and the 16-byte tag; no additional data. The AES variant
// follows the key length (16, 24 or 32 bytes).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/crypto/protector.h"
#include "lib/crypto/system_volume.h"
#include "lib/base/error.h"

namespace orvexa::crypto {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Data folder items.
inline constexpr const char* kKey2File = "k2";
inline constexpr const char* kPrivateKeyFile = "private.key";
// The two fixed texts joined around the system volume identifier when the
// device key is derived (provided by the installation).
inline constexpr const char* kKey2PrefixItem = "key2_prefix";
inline constexpr const char* kKey2SuffixItem = "key2_suffix";
inline constexpr std::size_t kKey2PrefixLen = 24;
inline constexpr std::size_t kKey2SuffixLen = 9;

// Seals `input` under `key`. Errors: "Failed to new cipher (...)" for a key
// length AES does not take; a failing random source.
Result<std::string> Encrypt(std::string_view input, std::string_view key);
// Opens a sealed value. Errors: "Failed to new cipher (...)"; "Failed to
// decrypt (...)" for a failed authentication or a too short input.
// The caller wipes the returned plaintext when it is a secret.
Result<std::string> Decrypt(std::string_view sealed, std::string_view key);

// The device key: the content of `k2` when that file exists, else the MD5
// of key2_prefix + system volume identifier + key2_suffix. Obtained anew at
// every call; the caller wipes it after use.
Result<std::string> GetKey2();

// The signing key text (base64 of the PKCS#1 DER RSA key), opened from
// `private.key` under the device key.
Result<std::string> GetPrivateKey();
// Seals `text` under the device key and writes `private.key` (mode 0600).
Result<void> SetPrivateKey(std::string_view text);

// The process-wide holder of the master key; empty until a master key
// arrived. Toggle its access only under MasterKeyLock().
Protector& MasterProtector();
// The master-key lock.
std::mutex& MasterKeyLock();
// Whether the master key has been received (takes the master-key lock).
bool HasMasterKey();

// Base64-decodes the server's key text, opens it under the device key and
// keeps the result in MasterProtector.
Result<void> DecryptMasterKey(std::string_view encoded);
// Opens a value sealed under the master key into a new protector.
Result<std::shared_ptr<Protector>> MasterDecrypt(std::string_view sealed);

// Test hook: drops the master key. Kept: the master key is held once per
// process (MasterProtector); code that can take another key is given one.
void ResetMasterKeyForTest();

}  // namespace orvexa::crypto
