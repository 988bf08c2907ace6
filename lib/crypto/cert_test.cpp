#include "lib/crypto/cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "lib/crypto/testing/acl_bits.h"
#include "lib/crypto/testing/test_cert.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/user/testing/machine_account_ids.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::crypto {
namespace {

using orvexa::testing::DataFolderSandbox;

constexpr const char* kServerAuth = "1.3.6.1.5.5.7.3.1";

using testing::MakeCert;
using testing::UserBits;

class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetConfigCache();
    ASSERT_TRUE(utils::WriteFile(sandbox_.ProgramData() + "/local-accounts.json",
                                 R"({"accounts": [
      {"name": "vantorixaccount", "enabled": true, "uid": 990, "groups": ["Users"]},
      {"name": "alice", "enabled": true, "uid": 1001, "groups": ["Users"]}]})"));
    std::filesystem::create_directories(Store());
    file_ = sandbox_.File("verifier.db");
    ASSERT_TRUE(utils::WriteFile(file_, "db", 0600));
  }
  std::string Store() const { return sandbox_.ProgramData() + "/TrustedPeople"; }
  void Put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(utils::WriteFile(Store() + "/" + name, content));
  }

  DataFolderSandbox sandbox_;
  user::MachineAccountIds account_ids_;
  std::string file_;
};

TEST_F(CertTest, KeyUsageLookup) {
  EXPECT_TRUE(existsKeyUsage({kServerAuth, kFileEncryptionUsage}, kFileEncryptionUsage));
  EXPECT_FALSE(existsKeyUsage({kServerAuth}, kFileEncryptionUsage));
  EXPECT_FALSE(existsKeyUsage({}, kFileEncryptionUsage));
  EXPECT_FALSE(existsKeyUsage({"1.3.6.1.4.1.311.10.3.4.1"}, kFileEncryptionUsage));
}

TEST_F(CertTest, FirstMatchInStoreOrderAndSkipsWhatDoesNotParse) {
  const std::string first = MakeCert("vantorixaccount", {kServerAuth, kFileEncryptionUsage}, true, 10);
  const std::string second = MakeCert("vantorixaccount", {kFileEncryptionUsage}, true, 11);
  const std::string der = MakeCert("vantorixaccount", {kFileEncryptionUsage}, false, 12);
  Put("00-readme.txt", MakeCert("vantorixaccount", {kFileEncryptionUsage}, true, 1));
  Put("0-garbage.der", "this is not a certificate");
  Put("1-other.pem", MakeCert("alice", {kFileEncryptionUsage}, true, 2));
  Put("2-multi.PEM",
      "junk before\n" + MakeCert("VantorixAccount", {kFileEncryptionUsage}, true, 3) +
          "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n" +
          MakeCert("vantorixaccount", {}, true, 4) +
          MakeCert("vantorixaccount", {kServerAuth}, true, 5) +
          MakeCert("vantorixaccount ", {kFileEncryptionUsage}, true, 6) + first + second);
  Put("3-direct.der", der);
  std::filesystem::create_directories(Store() + "/4-folder.pem");

  certStore store;
  ASSERT_TRUE(store.Open(false));
  auto found = store.LookupFileEncryptCert("vantorixaccount");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(std::filesystem::path(found->file).filename(), "2-multi.PEM");
  EXPECT_EQ(found->common_name, "vantorixaccount");
  // The one taken is the first matching one of that file.
  BIO* bio = BIO_new_mem_buf(first.data(), static_cast<int>(first.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  unsigned char* der_first = nullptr;
  int len = i2d_X509(x, &der_first);
  EXPECT_EQ(found->der, std::string(reinterpret_cast<char*>(der_first), len));
  OPENSSL_free(der_first);
  X509_free(x);
  BIO_free(bio);

  // Without that file the DER file is next.
  ASSERT_EQ(::unlink((Store() + "/2-multi.PEM").c_str()), 0);
  found = lookupFileEncryptCert(store, "vantorixaccount");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->der, der);
}

TEST_F(CertTest, AddCertGrantsTheAccountReadAndWrite) {
  Put("efs.pem", MakeCert("vantorixaccount", {kFileEncryptionUsage}, true));
  ASSERT_TRUE(AddCert(file_, "vantorixaccount"));
  EXPECT_EQ(UserBits(file_, 990), 6u);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0600u);  // the owner keeps its rights
  EXPECT_EQ(st.st_mode & 0007, 0u);     // nobody else gains any
}

TEST_F(CertTest, FailuresNameTheirCause) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string user;
    std::string text;
    bool cert_not_found;
  };
  const Case cases[] = {
      {"only a certificate whose name differs in case",
       [&] { Put("a.pem", MakeCert("VantorixAccount", {kFileEncryptionUsage}, true)); },
       "vantorixaccount", "Unable to find cert for 'vantorixaccount' (cert not found)", true},
      {"no file-encryption usage",
       [&] { Put("b.pem", MakeCert("alice", {kServerAuth}, true)); },
       "alice", "Unable to find cert for 'alice' (cert not found)", true},
      {"an account the table does not know",
       [&] { Put("c.pem", MakeCert("ghost", {kFileEncryptionUsage}, true)); },
       "ghost", "Unable to find cert for 'ghost' (no account named 'ghost')", false},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto r = AddCert(file_, c.user);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.text) << c.what;
    EXPECT_EQ(Is(r.error(), ErrCertNotFound), c.cert_not_found) << c.what;
    EXPECT_EQ(UserBits(file_, 990), std::nullopt);
    EXPECT_EQ(UserBits(file_, 1001), std::nullopt);
  }
}

TEST_F(CertTest, MissingStoreFolderFailsToOpen) {
  std::filesystem::remove_all(Store());
  auto r = AddCert(file_, "vantorixaccount");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("Unable to open cert store (", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find(Store()), std::string::npos);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
}

TEST_F(CertTest, UnreadableAccountTableFails) {
  Put("efs.pem", MakeCert("vantorixaccount", {kFileEncryptionUsage}, true));
  ASSERT_TRUE(utils::WriteFile(sandbox_.ProgramData() + "/local-accounts.json", "{broken"));
  auto r = AddCert(file_, "vantorixaccount");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("Unable to find cert for 'vantorixaccount' (", 0), 0u);
  EXPECT_NE(r.error().Text().find("local-accounts.json"), std::string::npos);
}

}  // namespace
}  // namespace orvexa::crypto
