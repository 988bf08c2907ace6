// Owning handles for OpenSSL objects.
//
// Every OpenSSL object the agent makes is held in one of these unique_ptr
// aliases, so that each is released by its own free function on every path.
// The handles are plain unique_ptrs: `.get()` lends the object to OpenSSL,
// `.release()` hands it over to a call that takes ownership (a "set0" or
// "assign" call). Thread rule: a handle is owned by one thread at a time,
// like any unique_ptr.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orvexa::openssl {

// Calls the free function `Free` on a non-null pointer.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

template <typename T, auto Free>
using Ptr = std::unique_ptr<T, FreeWith<Free>>;

using PkeyPtr = Ptr<EVP_PKEY, &EVP_PKEY_free>;
using PkeyCtxPtr = Ptr<EVP_PKEY_CTX, &EVP_PKEY_CTX_free>;
using MdCtxPtr = Ptr<EVP_MD_CTX, &EVP_MD_CTX_free>;
using CipherCtxPtr = Ptr<EVP_CIPHER_CTX, &EVP_CIPHER_CTX_free>;
using BioPtr = Ptr<BIO, &BIO_free>;
using X509Ptr = Ptr<X509, &X509_free>;
using X509ExtensionPtr = Ptr<X509_EXTENSION, &X509_EXTENSION_free>;
using ExtendedKeyUsagePtr = Ptr<EXTENDED_KEY_USAGE, &EXTENDED_KEY_USAGE_free>;
using BnPtr = Ptr<BIGNUM, &BN_free>;
// A number that held a secret: its words are wiped before release.
using SecretBnPtr = Ptr<BIGNUM, &BN_clear_free>;
using BnCtxPtr = Ptr<BN_CTX, &BN_CTX_free>;
using MontCtxPtr = Ptr<BN_MONT_CTX, &BN_MONT_CTX_free>;
using Pkcs8Ptr = Ptr<PKCS8_PRIV_KEY_INFO, &PKCS8_PRIV_KEY_INFO_free>;
using LibCtxPtr = Ptr<OSSL_LIB_CTX, &OSSL_LIB_CTX_free>;


// Memory that OpenSSL allocated for the caller (an encoded structure, a
// printed number, a PEM header). OPENSSL_free is a macro, hence the struct.
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
template <typename T = unsigned char>
using Bytes = std::unique_ptr<T, OpenSslFree>;

// Memory that OpenSSL allocated and that held a secret (an encoded private
// key): wiped before release, so its length travels with it.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() {
    if (data_ != nullptr) OPENSSL_clear_free(data_, size_);
  }
  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// What a memory BIO (BIO_s_mem) holds, as text.
inline std::string MemBioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (data == nullptr || len <= 0) return {};
  return std::string(data, static_cast<std::size_t>(len));
}

// The text of the oldest error on this thread's OpenSSL error queue, or
// "unknown error" when the queue is empty. The queue is cleared, so that a
// later failure does not report this one.
inline std::string ErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

}  // namespace orvexa::openssl
