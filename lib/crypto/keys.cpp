#include "lib/crypto/keys.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/crypto/log.h"
#include "lib/crypto/wipe.h"
#include "lib/logger/logger.h"
#include "lib/openssl/aes_gcm.h"
#include "lib/openssl/ptr.h"
#include "lib/utils/base64.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"

namespace orvexa::crypto {

namespace {

std::mutex g_source_lock;
std::shared_ptr<ISystemVolumeUuid> g_source;

// Overwrites the string with zeros when it goes out of scope.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { Wipe(s); }
};

using CipherCtx = openssl::CipherCtxPtr;

Result<const EVP_CIPHER*> CipherForKey(std::string_view key) {
  if (const EVP_CIPHER* cipher = openssl::AesGcmFor(key.size())) return cipher;
  Error cause = Errorf("crypto/aes: invalid key size {}", key.size());
  return Fail(WrapF(cause, "Failed to new cipher ({})", cause));
}

// A GCM context keyed with `key`, nonce size 12, for sealing or opening.
// The nonce is set afterwards with SetNonce.
Result<CipherCtx> NewGCM(const EVP_CIPHER* cipher, std::string_view key, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  auto fail = [] {
    Error cause("cipher: unable to set up AES-GCM");
    return Fail(WrapF(cause, "Failed to new GCM ({})", cause));
  };
  if (!ctx) return fail();
  int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()), nullptr, enc) != 1) {
    return fail();
  }
  return ctx;
}

bool SetNonce(EVP_CIPHER_CTX* ctx, const unsigned char* nonce, bool encrypt) {
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, encrypt ? 1 : 0) == 1;
}

Result<std::string> DataFile(const char* name) { return utils::GetDataFolder(name); }

// One of the two fixed texts of the derivation, with its exact length.
// Read from its file at every use and not cached: it is key material, and the
// caller wipes it after use.
Result<std::string> Key2Item(const char* name, std::size_t want) {
  auto path = DataFile(name);
  auto value = path ? utils::ReadFileToBytes(*path) : Result<std::string>(Fail(path.error()));
  if (!value) {
    Error cause = value.error();
    return Fail(WrapF(cause, "unable to read {} ({})", name, cause));
  }
  if (value->size() != want) {
    std::size_t got = value->size();
    Wipe(*value);
    return Failf("{} must be {} characters long, not {}", name, want, got);
  }
  return value;
}

}  // namespace

void SetSystemVolumeUuidSource(std::shared_ptr<ISystemVolumeUuid> source) {
  std::lock_guard lock(g_source_lock);
  g_source = std::move(source);
}

std::shared_ptr<ISystemVolumeUuid> GetSystemVolumeUuidSource() {
  std::lock_guard lock(g_source_lock);
  return g_source;
}

Result<std::string> Encrypt(std::string_view input, std::string_view key) {
  auto cipher = CipherForKey(key);
  if (!cipher) return Fail(cipher.error());
  std::string out(kNonceSize + input.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto ctx = NewGCM(*cipher, key, true);
  if (!ctx) return Fail(ctx.error());
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return Fail("failed to read random bytes");
  }
  if (!SetNonce(ctx->get(), nonce, true)) {
    Error cause("cipher: unable to set the nonce");
    return Fail(WrapF(cause, "Failed to new GCM ({})", cause));
  }
  auto* body = nonce + kNonceSize;
  int n = 0;
  int total = 0;
  if (!input.empty() &&
      EVP_EncryptUpdate(ctx->get(), body, &n, reinterpret_cast<const unsigned char*>(input.data()),
                        static_cast<int>(input.size())) != 1) {
    Wipe(out);
    return Fail("cipher: encryption failed");
  }
  total = n;
  if (EVP_EncryptFinal_ex(ctx->get(), body + total, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          body + input.size()) != 1) {
    Wipe(out);
    return Fail("cipher: encryption failed");
  }
  return out;
}

Result<std::string> Decrypt(std::string_view sealed, std::string_view key) {
  auto cipher = CipherForKey(key);
  if (!cipher) return Fail(cipher.error());
  auto ctx = NewGCM(*cipher, key, false);
  if (!ctx) return Fail(ctx.error());
  if (sealed.size() < kNonceSize + kTagSize) {
    Error cause("cipher: message too short");
    return Fail(WrapF(cause, "Failed to decrypt ({})", cause));
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  if (!SetNonce(ctx->get(), nonce, false)) {
    Error cause("cipher: unable to set the nonce");
    return Fail(WrapF(cause, "Failed to decrypt ({})", cause));
  }
  std::size_t len = sealed.size() - kNonceSize - kTagSize;
  const unsigned char* body = nonce + kNonceSize;
  std::string out(len, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  bool ok = true;
  if (len > 0) ok = EVP_DecryptUpdate(ctx->get(), dst, &n, body, static_cast<int>(len)) == 1;
  unsigned char tag[kTagSize];
  std::memcpy(tag, body + len, kTagSize);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                 tag) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx->get(), dst + n, &n) == 1;
  if (!ok) {
    Wipe(out);
    Error cause("cipher: message authentication failed");
    return Fail(WrapF(cause, "Failed to decrypt ({})", cause));
  }
  return out;
}

