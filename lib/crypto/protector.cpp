/*
 * Moves a secret into page allocations of its own and changes the page rights around each use. Set
 * copies the bytes in, locks the pages and then denies access; NewBase64Bytes lifts that only
 * while it encodes. The two derived forms are built from its result and kept in fields of their
 * own, which stay readable until destroyed. Teardown keeps one order: make writable, wipe, unlock,
 * unmap. Failure paths wipe what they already copied before they release it.
 */
#include "lib/crypto/protector.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/crypto/log.h"
#include "lib/crypto/wipe.h"
#include "lib/logger/logger.h"
#include "lib/utils/base64.h"

namespace orvexa::crypto {

namespace {

// Asked from the system once; the static initializer is thread-safe. 4096 is used when sysconf
// gives no usable answer.
std::size_t PageSize() {
  static const std::size_t size = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return size;
}

// Bytes of the page allocation that backs a buffer of `cap` bytes.
std::size_t AllocSize(std::size_t cap) {
  // Rounds up to whole pages, and a capacity of 0 still gets one. With 4096-byte pages, 4096 stays
  // 4096 and 5000 becomes 8192. The allocation, protection and release calls all size the range
  // here, so they must be given the same cap.
  std::size_t page = PageSize();
  std::size_t n = cap == 0 ? 1 : cap;
  return (n + page - 1) / page * page;
}

Error SysError(int errnum) { return ErrnoError(errnum); }

// Whole pages of anonymous private memory, read-write and kept out of core
// dumps. Returns an empty buffer on failure, with the system error code in
// `err` when given.
SecureBuffer allocMem(std::size_t length, std::size_t capacity, int* err = nullptr) {
  std::size_t size = AllocSize(capacity);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Saved at once, because later calls may overwrite errno. It is used only if mmap failed; a
  // failing madvise replaces it before munmap runs.
  int code = errno;
  if (p != MAP_FAILED && ::madvise(p, size, MADV_DONTDUMP) != 0) {
    code = errno;
    ::munmap(p, size);
    p = MAP_FAILED;
  }
  if (p == MAP_FAILED) {
    log.Error("allocate memory failed ({})", code);
    if (err != nullptr) *err = code;
    return {};
  }
  return SecureBuffer{static_cast<std::uint8_t*>(p), length, capacity};
}

// Leaves the content as it is, so a caller holding secret bytes wipes them first. The buffer is
// reset even when munmap fails, which makes a second call harmless.
void freeMem(SecureBuffer& buf) {
  if (buf.data == nullptr) return;
  if (::munmap(buf.data, AllocSize(buf.cap)) != 0) {
    log.Error("release memory failed ({}, 0x{:X})", errno, reinterpret_cast<std::uintptr_t>(buf.data));
  }
  buf = {};
}

// Acts on the whole allocation. Each buffer has its pages to itself, so no other data changes its
// rights along with it.
Result<void> memProtect(const SecureBuffer& buf, int prot) {
  if (::mprotect(buf.data, AllocSize(buf.cap), prot) != 0) {
    Error cause = SysError(errno);
    return Fail(WrapF(cause, "protect memory failed ({})", cause));
  }
  return Ok();
}

Result<void> memProtectReadWrite(const SecureBuffer& buf) {
  return memProtect(buf, PROT_READ | PROT_WRITE);
}
Result<void> memProtectNoAccess(const SecureBuffer& buf) { return memProtect(buf, PROT_NONE); }

// The lock calls go to the kernel directly: sanitizer run-times replace
// mlock/munlock with no-ops, and the pages must really be pinned.
Result<void> memLock(const SecureBuffer& buf) {
  // The kernel rounds the range out to whole pages, so giving the content length pins each page
  // that holds content.
  if (::syscall(SYS_mlock, buf.data, buf.len) != 0) return Fail(SysError(errno));
  return Ok();
}

Result<void> memUnlock(const SecureBuffer& buf) {
  if (::syscall(SYS_munlock, buf.data, buf.len) != 0) return Fail(SysError(errno));
  return Ok();
}

void clearBytes(std::uint8_t* p, std::size_t n) { Wipe(p, n); }

// Wipes, unlocks and releases a read-write buffer. When the unlock fails
// the (wiped) allocation is kept rather than releasing locked pages.
Result<void> destroyBytes(SecureBuffer& buf) {
  if (buf.data == nullptr) return Ok();
  clearBytes(buf.data, buf.len);
  if (auto r = memUnlock(buf); !r) {
    Error cause = r.error();
    // The address is kept for the message, since resetting buf loses it.
    auto addr = reinterpret_cast<std::uintptr_t>(buf.data);
    buf = {};
    return Fail(WrapF(cause, "failed to unlock memory '0x{:x}' ({})", addr, cause));
  }
  freeMem(buf);
  return Ok();
}

std::string_view stringRefFromByte(const SecureBuffer& buf) {
  if (buf.data == nullptr) return {};
  return {reinterpret_cast<const char*>(buf.data), buf.len};
}

std::span<const char16_t> uint16RefFromBytes(const SecureBuffer& buf) {
  // An odd number of bytes cannot be whole UTF-16 units and gives an empty span.
  if (buf.data == nullptr || buf.len % 2 != 0) return {};
  return {reinterpret_cast<const char16_t*>(buf.data), buf.len / 2};
}

}  // namespace

// The two steps cover different buffers: Destroy the derived forms, DestroyProtector the raw
// secret. A destructor cannot report errors, so they are dropped.
Protector::~Protector() {
  (void)Destroy();
  DestroyProtector();
}

std::shared_ptr<Protector> NewProtector() { return std::make_shared<Protector>(); }

bool Protector::IsEmpty() const { return passwd_.data == nullptr; }

// Only builds a view and reads none of the bytes, so it may be called while access is denied, for
// example to learn the address or the length.
std::string_view Protector::Bytes() const { return stringRefFromByte(passwd_); }

Result<void> Protector::AllowAccess() {
  if (IsEmpty()) return Fail("credential is empty");
  return memProtectReadWrite(passwd_);
}

Result<void> Protector::DenyAccess() {
  if (IsEmpty()) return Fail("credential is empty");
  return memProtectNoAccess(passwd_);
}

Result<void> Protector::Set(std::string& secret) {
  return Set(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()));
}

