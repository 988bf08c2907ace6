/*
 * Tests sealing, the device key, the stored signing key and the master key against a temporary
 * data folder and a scripted volume source. The cases follow the chain: a device key comes from k2
 * or from the derivation, it seals private.key and the master key, and the master key then opens
 * further values into protectors. The config cache, the volume source and the master key are
 * shared by the whole process, so the fixture resets them around each test. Failure cases check
 * the error text, which tells a bad key length from a failed authentication.
 */
#include "lib/crypto/keys.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/utils/base64.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::crypto {
namespace {

using ::testing::HasSubstr;

// Two digits make one byte, so "0388" gives 0x03 and 0x88. An odd last digit is dropped, since the
// loop needs i + 1 to be in range.
std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Computes the digest straight through OpenSSL, so the expected device key does not depend on the
// code under test. The result is the 16 raw bytes, not hex text.
std::string Md5(std::string_view text) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// Gives the same prepared answer, a value or an error, at every call. The call count lets a test
// prove that the volume was not asked at all.
class FakeVolume : public ISystemVolumeUuid {
 public:
  explicit FakeVolume(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> GetSystemVolumeUuid() override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  Result<std::string> answer_;
};

constexpr const char* kPrefix = "abcdefghijklmnopqrstuvwx";  // 24
constexpr const char* kSuffix = "123456789";                 // 9
constexpr const char* kUuid = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";

// Tests set up their state by writing files into sandbox_ and by choosing a volume source. Nothing
// is written beforehand, so without a k2 file GetKey2 takes the derivation path.
class KeysTest : public ::testing::Test {
 protected:
  // Resetting here as well as in TearDown keeps a test independent of whatever ran earlier in the
  // process.
  void SetUp() override {
    utils::ResetConfigCache();
    ResetMasterKeyForTest();
    SetSystemVolumeUuidSource(nullptr);
  }
  void TearDown() override {
    utils::ResetConfigCache();
    ResetMasterKeyForTest();
    SetSystemVolumeUuidSource(nullptr);
  }
  void Write(const std::string& name, std::string_view content) {
    ASSERT_TRUE(utils::WriteFile(sandbox_.File(name), content));
  }
  // Writes no k2 file, because that file would win over the derivation. Prefix and suffix have
  // exactly the 24 and 9 bytes that GetKey2 demands.
  void UseDerivedKey() {
    Write("key2_prefix", kPrefix);
    Write("key2_suffix", kSuffix);
    SetSystemVolumeUuidSource(std::make_shared<FakeVolume>(std::string(kUuid)));
  }

  testing::DataFolderSandbox sandbox_;
};

TEST_F(KeysTest, SealedFormRoundTripsForEveryKeySize) {
  for (std::size_t key_len : {16, 24, 32}) {
    // The lengths cover the empty input, one byte, both sides of the 16-byte AES block and many
    // blocks.
    for (std::size_t len : {0, 1, 15, 16, 1000}) {
      SCOPED_TRACE(::testing::Message() << key_len << "/" << len);
      std::string key(key_len, '\x5a');
      std::string input(len, '\0');
      for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<char>(i * 7);
      auto sealed = Encrypt(input, key);
      ASSERT_TRUE(sealed);
      // 12 bytes of nonce and 16 of tag are added and nothing is padded: 0 bytes become 28, 15
      // become 43 and 1000 become 1028.
      EXPECT_EQ(sealed->size(), len + 28);
      auto opened = Decrypt(*sealed, key);
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, input);
    }
  }
}

// Reusing a nonce under one key breaks AES-GCM, so two seals of equal input must differ in their
// first 12 bytes.
TEST_F(KeysTest, NoncesAreFresh) {
  std::string key(16, 'k');
  auto a = Encrypt("same input", key);
  auto b = Encrypt("same input", key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
}

// A round trip would also pass if both directions agreed on another order. Opening fixed bytes
// pins the order down: 12 of nonce, 16 of ciphertext and 16 of tag, 44 in all.
TEST_F(KeysTest, LayoutIsNonceCiphertextTag) {
  // AES-128-GCM, zero key and nonce, one zero block (a published vector).
  std::string sealed = std::string(12, '\0') + Hex("0388dace60b6a392f328c2b971b2fe78") +
                       Hex("ab6e47d42cec13bdf53a67b21257bddf");
  auto opened = Decrypt(sealed, std::string(16, '\0'));
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, std::string(16, '\0'));
}

TEST_F(KeysTest, TamperedOrShortInputFailsToDecrypt) {
  std::string key(32, 'q');
  auto sealed = Encrypt("a secret payload", key);
  ASSERT_TRUE(sealed);
  // The payload has 16 bytes, so the sealed value has 44. The flipped bytes are the first and last
  // of the nonce (0 and 11), two of the ciphertext (12 and 20) and the last of the tag (43).
  for (std::size_t pos : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{20},
                          sealed->size() - 1}) {
    SCOPED_TRACE(pos);
    std::string bad = *sealed;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    auto r = Decrypt(bad, key);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("Failed to decrypt ("));
  }
  // 27 bytes is one less than nonce and tag together, so not even an empty plaintext could be
  // sealed in it.
  auto shorter = Decrypt(std::string(27, '\0'), key);
  ASSERT_FALSE(shorter);
  EXPECT_THAT(shorter.error().Text(), HasSubstr("Failed to decrypt ("));
  auto wrong_key = Decrypt(*sealed, std::string(32, 'r'));
  EXPECT_FALSE(wrong_key);
}