Result<std::string> GetKey2() {
  auto k2 = DataFile(kKey2File);
  if (!k2) return Fail(k2.error());
  if (utils::IsFileExist(*k2)) return utils::ReadFileToBytes(*k2);

  auto source = GetSystemVolumeUuidSource();
  Result<std::string> uuid =
      source ? source->GetSystemVolumeUuid() : Fail("no source of the system volume identifier");
  if (!uuid) {
    log.Error("GetSystemVolumeUuid failed, {}", uuid.error());
    return Fail(uuid.error());
  }
  WipeOnExit wipe_uuid{*uuid};
  auto prefix = Key2Item(kKey2PrefixItem, kKey2PrefixLen);
  if (!prefix) return Fail(prefix.error());
  WipeOnExit wipe_prefix{*prefix};
  auto suffix = Key2Item(kKey2SuffixItem, kKey2SuffixLen);
  if (!suffix) return Fail(suffix.error());
  WipeOnExit wipe_suffix{*suffix};

  // Joined in one buffer of the final size, so no outgrown copy is left.
  std::string text;
  WipeOnExit wipe_text{text};
  text.reserve(prefix->size() + uuid->size() + suffix->size());
  text.append(*prefix).append(*uuid).append(*suffix);
  std::string key(16, '\0');
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), reinterpret_cast<unsigned char*>(key.data()), &len,
                 EVP_md5(), nullptr) != 1 ||
      len != 16) {
    Wipe(key);
    return Fail("failed to compute the device key digest");
  }
  return key;
}

Result<std::string> GetPrivateKey() {
  auto path = DataFile(kPrivateKeyFile);
  if (!path) return Fail(path.error());
  auto sealed = utils::ReadFileToBytes(*path);
  if (!sealed) return Fail(sealed.error());
  auto key = GetKey2();
  if (!key) return Fail(key.error());
  WipeOnExit wipe_key{*key};
  return Decrypt(*sealed, *key);
}

Result<void> SetPrivateKey(std::string_view text) {
  auto path = DataFile(kPrivateKeyFile);
  if (!path) return Fail(path.error());
  auto key = GetKey2();
  if (!key) return Fail(key.error());
  WipeOnExit wipe_key{*key};
  auto sealed = Encrypt(text, *key);
  if (!sealed) return Fail(sealed.error());
  // The sealed key is 0600, also where an older file had wider rights.
  return utils::WriteFile(*path, *sealed, 0600, utils::OldMode::kReplace);
}

Protector& MasterProtector() {
  static Protector* const protector = new Protector();  // lives as long as the process
  return *protector;
}

std::mutex& MasterKeyLock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}

bool HasMasterKey() {
  std::lock_guard lock(MasterKeyLock());
  return !MasterProtector().IsEmpty();
}

Result<void> DecryptMasterKey(std::string_view encoded) {
  auto sealed = utils::Base64Decode(encoded);
  if (!sealed) return Fail(sealed.error());
  auto key = GetKey2();
  if (!key) return Fail(key.error());
  WipeOnExit wipe_key{*key};
  auto plain = Decrypt(*sealed, *key);
  if (!plain) return Fail(plain.error());
  WipeOnExit wipe_plain{*plain};
  std::lock_guard lock(MasterKeyLock());
  return MasterProtector().Set(*plain);
}

Result<std::shared_ptr<Protector>> MasterDecrypt(std::string_view sealed) {
  std::lock_guard lock(MasterKeyLock());
  Protector& master = MasterProtector();
  (void)master.AllowAccess();
  auto plain = Decrypt(sealed, master.Bytes());
  if (!plain) {
    (void)master.DenyAccess();
    return Fail(plain.error());
  }
  WipeOnExit wipe_plain{*plain};
  auto protector = NewProtector();
  auto set = protector->Set(*plain);
  if (auto r = master.DenyAccess(); !r) log.Error("Failed to protect master");
  if (!set) return Fail(set.error());
  return protector;
}

void ResetMasterKeyForTest() {
  std::lock_guard lock(MasterKeyLock());
  (void)MasterProtector().Destroy();
  MasterProtector().DestroyProtector();
}

}  // namespace orvexa::crypto
