// The password side of SRP: how a user's private value x and verifier v are
// made from the password. The sign-in client and whatever makes the
// verifiers the directory hands out must use the same derivation; the agent
// itself never sees a password and only passes the user's "hash_type" on.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/srp/srp.h"

namespace orvexa::srp {

// The "hash_type" of users whose verifier was made with DeriveX.
inline constexpr const char* kHashTypeSha256 = "srp6a-sha256";

// x = H(salt | H(identity | ":" | password)), read as a big-endian number.
// `salt` is the salt as the agent sends it in "s_base64": the minimal
// big-endian bytes of the salt number. `identity` is the user id (the same
// identity the proofs hash), so a renamed user keeps a valid verifier.
// Zero when SHA-256 cannot be computed (the engine makes no key from a zero x).
BigNum DeriveX(std::string_view salt, std::string_view identity, std::string_view password);

// v = g^x mod N with x from DeriveX; zero when x cannot be derived or the
// exponentiation fails (the engine refuses a zero verifier).
BigNum MakeVerifier(const Group& group, std::string_view salt, std::string_view identity,
                    std::string_view password);

// SHA-256 of the concatenation of `parts`; empty when the digest cannot be
// computed (a failure is never a partial or zero hash).
std::string Sha256(std::initializer_list<std::string_view> parts);

// 16 fresh random bytes whose first byte is not zero, so the salt's
// hexadecimal text and its minimal bytes describe the same bytes.
Result<std::string> NewSalt();

}  // namespace orvexa::srp