TEST_F(KeysTest, BadKeyLengthFailsToMakeCipher) {
  for (std::size_t len : {0, 10, 17, 33}) {
    auto e = Encrypt("x", std::string(len, 'k'));
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().Text(), HasSubstr("Failed to new cipher ("));
    // 40 bytes is long enough for a sealed value, so the failure can come only from the key
    // length.
    auto d = Decrypt(std::string(40, '\0'), std::string(len, 'k'));
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().Text(), HasSubstr("Failed to new cipher ("));
  }
}

// The five bytes of "short" are no AES key length, yet GetKey2 returns them. A wrong length shows
// up only when the key is used to seal or open.
TEST_F(KeysTest, Key2FileWinsAndIsReturnedUnchanged) {
  auto volume = std::make_shared<FakeVolume>(std::string(kUuid));
  SetSystemVolumeUuidSource(volume);
  Write("k2", "short");
  auto key = GetKey2();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "short");
  EXPECT_EQ(volume->calls, 0);
}

TEST_F(KeysTest, DerivedKeyIsMd5OfPrefixVolumeSuffix) {
  UseDerivedKey();
  auto a = GetKey2();
  auto b = GetKey2();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(*a, *b);
  // The hashed text has 24 + 36 + 9 = 69 bytes. The 16-byte digest serves directly as an AES-128
  // key.
  EXPECT_EQ(*a, Md5(std::string(kPrefix) + kUuid + kSuffix));
}

TEST_F(KeysTest, DerivationNamesTheFaultyItem) {
  struct Case {
    const char* prefix;  // nullptr: missing
    const char* suffix;
    const char* named;
  };
  // Each case spoils one item, by absence or by length: "too short" has 9 bytes instead of 24, and
  // "1234567890" has 10 instead of 9.
  const Case cases[] = {
      {nullptr, kSuffix, "key2_prefix"},
      {"too short", kSuffix, "key2_prefix"},
      {kPrefix, nullptr, "key2_suffix"},
      {kPrefix, "1234567890", "key2_suffix"},
  };
  SetSystemVolumeUuidSource(std::make_shared<FakeVolume>(std::string(kUuid)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    // The items of the case before must be gone from the folder and from the cache, or a missing
    // item could still be found.
    std::filesystem::remove(sandbox_.File("key2_prefix"));
    std::filesystem::remove(sandbox_.File("key2_suffix"));
    utils::ResetConfigCache();
    if (c.prefix) Write("key2_prefix", c.prefix);
    if (c.suffix) Write("key2_suffix", c.suffix);
    auto key = GetKey2();
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().Text(), HasSubstr(c.named));
  }
}

TEST_F(KeysTest, VolumeFailureIsReturned) {
  Write("key2_prefix", kPrefix);
  Write("key2_suffix", kSuffix);
  SetSystemVolumeUuidSource(std::make_shared<FakeVolume>(Fail("no volume")));
  auto key = GetKey2();
  ASSERT_FALSE(key);
  // The volume's error comes through with its text unchanged, without a prefix.
  EXPECT_EQ(key.error().Text(), "no volume");

  SetSystemVolumeUuidSource(nullptr);
  EXPECT_FALSE(GetKey2());
}

