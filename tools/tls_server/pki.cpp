#include "tools/tls_server/pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "lib/openssl/ptr.h"
#include "lib/utils/files.h"

namespace orvexa::websocket::testing {

namespace {

using openssl::BioPtr;
using openssl::MemBioText;
using openssl::PkeyPtr;
using openssl::X509Ptr;

// Callers pass the finished comparison because OpenSSL's success values differ: the PEM writers
// return 1, X509_sign a length, the constructors a pointer. The text names the failed call in the
// exception.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::string CertToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return MemBioText(bio.get());
}

// No cipher and no passphrase are given, so the private key comes out as unencrypted PEM.
std::string KeyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return MemBioText(bio.get());
}

std::string Base64(const unsigned char* data, std::size_t len) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends: 32 bytes need 44 + 1. The resize below drops the NUL again.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                          static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void AddExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  openssl::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so ext still frees its own; -1 appends it after the extensions
  // already there.
  X509_add_ext(cert, ext.get(), -1);
}

// A certificate for `key`, signed by `issuer_key` (self-signed when no
// issuer certificate is given).
X509Ptr MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer_cert, EVP_PKEY* issuer_key,
                 bool is_ca, const std::string& san, std::chrono::hours validity) {
  X509Ptr owned(X509_new());
  X509* cert = owned.get();
  Check(cert != nullptr, "X509_new");
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof(serial));
  serial[0] &= 0x7f;
  openssl::BnPtr bn(BN_bin2bn(serial, sizeof(serial), nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_time_adj_ex(X509_getm_notAfter(cert), 0,
                   static_cast<long>(std::chrono::seconds(validity).count()), nullptr);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer_cert != nullptr ? X509_get_subject_name(issuer_cert) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert != nullptr ? issuer_cert : cert, cert, nullptr, nullptr, 0);
  AddExt(cert, &ctx, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(cert, &ctx, NID_key_usage,
         is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  AddExt(cert, &ctx, NID_subject_key_identifier, "hash");
  if (!is_ca) {
    AddExt(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    AddExt(cert, &ctx, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) AddExt(cert, &ctx, NID_subject_alt_name, san);
  }
  Check(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return owned;
}

}  // namespace

// The CA's signing key and certificate, allocated by the constructor and deleted by the
// destructor; IssueServer only reads them.
struct TestCA::Impl {
  PkeyPtr key;
  X509Ptr cert;
};

TestCA::TestCA(Loaded) : impl_(new Impl) {}

TestCA::TestCA(std::string_view name, std::chrono::hours validity) : impl_(new Impl) {
  impl_->key.reset(EVP_EC_gen("P-256"));
  Check(impl_->key != nullptr, "EVP_EC_gen");
  impl_->cert = MakeCert(impl_->key.get(), "Orvexa Test CA " + std::string(name), nullptr,
                         nullptr, true, "", validity);
  cert_pem_ = CertToPem(impl_->cert.get());
}

std::unique_ptr<TestCA> TestCA::FromPem(std::string_view cert_pem, std::string_view key_pem) {
  std::unique_ptr<TestCA> ca(new TestCA(Loaded{}));
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Check(cert_bio != nullptr, "BIO_new_mem_buf");
  ca->impl_->cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Check(ca->impl_->cert != nullptr, "the CA certificate does not read");
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  Check(key_bio != nullptr, "BIO_new_mem_buf");
  ca->impl_->key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  Check(ca->impl_->key != nullptr, "the CA key does not read");
  Check(X509_check_private_key(ca->impl_->cert.get(), ca->impl_->key.get()) == 1,
        "the CA key is not the certificate's");
  ca->cert_pem_ = CertToPem(ca->impl_->cert.get());
  return ca;
}

TestCA::~TestCA() { delete impl_; }

std::string TestCA::KeyPem() const { return KeyToPem(impl_->key.get()); }

TestCA::Issued TestCA::IssueServer(const std::vector<std::string>& dns_names,
                                   const std::vector<std::string>& ip_addresses,
                                   std::chrono::hours validity) const {
  std::string san;
  for (const std::string& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const std::string& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  PkeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  std::string cn = dns_names.empty() ? "server" : dns_names.front();
  X509Ptr cert =
      MakeCert(key.get(), cn, impl_->cert.get(), impl_->key.get(), false, san, validity);
  return Issued{CertToPem(cert.get()), KeyToPem(key.get())};
}

// Encodes one fresh key four ways: PKCS#1 and PKCS#8 as base64 of the DER bytes, PKCS#1 as PEM,
// and the public half as PEM. They all describe the same key, so a signature made with any private
// form verifies against public_pem.
RsaTestKey MakeRsaKey(int bits) {
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  Check(key != nullptr, "EVP_RSA_gen");
  RsaTestKey out;

  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key.get(), &der);  // PKCS#1 RSAPrivateKey for an RSA key
  Check(len > 0, "i2d_PrivateKey");
  {
    openssl::SecretBytes pkcs1(der, static_cast<std::size_t>(len));
    out.pkcs1_base64 = Base64(pkcs1.data(), pkcs1.size());
  }

  openssl::Pkcs8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  Check(p8 != nullptr, "EVP_PKEY2PKCS8");
  // A null pointer tells i2d to allocate the buffer itself; the pointer left from the first
  // encoding would be taken as a place to write to.
  der = nullptr;
  len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  Check(len > 0, "i2d_PKCS8_PRIV_KEY_INFO");
  {
    openssl::SecretBytes pkcs8(der, static_cast<std::size_t>(len));
    out.pkcs8_base64 = Base64(pkcs8.data(), pkcs8.size());
  }

  BioPtr pem(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey_traditional(pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) == 1,
        "PEM_write_bio_PrivateKey_traditional");
  out.pkcs1_pem = MemBioText(pem.get());

  BioPtr pub(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PUBKEY(pub.get(), key.get()) == 1, "PEM_write_bio_PUBKEY");
  out.public_pem = MemBioText(pub.get());
  return out;
}

// Checks an RSA signature with SHA-256 and OpenSSL's default PKCS#1 v1.5 padding. An unreadable
// key, malformed base64 and a signature that does not match all give false, with no way to tell
// them apart.
bool VerifyRsaSha256(const std::string& public_pem, std::string_view data,
                     std::string_view signature_base64) {
  BioPtr bio(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())));
  PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (key == nullptr) return false;
  std::string sig(signature_base64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sig.data()),
                          reinterpret_cast<const unsigned char*>(signature_base64.data()),
                          static_cast<int>(signature_base64.size()));
  bool ok = n >= 0;
  if (ok) {
    // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte per "=" must be cut off. A
    // 256-byte signature is 344 characters ending in "==": 258 bytes are reported, and 258 - 2 =
    // 256. Without the cut the length would not fit the key and verification would fail.
    std::size_t pad = 0;
    for (auto it = signature_base64.rbegin(); it != signature_base64.rend() && *it == '='; ++it) {
      ++pad;
    }
    sig.resize(static_cast<std::size_t>(n) - pad);
    openssl::MdCtxPtr md(EVP_MD_CTX_new());
    ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
  return ok;
}

// Passes mode 0644, where the owner may write and others may read, and reduces the result to
// success or failure, so the reason for an error is lost to the caller.
bool WriteTextFile(const std::string& path, std::string_view content) {
  return utils::WriteFile(path, content, 0644).has_value();
}

}  // namespace orvexa::websocket::testing
