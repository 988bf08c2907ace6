// One-time codes of RFC 6238 (HMAC-SHA-1, 30-second steps) for the second
// factor at sign-in.
//
// A user's key comes from the directory as base32 text (RFC 4648: padding
// optional, letter case and spaces ignored). Its bytes live only in a
// crypto::Protector; every function that reads them opens the protector for
// the read and closes it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/protector.h"

namespace orvexa::totp {

// A key text that is empty, holds a character outside the base32 alphabet or
// is badly padded.
inline const Error ErrBadKey = Error::Named("bad one-time code key");

struct Params {
  int digits = 6;
  std::chrono::seconds step{30};
  int drift_steps = 1;
};

// The key's bytes from its base32 text into `out` (crypto::Protector, lib/crypto/protector.h);
// the decoded bytes never sit in ordinary memory longer than the copy. Errors: ErrBadKey
// (named) for an empty key, a character outside the alphabet, bad padding.
[[nodiscard]] Result<void> DecodeKey(std::string_view base32, crypto::Protector& out);

// The code of time step `step` for `key` (digits wide, leading zeros kept).
[[nodiscard]] Result<std::string> CodeAt(const crypto::Protector& key, std::int64_t step, const Params& = {});

// The step a typed code matches: the steps of now-drift..now+drift (now = unix_seconds / step),
// only those later than `after_step`; the latest match wins; nothing when none matches or the
// code is not exactly `digits` ASCII digits. Compared in constant time.
[[nodiscard]] Result<std::optional<std::int64_t>> MatchCode(const crypto::Protector& key,
    std::string_view code, std::int64_t unix_seconds, std::int64_t after_step, const Params& = {});

// The key's text as authenticator apps read it: upper case, without spaces
// and padding.
std::string CanonicalKeyText(std::string_view base32_key);

// "otpauth://totp/<issuer>:<account>?secret=<BASE32>&issuer=<issuer>&algorithm=SHA1&digits=6&period=30"
// with issuer and account percent-encoded (the key as CanonicalKeyText).
std::string ProvisioningUri(std::string_view issuer, std::string_view account, std::string_view base32_key);

// A fresh random key (20 bytes) as unpadded upper-case base32.
[[nodiscard]] Result<std::string> NewKeyText();

}  // namespace orvexa::totp