TEST_F(KeysTest, PrivateKeyIsSealedUnderDeviceKey) {
  Write("k2", std::string(16, '\x11'));
  // An older plain file with wider rights.
  Write("private.key", "plain");
  // The mode given when a file is created does not affect one that exists, so this checks that
  // SetPrivateKey also narrows the rights of an existing file.
  ASSERT_EQ(::chmod(sandbox_.File("private.key").c_str(), 0644), 0);

  const std::string text = "TUlJRXBBSUJBQUtDQVFFQTBa";
  ASSERT_TRUE(SetPrivateKey(text));
  auto raw = utils::ReadFileToBytes(sandbox_.File("private.key"));
  ASSERT_TRUE(raw);
  // The text has 24 characters, so the file must hold 24 + 28 = 52 bytes.
  EXPECT_EQ(raw->size(), text.size() + 28);
  EXPECT_EQ(raw->find(text), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(sandbox_.File("private.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = GetPrivateKey();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);

  // Under another device key it does not open.
  Write("k2", std::string(16, '\x22'));
  EXPECT_FALSE(GetPrivateKey());
}

TEST_F(KeysTest, PrivateKeyFailures) {
  Write("k2", std::string(16, '\x11'));
  EXPECT_FALSE(GetPrivateKey());  // no file
  // Ten bytes are no AES key length, so sealing fails. The check below shows that this happens
  // before private.key is created.
  Write("k2", "bad length");
  EXPECT_FALSE(SetPrivateKey("x"));
  EXPECT_FALSE(utils::IsFileExist(sandbox_.File("private.key")));
}

// Walks the chain as in use: the master key travels sealed under the device key and
// base64-encoded, and then opens a second value.
TEST_F(KeysTest, MasterKeyArrivesAndOpensRandomKey) {
  UseDerivedKey();
  auto device = GetKey2();
  ASSERT_TRUE(device);
  const std::string master(32, '\x42');
  auto sealed_master = Encrypt(master, *device);
  ASSERT_TRUE(sealed_master);

  EXPECT_FALSE(HasMasterKey());
  ASSERT_TRUE(DecryptMasterKey(utils::Base64Encode(*sealed_master)));
  EXPECT_TRUE(HasMasterKey());
  EXPECT_FALSE(MasterProtector().IsEmpty());

  const std::string random_key = "random key of the sign-in service";
  auto sealed_random = Encrypt(random_key, master);
  ASSERT_TRUE(sealed_random);
  auto protector = MasterDecrypt(*sealed_random);
  ASSERT_TRUE(protector);
  ASSERT_TRUE((*protector)->AllowAccess());
  EXPECT_EQ((*protector)->Bytes(), random_key);
  ASSERT_TRUE((*protector)->DenyAccess());
  // Access was denied just before, so this also shows that making the base64 text opens and closes
  // the secret's pages by itself.
  EXPECT_EQ(*(*protector)->NewBase64String(), utils::Base64Encode(random_key));

  // A tampered value fails; the master key stays usable.
  std::string bad = *sealed_random;
  // Byte 15 lies behind the 12-byte nonce, so it is the fourth byte of the ciphertext.
  bad[15] ^= 1;
  auto failed = MasterDecrypt(bad);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("Failed to decrypt ("));
  EXPECT_TRUE(MasterDecrypt(*sealed_random));
}

// The three inputs fail at successive steps: base64 decoding, the minimum length ("QUJD" is only 3
// bytes) and authentication. None may leave a master key behind.
TEST_F(KeysTest, MasterKeyFailuresLeaveItAbsent) {
  UseDerivedKey();
  EXPECT_FALSE(DecryptMasterKey("not base64!"));
  EXPECT_FALSE(DecryptMasterKey("QUJD"));  // decodes, too short to open
  // Well formed and 60 bytes long, but sealed under a key other than the device key.
  auto other = Encrypt(std::string(32, 'm'), std::string(16, 'o'));
  ASSERT_TRUE(other);
  auto wrong = DecryptMasterKey(utils::Base64Encode(*other));
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Text(), HasSubstr("Failed to decrypt ("));
  EXPECT_FALSE(HasMasterKey());
}

// An absent master key acts as a key of length zero, so the error is the one for a bad key length.
// The attempt must not fill the holder.
TEST_F(KeysTest, MasterDecryptWithoutMasterKeyFails) {
  auto r = MasterDecrypt(std::string(40, 'x'));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("Failed to new cipher ("));
  EXPECT_TRUE(MasterProtector().IsEmpty());
}

// The readers share the pages of one master key. Without the lock, one thread could deny access
// while another still reads, which would end the process with a fault.
TEST_F(KeysTest, ConcurrentMasterDecrypts) {
  Write("k2", std::string(16, '\x33'));
  const std::string master(16, '\x44');
  auto sealed_master = Encrypt(master, std::string(16, '\x33'));
  ASSERT_TRUE(DecryptMasterKey(utils::Base64Encode(*sealed_master)));
  auto sealed = Encrypt("value", master);
  ASSERT_TRUE(sealed);

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto p = MasterDecrypt(*sealed);
        // Each call yields a protector of its own, so its base64 text can be made without a lock.
        if (p && (*p)->NewBase64String().value_or("") == "dmFsdWU=") ++good;
      }
    });
  }
  // A new master key arriving meanwhile is serialized with the readers.
  ASSERT_TRUE(DecryptMasterKey(utils::Base64Encode(*sealed_master)));
  for (auto& t : threads) t.join();
  // Four threads with 50 rounds each. The key that arrives meanwhile has the same bytes, so every
  // round must succeed whether it runs before or after the change.
  EXPECT_EQ(good.load(), 200);
}

}  // namespace
}  // namespace orvexa::crypto