Result<void> Protector::Set(std::span<std::uint8_t> secret) {
  if (secret.empty()) return Fail("alloc without data");
  // Callers set empty protectors; a secret held before is wiped first so
  // that it never stays readable.
  if (!IsEmpty()) DestroyProtector();

  int err = 0;
  SecureBuffer buf = allocMem(secret.size(), secret.size(), &err);
  if (buf.Empty()) {
    // The copy has not begun, but the caller's bytes are wiped here too, so that they are gone
    // whatever the outcome.
    clearBytes(secret.data(), secret.size());
    return Failf("allocate memory failed ({})", err);
  }
  // Volatile keeps the compiler from dropping the zeroing as a dead store. Each byte is cleared as
  // soon as it is copied.
  volatile std::uint8_t* src = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) {
    buf.data[i] = src[i];
    src[i] = 0;
  }

  // The lock comes before passwd_ is assigned, so a failure leaves the protector empty. The pages
  // are still writable here and can be wiped directly.
  if (auto r = memLock(buf); !r) {
    clearBytes(buf.data, buf.len);
    freeMem(buf);
    Error cause = r.error();
    return Fail(WrapF(cause, "setting password failed when locking memory ({})", cause));
  }
  passwd_ = buf;
  if (auto r = DenyAccess(); !r) {
    // Not protected: nothing may stay readable, so the secret goes.
    DestroyProtector();
    Error cause = r.error();
    return Fail(WrapF(cause, "setting password failed when protecting memory ({})", cause));
  }
  return Ok();
}

// Access must be allowed first, because writing zeros into inaccessible pages would end the
// process. Derived forms are not touched.
void Protector::DestroyProtector() {
  if (passwd_.data == nullptr) return;
  (void)AllowAccess();
  clearBytes(passwd_.data, passwd_.len);
  (void)memUnlock(passwd_);
  freeMem(passwd_);
  passwd_ = {};
}

Result<SecureBuffer> Protector::NewBase64Bytes() {
  std::size_t n = passwd_.len;
  std::size_t len = utils::Base64EncodedLen(n);
  int err = 0;
  // The result is readable and not yet locked; callers lock it when they keep it.
  SecureBuffer out = allocMem(len, len, &err);
  if (out.Empty()) return Failf("allocate memory failed ({})", err);
  // An empty protector is refused here, with "credential is empty" inside the message, because
  // allocMem returns a page even for length 0.
  if (auto r = AllowAccess(); !r) {
    freeMem(out);
    Error cause = r.error();
    return Fail(WrapF(cause, "failed to new base64 bytes when un-protecting memory ({})", cause));
  }
  utils::Base64EncodeTo(passwd_.data, n, reinterpret_cast<char*>(out.data));
  // If the raw secret cannot be closed again, the encoded copy is wiped and the call fails.
  if (auto r = DenyAccess(); !r) {
    clearBytes(out.data, out.len);
    freeMem(out);
    Error cause = r.error();
    return Fail(WrapF(cause, "failed to new base64 bytes when protecting memory ({})", cause));
  }
  return out;
}

