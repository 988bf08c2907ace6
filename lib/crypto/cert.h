// File-encryption certificates of local accounts.
//
// The machine's "TrustedPeople" certificate store is the folder
// "TrustedPeople" in the machine-wide application data folder: certificate
// files (*.pem, *.crt, *.cer, *.der; a PEM file may hold several), read in
// file-name order and, within a file, in file order. Adding an account's
// certificate to an encrypted file gives the account read and write access to
// it through an access-list entry for the account's user id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace orvexa::crypto {

inline const Error ErrCertNotFound = Error::Named("cert not found");

// The extended key usage of file encryption (microsoftEncryptedFileSystemOID).
inline constexpr const char* kFileEncryptionUsage = "1.3.6.1.4.1.311.10.3.4";
inline constexpr const char* kTrustedPeopleStore = "TrustedPeople";
// Encoded certificates larger than this are not examined.
inline constexpr std::size_t kMaxEncodedCertSize = 1 << 20;

// One certificate of the store.
struct StoreCertificate {
  std::string der;          // the encoded certificate
  std::string file;         // the file it was read from
  std::string common_name;  // the subject's common name, UTF-8
  std::vector<std::string> key_usages;  // extended key usages, dotted
};

// The certificate store of the local machine.
class certStore {
 public:
  ~certStore() { Close(); }

  // Opens the store; a missing folder is an error.
  Result<void> Open(bool write_access);
  void Close();
  bool IsOpen() const { return open_; }
  const std::string& Folder() const { return folder_; }

  // Every certificate that parses, in store order. Files that are no
  // certificates, and certificates that do not parse, are skipped.
  Result<std::vector<StoreCertificate>> Certificates() const;
  // The first certificate for file encryption issued to `user`, or
  // ErrCertNotFound.
  Result<StoreCertificate> LookupFileEncryptCert(const std::string& user) const;

 private:
  std::string folder_;
  bool open_ = false;
  bool write_access_ = false;
};

// Whether `usages` holds `oid`.
bool existsKeyUsage(const std::vector<std::string>& usages, const std::string& oid);

// The first certificate of the store whose subject common name equals `user`
// exactly and whose extended key usages hold file encryption.
Result<StoreCertificate> lookupFileEncryptCert(const certStore& store, const std::string& user);

// Gives the user id read and write access to the file, as the users of an
// encrypted file are given it.
Result<void> addEncryptCertToPath(const std::string& path, std::uint32_t uid,
                                  const StoreCertificate& cert);

// Adds the file-encryption certificate of `username` to the users of the
// file `path`. Errors: "Unable to open cert store (...)", "Unable to find
// cert for '<user>' (...)" (ErrCertNotFound when no certificate matches),
// "Add cert failed(<code>, ...)".
Result<void> AddCert(const std::string& path, const std::string& username);

}  // namespace orvexa::crypto
