// Keys and certificates made at run time with OpenSSL: the certificate
// authority of the development directory server, and the signing keys that
// tests give the agent.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvexa::websocket::testing {

// How long the certificates made here are valid unless told otherwise (from
// an hour before they were made).
inline constexpr std::chrono::hours kDefaultCertValidity{24};

// A certificate authority of its own, able to issue server certificates.
// Failures throw std::runtime_error.
class TestCA {
 public:
  // A fresh CA ("Orvexa Test CA <name>") with an EC P-256 key.
  explicit TestCA(std::string_view name = "root",
                  std::chrono::hours validity = kDefaultCertValidity);
  // The CA of a certificate and its private key (PEM), made earlier.
  static std::unique_ptr<TestCA> FromPem(std::string_view cert_pem, std::string_view key_pem);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& CertPem() const { return cert_pem_; }
  // The CA's private key (PKCS#8 PEM), to keep it for a later FromPem.
  std::string KeyPem() const;

  struct Issued {
    std::string cert_pem;  // the server certificate followed by nothing else
    std::string key_pem;   // its private key (PKCS#8 PEM)
  };
  // A server certificate for the given DNS names and IP addresses.
  Issued IssueServer(const std::vector<std::string>& dns_names,
                     const std::vector<std::string>& ip_addresses,
                     std::chrono::hours validity = kDefaultCertValidity) const;

 private:
  struct Loaded {};
  explicit TestCA(Loaded);
  struct Impl;
  Impl* impl_;
  std::string cert_pem_;
};

// An RSA signing key in the forms the agent and the tests need.
struct RsaTestKey {
  std::string pkcs1_base64;  // standard base64 of the PKCS#1 DER private key
  std::string pkcs8_base64;  // the same key as PKCS#8 DER, base64
  std::string pkcs1_pem;     // PEM armoured PKCS#1 ("-----BEGIN RSA PRIVATE KEY-----")
  std::string public_pem;    // SubjectPublicKeyInfo PEM
};
RsaTestKey MakeRsaKey(int bits = 2048);

// Checks an RSASSA-PKCS1-v1_5 SHA-256 signature (base64) over `data`.
bool VerifyRsaSha256(const std::string& public_pem, std::string_view data,
                     std::string_view signature_base64);

// Writes `content` to `path`; false on failure.
bool WriteTextFile(const std::string& path, std::string_view content);

}  // namespace orvexa::websocket::testing
