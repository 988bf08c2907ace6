// A fixed random source for fuzz targets: OpenSSL's RAND_bytes (and with it
// every secret exponent, salt and nonce the code under test draws) gives a
// sequence that starts again at each input, so an input that found a fault
// replays exactly. Only for fuzz targets: nothing here is random.
#pragma once

#include <cstdint>
#include <cstdlib>

#include <openssl/rand.h>

namespace orvexa::fuzz {

namespace fixed_random_detail {

inline std::uint64_t& State() {
  static std::uint64_t state = 0;
  return state;
}

// splitmix64: a well-spread sequence from a counter.
inline int Bytes(unsigned char* buf, int num) {
  for (int i = 0; i < num; ++i) {
    std::uint64_t z = (State() += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    buf[i] = static_cast<unsigned char>(z ^ (z >> 31));
  }
  return 1;
}
inline int Seed(const void*, int) { return 1; }
inline int Add(const void*, int, double) { return 1; }
inline int Status() { return 1; }

}  // namespace fixed_random_detail

// Installs the source for the whole process (once, at initialization).
inline void InstallFixedRandom() {
  static RAND_METHOD method = {fixed_random_detail::Seed, fixed_random_detail::Bytes, nullptr,
                               fixed_random_detail::Add, fixed_random_detail::Bytes,
                               fixed_random_detail::Status};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (RAND_set_rand_method(&method) != 1) std::abort();
#pragma GCC diagnostic pop
}

// Starts the sequence again (at the start of each input).
inline void RestartFixedRandom() { fixed_random_detail::State() = 0; }

}  // namespace orvexa::fuzz
