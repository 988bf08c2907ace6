#include "lib/ipc/wire/group.h"

#include <mutex>
#include <string>

#include <openssl/evp.h>

#include "lib/base/error.h"

namespace orvexa::ipc {

namespace {

constexpr std::size_t kModulusBytes = 256;

// k = SHA-256(N | PAD(g)), g padded to the bytes of N.
Result<srp::BigNum> ComputeHandshakeK() {
  const srp::Group& group = HandshakeGroup();
  std::string n = group.n.Bytes();
  std::string g = group.g.Bytes();
  std::string padded_g(kModulusBytes - g.size(), '\0');
  padded_g += g;
  std::string buf = n + padded_g;
  unsigned char digest[32];
  unsigned int len = 0;
  if (EVP_Digest(buf.data(), buf.size(), digest, &len, EVP_sha256(), nullptr) != 1 ||
      len != sizeof(digest)) {
    return Fail("failed to compute the SRP multiplier k");
  }
  return srp::BigNum::FromBytes(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

const srp::Group& HandshakeGroup() { return *srp::FindGroup(srp::RFC5054Group2048); }

const srp::BigNum& HandshakeK() {
  // A constant, computed once per process and never changed afterwards.
  static std::mutex mu;
  static const srp::BigNum none;
  static srp::BigNum k;  // written once, under `mu`, before `ready` is set
  static bool ready = false;
  std::lock_guard lock(mu);
  if (!ready) {
    auto computed = ComputeHandshakeK();
    if (!computed) return none;
    k = std::move(*computed);
    ready = true;
  }
  return k;
}

}  // namespace orvexa::ipc
