// What the directory server's folder keeps across restarts: the ports it
// listens on, its CA and the server certificate with their keys. The
// enrolled agents dial those ports and trust that CA, so each is made once,
// when missing, and read at every later start.

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <exception>

#include "lib/openssl/ptr.h"
#include "lib/utils/files.h"
#include "tools/directory-server/server_internal.h"

namespace orvexa::directory {

namespace {

// The server certificate names the loopback address, under both names.
const std::vector<std::string> kServerDnsNames{"localhost"};
const std::vector<std::string> kServerAddresses{"127.0.0.1"};

bool ValidPort(const json& v) {
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535;
}

// A file of the folder: its content, or nothing when it is missing.
Result<std::optional<std::string>> ReadKept(const std::string& path) {
  if (!utils::IsFileExist(path)) return std::optional<std::string>();
  auto bytes = utils::ReadFileToBytes(path);
  if (!bytes) return Fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

openssl::X509Ptr ParseCert(const std::string& pem) {
  openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return openssl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

openssl::PkeyPtr ParseKey(const std::string& pem) {
  openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return openssl::PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Whether the kept server certificate and key serve as they are: they read,
// belong together and the certificate has not expired. Fails for files that
// do not read: they are not replaced behind the administrator's back. A pair
// that does not belong together (a start cut short between writing the two)
// is replaced like an expired one: the CA makes the certificate anew.
Result<bool> Usable(const std::string& cert_pem, const std::string& key_pem,
                    const std::string& cert_path, const std::string& key_path) {
  openssl::X509Ptr cert = ParseCert(cert_pem);
  if (!cert) return Failf("{} holds no PEM certificate", cert_path);
  openssl::PkeyPtr key = ParseKey(key_pem);
  if (!key) return Failf("{} holds no PEM private key", key_path);
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    log.Info("{} is not the key of {}", key_path, cert_path);
    return false;
  }
  return X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
}

// The CA of the folder, made (and kept) when there is none.
Result<std::unique_ptr<TestCA>> KeptCa(const ServerOptions& opts, const std::string& cert_path,
                                       const std::string& key_path) {
  auto cert = ReadKept(cert_path);
  if (!cert) return Fail(cert.error());
  auto key = ReadKept(key_path);
  if (!key) return Fail(key.error());
  if (cert->has_value() != key->has_value()) {
    return Failf("{} is missing beside {}: a server certificate cannot be issued (remove both "
                 "to make a new CA, which every agent must then trust anew)",
                 cert->has_value() ? key_path : cert_path,
                 cert->has_value() ? cert_path : key_path);
  }
  try {
    if (cert->has_value()) return TestCA::FromPem(**cert, **key);
    auto ca = std::make_unique<TestCA>("directory", opts.ca_validity);
    // The key first: a CA certificate never stands without its key.
    if (auto r = utils::WriteFile(key_path, ca->KeyPem(), 0600, utils::OldMode::kReplace); !r) {
      return Fail(r.error());
    }
    if (auto r = utils::WriteFile(cert_path, ca->CertPem(), 0644, utils::OldMode::kReplace); !r) {
      return Fail(r.error());
    }
    log.Info("made a new CA, its certificate in {}", cert_path);
    return ca;
  } catch (const std::exception& e) {
    return Failf("the CA of {} does not serve ({})", cert_path, e.what());
  }
}

}  // namespace

Result<KeptPorts> ReadPorts(const std::string& path) {
  if (!utils::IsFileExist(path)) return KeptPorts{};
  auto doc = utils::ReadFileToJson(path);
  if (!doc) return Fail(WrapF(doc.error(), "cannot read {} ({})", path, doc.error()));
  KeptPorts ports;
  const std::pair<const char*, int*> fields[] = {{"port", &ports.port},
                                                 {"control_port", &ports.control_port}};
  for (auto [key, out] : fields) {
    auto it = doc->find(key);
    if (it == doc->end()) continue;
    if (!ValidPort(*it)) return Failf("{}: \"{}\" is no port number", path, key);
    *out = it->get<int>();
  }
  return ports;
}

Result<void> WritePorts(const std::string& path, const KeptPorts& ports) {
  json doc{{"port", ports.port}, {"control_port", ports.control_port}};
  return utils::WriteFile(path, doc.dump(2) + "\n", 0644, utils::OldMode::kReplace);
}

Result<TlsIdentity> KeptTlsIdentity(const ServerOptions& opts) {
  TlsIdentity id;
  if (!opts.cert_pem.empty()) {
    id.cert_pem = opts.cert_pem;
    id.key_pem = opts.key_pem;
    return id;
  }
  const std::string ca_path = utils::JoinPath(opts.dir, kCaFileName);
  const std::string ca_key_path = utils::JoinPath(opts.dir, kCaKeyFileName);
  const std::string cert_path = utils::JoinPath(opts.dir, kCertFileName);
  const std::string key_path = utils::JoinPath(opts.dir, kKeyFileName);
  auto cert = ReadKept(cert_path);
  if (!cert) return Fail(cert.error());
  auto key = ReadKept(key_path);
  if (!key) return Fail(key.error());
  if (utils::IsFileExist(ca_path)) id.ca_path = ca_path;
  // Half a pair is what a start cut short between the two writes leaves:
  // the CA makes the pair anew.
  if (cert->has_value() != key->has_value()) {
    log.Info("{} is missing beside {}: issuing a new server certificate", cert->has_value() ? key_path : cert_path,
             cert->has_value() ? cert_path : key_path);
  } else if (cert->has_value()) {
    auto usable = Usable(**cert, **key, cert_path, key_path);
    if (!usable) return Fail(usable.error());
    if (*usable) {
      id.cert_pem = std::move(**cert);
      id.key_pem = std::move(**key);
      return id;
    }
    log.Info("the server certificate {} does not serve: issuing a new one", cert_path);
  }
  auto ca = KeptCa(opts, ca_path, ca_key_path);
  if (!ca) return Fail(ca.error());
  id.ca_path = ca_path;
  try {
    TestCA::Issued issued = (*ca)->IssueServer(kServerDnsNames, kServerAddresses, opts.cert_validity);
    if (auto r = utils::WriteFile(key_path, issued.key_pem, 0600, utils::OldMode::kReplace); !r) {
      return Fail(r.error());
    }
    if (auto r = utils::WriteFile(cert_path, issued.cert_pem, 0644, utils::OldMode::kReplace);
        !r) {
      return Fail(r.error());
    }
    id.cert_pem = std::move(issued.cert_pem);
    id.key_pem = std::move(issued.key_pem);
  } catch (const std::exception& e) {
    return Failf("cannot issue the server certificate ({})", e.what());
  }
  log.Info("issued the server certificate {}", cert_path);
  return id;
}

}  // namespace orvexa::directory
