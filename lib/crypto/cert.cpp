#include "lib/crypto/cert.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "lib/crypto/account_ids.h"
#include "lib/crypto/acl.h"
#include "lib/base/text.h"
#include "lib/crypto/log.h"
#include "lib/logger/logger.h"
#include "lib/openssl/ptr.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"

namespace orvexa::crypto {

namespace {

// Files larger than this are not read as certificate files.
constexpr std::uintmax_t kMaxCertFileSize = 16u << 20;

bool IsCertFileName(const std::string& name) {
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  std::string ext = ToLower(std::string_view(name).substr(dot));
  return ext == ".pem" || ext == ".crt" || ext == ".cer" || ext == ".der";
}

std::string CommonName(X509* x) {
  X509_NAME* subject = X509_get_subject_name(x);
  if (subject == nullptr) return "";
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx < 0) return "";
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, idx);
  ASN1_STRING* data = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
  if (data == nullptr) return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  openssl::Bytes<> owned(utf8);
  return std::string(reinterpret_cast<char*>(owned.get()), static_cast<std::size_t>(n));
}

std::vector<std::string> KeyUsages(X509* x) {
  std::vector<std::string> out;
  openssl::ExtendedKeyUsagePtr eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)));
  if (eku == nullptr) return out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    char buf[128];
    int n = OBJ_obj2txt(buf, sizeof(buf), sk_ASN1_OBJECT_value(eku.get(), i), 1);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof(buf)) out.emplace_back(buf, n);
  }
  return out;
}

// Adds the certificate encoded in `der` when it parses.
void Decode(const unsigned char* der, long len, const std::string& file,
            std::vector<StoreCertificate>& out) {
  if (len <= 0 || static_cast<std::size_t>(len) > kMaxEncodedCertSize) {
    log.Debug("skip a certificate of {} bytes in '{}'", len, file);
    return;
  }
  const unsigned char* p = der;
  openssl::X509Ptr x(d2i_X509(nullptr, &p, len));
  if (x == nullptr) {
    ERR_clear_error();
    log.Debug("skip a certificate that does not parse in '{}'", file);
    return;
  }
  StoreCertificate c;
  c.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(p - der));
  c.file = file;
  c.common_name = CommonName(x.get());
  c.key_usages = KeyUsages(x.get());
  out.push_back(std::move(c));
}

void ParseFile(const std::string& content, const std::string& file,
               std::vector<StoreCertificate>& out) {
  if (content.find("-----BEGIN") == std::string::npos) {
    Decode(reinterpret_cast<const unsigned char*>(content.data()),
           static_cast<long>(content.size()), file, out);
    return;
  }
  openssl::BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (bio == nullptr) return;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    openssl::Bytes<char> owned_name(name);
    openssl::Bytes<char> owned_header(header);
    openssl::Bytes<> owned_data(data);
    const std::string kind = name != nullptr ? name : "";
    if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE") Decode(data, len, file, out);
  }
  ERR_clear_error();
}

}  // namespace

Result<void> certStore::Open(bool write_access) {
  Close();
  auto base = utils::ProgramDataFolder();
  if (!base) return Fail(base.error());
  std::string folder = utils::JoinPath(*base, kTrustedPeopleStore);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Fail(PathError("open", folder, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("open", folder, ENOTDIR));
  folder_ = std::move(folder);
  write_access_ = write_access;
  open_ = true;
  return Ok();
}

void certStore::Close() {
  open_ = false;
  write_access_ = false;
}

Result<std::vector<StoreCertificate>> certStore::Certificates() const {
  if (!open_) return Fail("the certificate store is not open");
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (IsCertFileName(name)) names.push_back(std::move(name));
  }
  if (ec) return Fail(Errorf("read {}: {}", folder_, ec.message()));
  std::sort(names.begin(), names.end());

  std::vector<StoreCertificate> out;
  for (const std::string& name : names) {
    const std::string path = utils::JoinPath(folder_, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone, or a dangling link
      return Fail(PathError("stat", path, errno));
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxCertFileSize) {
      log.Debug("skip the certificate file '{}' of {} bytes", path, st.st_size);
      continue;
    }
    auto content = utils::ReadFileToBytes(path);
    if (!content) {
      if (Is(content.error(), ErrNotExist)) continue;
      return Fail(content.error());
    }
    ParseFile(*content, path, out);
  }
  return out;
}

Result<StoreCertificate> certStore::LookupFileEncryptCert(const std::string& user) const {
  return lookupFileEncryptCert(*this, user);
}

bool existsKeyUsage(const std::vector<std::string>& usages, const std::string& oid) {
  return std::find(usages.begin(), usages.end(), oid) != usages.end();
}

Result<StoreCertificate> lookupFileEncryptCert(const certStore& store, const std::string& user) {
  auto certs = store.Certificates();
  if (!certs) return Fail(certs.error());
  for (StoreCertificate& c : *certs) {
    if (c.common_name == user && existsKeyUsage(c.key_usages, kFileEncryptionUsage)) {
      return std::move(c);
    }
  }
  return Fail(ErrCertNotFound);
}

Result<void> addEncryptCertToPath(const std::string& path, std::uint32_t uid,
                                  const StoreCertificate& cert) {
  (void)cert;  // the access entry is what lets the account open the file here
  errno = 0;
  auto r = ApplyACL(path, false, true,
                    {GrantUid(static_cast<uid_t>(uid), GENERIC_READ | GENERIC_WRITE,
                              NO_INHERITANCE)});
  if (!r) {
    const int code = errno != 0 ? errno : EIO;
    return Fail(WrapF(r.error(), "Add cert failed({}, {})", code, r.error()));
  }
  return Ok();
}

Result<void> AddCert(const std::string& path, const std::string& username) {
  certStore store;
  if (auto r = store.Open(false); !r) {
    return Fail(WrapF(r.error(), "Unable to open cert store ({})", r.error()));
  }
  auto uid = LookupAccountId(username);
  if (!uid) {
    return Fail(WrapF(uid.error(), "Unable to find cert for '{}' ({})", username, uid.error()));
  }
  auto cert = store.LookupFileEncryptCert(username);
  if (!cert) {
    return Fail(WrapF(cert.error(), "Unable to find cert for '{}' ({})", username, cert.error()));
  }
  if (path.find('\0') != std::string::npos) return Fail("Encode path to utf16 failed");
  return addEncryptCertToPath(path, *uid, *cert);
}

}  // namespace orvexa::crypto
