#include "lib/totp/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <vector>

#include "lib/crypto/wipe.h"
#include "lib/openssl/ptr.h"
#include "lib/totp/base32.h"

namespace orvexa::totp {

namespace {

constexpr int kMaxDigits = 10;
constexpr std::size_t kNewKeyBytes = 20;

// One code as its digits, in ordinary memory only for the comparison.
using CodeBuf = std::array<char, kMaxDigits>;

Error BadKey(std::string_view why) {
  return Error(fmt::format("{} ({})", ErrBadKey.Text(), why)).WithCause(ErrBadKey);
}

Result<void> CheckParams(const Params& p) {
  if (p.digits < 1 || p.digits > kMaxDigits) return Failf("one-time code digits out of range: {}", p.digits);
  if (p.step.count() <= 0) return Fail("one-time code step must be positive");
  if (p.drift_steps < 0) return Fail("one-time code drift must not be negative");
  return Ok();
}

// Runs `read` on the key's bytes, the protector readable only meanwhile.
// The protector is logically unchanged: it ends inaccessible as it began.
template <typename T, typename Read>
Result<T> WithKeyBytes(const crypto::Protector& key, Read read) {
  auto& open = const_cast<crypto::Protector&>(key);
  if (auto r = open.AllowAccess(); !r) return Fail(WrapF(r.error(), "one-time code key: {}", r.error()));
  Result<T> out = read(open.Bytes());
  if (auto r = open.DenyAccess(); !r) return Fail(WrapF(r.error(), "one-time code key: {}", r.error()));
  return out;
}

// The HOTP value (RFC 4226) of counter `step` under `key`, as `digits`
// digits into the front of `code`.
Result<void> CodeInto(std::string_view key, std::int64_t step, int digits, CodeBuf& code) {
  std::array<unsigned char, 8> counter{};
  auto c = static_cast<std::uint64_t>(step);
  for (int i = 7; i >= 0; --i, c >>= 8) counter[static_cast<std::size_t>(i)] = static_cast<unsigned char>(c);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter.data(), counter.size(), mac.data(),
           &mac_len) == nullptr ||
      mac_len != 20) {
    crypto::Wipe(mac.data(), mac.size());
    return Failf("one-time code: HMAC-SHA-1 failed ({})", openssl::ErrorText());
  }
  const std::size_t offset = mac[19] & 0x0fu;
  std::uint64_t value = (std::uint64_t{mac[offset] & 0x7fu} << 24) | (std::uint64_t{mac[offset + 1]} << 16) |
                        (std::uint64_t{mac[offset + 2]} << 8) | std::uint64_t{mac[offset + 3]};
  crypto::Wipe(mac.data(), mac.size());
  for (int i = digits - 1; i >= 0; --i, value /= 10) {
    code[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  }
  value = 0;
  return Ok();
}

// The time step of `unix_seconds`, rounded down also before 1970.
std::int64_t StepOf(std::int64_t unix_seconds, std::int64_t step_seconds) {
  std::int64_t q = unix_seconds / step_seconds;
  if (unix_seconds % step_seconds < 0) --q;
  return q;
}

bool WellFormed(std::string_view code, int digits) {
  if (code.size() != static_cast<std::size_t>(digits)) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void AppendPercentEncoded(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (char c : text) {
    if (Unreserved(c)) {
      out.push_back(c);
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0fu]);
  }
}

}  // namespace

Result<void> DecodeKey(std::string_view base32, crypto::Protector& out) {
  std::vector<std::uint8_t> bytes(MaxDecodedSize(base32));
  Result<std::size_t> n = DecodeBase32(base32, bytes);
  if (!n) {
    crypto::Wipe(bytes.data(), bytes.size());
    return Fail(BadKey(n.error().Text()));
  }
  // Set wipes the bytes it takes; the rest of the buffer was never written.
  Result<void> set = out.Set(std::span<std::uint8_t>(bytes.data(), *n));
  crypto::Wipe(bytes.data(), bytes.size());
  return set;
}

Result<std::string> CodeAt(const crypto::Protector& key, std::int64_t step, const Params& params) {
  if (auto r = CheckParams(params); !r) return Fail(r.error());
  if (step < 0) return Fail("one-time code step before 1970");
  return WithKeyBytes<std::string>(key, [&](std::string_view bytes) -> Result<std::string> {
    CodeBuf code{};
    if (auto r = CodeInto(bytes, step, params.digits, code); !r) return Fail(r.error());
    std::string text(code.data(), static_cast<std::size_t>(params.digits));
    crypto::Wipe(code.data(), code.size());
    return text;
  });
}

Result<std::optional<std::int64_t>> MatchCode(const crypto::Protector& key, std::string_view code,
                                              std::int64_t unix_seconds, std::int64_t after_step,
                                              const Params& params) {
  if (auto r = CheckParams(params); !r) return Fail(r.error());
  if (!WellFormed(code, params.digits)) return std::optional<std::int64_t>();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = StepOf(unix_seconds, params.step.count());
  const std::int64_t drift = params.drift_steps;
  if (after_step == kMax) return std::optional<std::int64_t>();
  const std::int64_t last = now > kMax - drift ? kMax : now + drift;
  // Counters start at 0; steps up to `after_step` were used already.
  const std::int64_t first = std::max(now < drift ? 0 : now - drift, after_step + 1);
  if (first > last) return std::optional<std::int64_t>();

  using Match = std::optional<std::int64_t>;
  return WithKeyBytes<Match>(key, [&](std::string_view bytes) -> Result<Match> {
    // Every step of the window is computed and compared in full: the time
    // taken says nothing of which step, or how much of a code, matched.
    Match matched;
    CodeBuf candidate{};
    for (std::int64_t s = first;; ++s) {
      if (auto r = CodeInto(bytes, s, params.digits, candidate); !r) {
        crypto::Wipe(candidate.data(), candidate.size());
        return Fail(r.error());
      }
      if (CRYPTO_memcmp(candidate.data(), code.data(), code.size()) == 0) matched = s;
      if (s == last) break;
    }
    crypto::Wipe(candidate.data(), candidate.size());
    return matched;
  });
}

std::string CanonicalKeyText(std::string_view base32_key) {
  std::string key;
  key.reserve(base32_key.size());
  for (char c : base32_key) {
    if (c == ' ' || c == '=') continue;
    key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return key;
}

std::string ProvisioningUri(std::string_view issuer, std::string_view account, std::string_view base32_key) {
  std::string uri = "otpauth://totp/";
  AppendPercentEncoded(uri, issuer);
  uri.push_back(':');
  AppendPercentEncoded(uri, account);
  uri += "?secret=" + CanonicalKeyText(base32_key) + "&issuer=";
  AppendPercentEncoded(uri, issuer);
  uri += "&algorithm=SHA1&digits=6&period=30";
  return uri;
}

Result<std::string> NewKeyText() {
  std::array<std::uint8_t, kNewKeyBytes> bytes{};
  if (RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Failf("one-time code key: random source failed ({})", openssl::ErrorText());
  }
  std::string text = EncodeBase32(bytes);
  crypto::Wipe(bytes.data(), bytes.size());
  return text;
}

}  // namespace orvexa::totp
