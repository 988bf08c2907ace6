// The SRP group and multiplier of the sign-in handshake, the same on both
// ends of the socket.
#pragma once

#include "lib/srp/srp.h"

namespace orvexa::ipc {

// The 2048-bit group of the handshake and its multiplier
// k = SHA-256(N | PAD(g)), g padded to the 256 bytes of N. k is computed on
// first use; while SHA-256 cannot be computed it is zero, a handshake then
// fails, and the next call tries again.
const srp::Group& HandshakeGroup();
const srp::BigNum& HandshakeK();

}  // namespace orvexa::ipc
