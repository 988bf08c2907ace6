/*
 * Runs the owning handles over real OpenSSL objects, then checks that ErrorText empties OpenSSL's
 * error queue as it reads it.
 */
#include "lib/openssl/ptr.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

namespace orvexa::openssl {
namespace {

TEST(OpenSslPtr, HandlesReleaseWhatTheyHoldAndAcceptNull) {
  PkeyPtr key(EVP_RSA_gen(1024));
  ASSERT_NE(key, nullptr);
  BioPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_NE(bio, nullptr);
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio.get(), key.get()), 1);
  BnPtr bn(BN_new());
  SecretBnPtr secret(BN_secure_new());
  ASSERT_EQ(BN_set_word(secret.get(), 42), 1);
  Bytes<char> hex(BN_bn2hex(secret.get()));
  // BN_bn2hex writes two upper-case digits per byte, so 42 reads back as "2A".
  EXPECT_STREQ(hex.get(), "2A");
  // A null pointer makes i2d_PrivateKey allocate the buffer, which SecretBytes then takes over
  // with its length.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key.get(), &der);
  ASSERT_GT(len, 0);
  SecretBytes owned(der, static_cast<std::size_t>(len));
  EXPECT_EQ(owned.size(), static_cast<std::size_t>(len));
  MdCtxPtr empty;
  X509Ptr none(nullptr);
  EXPECT_EQ(empty, nullptr);
  // The sanitizer build reports a leak if any handle above fails to free.
}

TEST(OpenSslPtr, ErrorTextNamesTheOldestErrorAndClearsTheQueue) {
  // Errors left on this thread by earlier code would otherwise reach the first check.
  ERR_clear_error();
  EXPECT_EQ(ErrorText(), "unknown error");
  BioPtr bio(BIO_new_mem_buf("not a key", -1));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  EXPECT_EQ(key, nullptr);
  EXPECT_NE(ErrorText(), "unknown error");
  EXPECT_EQ(ErrorText(), "unknown error");
}

}  // namespace
}  // namespace orvexa::openssl