Result<std::string_view> Protector::NewBase64String() {
  // Later calls return the same pages without touching the raw secret.
  if (!base64_passwd_.Empty()) return stringRefFromByte(base64_passwd_);
  auto made = NewBase64Bytes();
  if (!made) {
    Error cause = made.error();
    return Fail(WrapF(cause, "failed to new aligned memory ({})", cause));
  }
  base64_passwd_ = *made;
  if (auto r = memLock(base64_passwd_); !r) {
    clearBytes(base64_passwd_.data, base64_passwd_.len);
    freeMem(base64_passwd_);
    Error cause = r.error();
    return Fail(WrapF(cause, "failed to new base64 string when locking memory ({})", cause));
  }
  return stringRefFromByte(base64_passwd_);
}

// Encodes the secret afresh instead of using base64_passwd_, so either form can be made or
// destroyed without the other.
Result<std::span<const char16_t>> Protector::NewBase64UTF16() {
  if (!base64_uint16_.Empty()) return uint16RefFromBytes(base64_uint16_);

  auto made = NewBase64Bytes();
  if (!made) {
    Error cause = made.error();
    return Fail(WrapF(cause, "failed to new aligned memory for base64 utf16 ({})", cause));
  }
  SecureBuffer text = *made;
  std::size_t n = text.len;
  // The text is ASCII: one code point per character, then the final zero.
  std::vector<char32_t> points(n + 1, 0);
  std::vector<char16_t> units;
  // points and units are ordinary heap memory and text is not locked, so all three copies are
  // wiped before they are released. The lambda works on their content at the time it is called.
  auto cleanup = [&] {
    clearBytes(text.data, text.len);
    freeMem(text);
    clearBytes(reinterpret_cast<std::uint8_t*>(points.data()), points.size() * sizeof(char32_t));
    clearBytes(reinterpret_cast<std::uint8_t*>(units.data()), units.size() * sizeof(char16_t));
  };
  for (std::size_t i = 0; i < n; ++i) points[i] = static_cast<unsigned char>(text.data[i]);

  // Two bytes per unit, with one unit for the final zero: a 16-byte secret has 24 base64
  // characters and needs 50 bytes.
  SecureBuffer out = allocMem((n + 1) * 2, (n + 1) * 2);
  if (out.Empty()) {
    cleanup();
    return Fail("failed to new base64 uint16");
  }
  base64_uint16_ = out;

  // Reserving first avoids a reallocation, which would leave an unwiped copy of the text on the
  // heap. Each base64 character gives one unit, so units ends with the n + 1 entries copied below.
  units.reserve(points.size());
  for (char32_t cp : points) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  std::memcpy(base64_uint16_.data, units.data(), base64_uint16_.len);
  cleanup();

  if (auto r = memLock(base64_uint16_); !r) {
    clearBytes(base64_uint16_.data, base64_uint16_.len);
    freeMem(base64_uint16_);
    Error cause = r.error();
    return Fail(WrapF(cause, "failed to new base64 uint16 when locking memory ({})", cause));
  }
  return uint16RefFromBytes(base64_uint16_);
}

Result<void> Protector::DestroyBase64String() {
  if (base64_passwd_.Empty()) return Ok();
  // destroyBytes resets the buffer on success and on failure, so the next NewBase64String makes
  // the text anew.
  auto r = destroyBytes(base64_passwd_);
  base64_passwd_ = {};
  return r;
}

Result<void> Protector::DestroyBase64UTF16() {
  if (base64_uint16_.Empty()) return Ok();
  auto r = destroyBytes(base64_uint16_);
  base64_uint16_ = {};
  return r;
}

// The second form is destroyed even when the first one fails. If both fail, the error of the
// UTF-16 form is returned.
Result<void> Protector::Destroy() {
  auto first = DestroyBase64String();
  auto second = DestroyBase64UTF16();
  if (!second) return second;
  return first;
}

}  // namespace orvexa::crypto
