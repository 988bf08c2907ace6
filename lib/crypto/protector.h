// Secrets in protected memory.
//
// A Protector keeps one secret in pages of its own: locked in physical memory,
// excluded from core dumps and inaccessible except between AllowAccess() and
// DenyAccess(). On demand it also makes two derived forms for handing the
// secret on: its standard base64 text and that text as zero-terminated
// UTF-16, each in locked pages of its own.
//
// A Protector has no lock: callers that share one serialize AllowAccess /
// DenyAccess and the making and destroying of the derived forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace orvexa::crypto {

// One byte buffer at the start of a page allocation of its own.
struct SecureBuffer {
  std::uint8_t* data = nullptr;
  std::size_t len = 0;  // bytes of content
  std::size_t cap = 0;  // bytes requested for the allocation

  bool Empty() const { return data == nullptr; }
};

class Protector {
 public:
  Protector() = default;
  // Wipes and releases the raw secret and both derived forms.
  ~Protector();

  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  // Takes over the secret: copies it into protected pages and overwrites the
  // caller's bytes with zeros (also when it fails after the copy began).
  // Errors: "alloc without data" for an empty secret; "setting password
  // failed when locking memory (...)"; "setting password failed when
  // protecting memory (...)". On failure the protector is empty. A secret
  // held before is wiped and released first.
  Result<void> Set(std::span<std::uint8_t> secret);
  Result<void> Set(std::string& secret);

  // True when no raw secret is held.
  bool IsEmpty() const;

  // Makes the raw secret read-write / inaccessible. "credential is empty"
  // when no secret is held.
  Result<void> AllowAccess();
  Result<void> DenyAccess();

  // The raw secret. Readable only between AllowAccess() and DenyAccess();
  // reading it otherwise is an access violation. Empty when no secret.
  std::string_view Bytes() const;

  // The standard base64 text of the secret (with "=" padding), made on first
  // use and kept; a view of protected memory, valid until the base64 form is
  // destroyed.
  Result<std::string_view> NewBase64String();
  // The base64 text as UTF-16 code units followed by one zero unit, made on
  // first use and kept; valid until the UTF-16 form is destroyed.
  Result<std::span<const char16_t>> NewBase64UTF16();

  // Wipe and release one derived form; nothing to do when absent.
  Result<void> DestroyBase64String();
  Result<void> DestroyBase64UTF16();
  // Destroys both derived forms (base64 text first); the raw secret stays.
  Result<void> Destroy();

  // Wipes and releases the raw secret; the protector is empty afterwards.
  // Runs on destruction.
  void DestroyProtector();

 private:
  Result<SecureBuffer> NewBase64Bytes();

  SecureBuffer passwd_;
  SecureBuffer base64_passwd_;
  SecureBuffer base64_uint16_;
};

// A new, empty protector.
std::shared_ptr<Protector> NewProtector();

}  // namespace orvexa::crypto
