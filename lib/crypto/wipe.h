// Overwriting secrets before their memory is given back.
//
// Wipe is the one way the agent zeroes a secret in ordinary memory: it goes
// through OPENSSL_cleanse, which the compiler may not drop. SecretString is a
// std::string whose every buffer is wiped when it is released, growth
// reallocations included, for texts that carry a secret on their way out
// (an answer being encoded, framed and sealed).
#pragma once

#include <cstddef>
#include <new>
#include <string>

#include <openssl/crypto.h>

namespace orvexa::crypto {

// Overwrites `len` bytes at `p` with zeros.
inline void Wipe(void* p, std::size_t len) {
  if (p != nullptr && len != 0) OPENSSL_cleanse(p, len);
}

// Overwrites the whole buffer of `s` (its capacity, not only its length) and
// empties it.
template <typename String>
void Wipe(String& s) {
  Wipe(s.data(), s.capacity() * sizeof(typename String::value_type));
  s.clear();
}

// Wipes a text (Wipe) when the scope ends, however it ends: for a secret held
// in a string that another type owns or an interface fills.
class WipeAtExit {
 public:
  explicit WipeAtExit(std::string& text) : text_(text) {}
  ~WipeAtExit() { Wipe(text_); }
  WipeAtExit(const WipeAtExit&) = delete;
  WipeAtExit& operator=(const WipeAtExit&) = delete;

 private:
  std::string& text_;
};

// A std::allocator that wipes every block before releasing it. Thread rule:
// stateless, safe on any thread.
template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A text that leaves nothing behind: every heap buffer it used is wiped when
// released (growth included), and its own in-object buffer when it dies.
class SecretString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
 public:
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  using Base::Base;
  SecretString() = default;
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  ~SecretString() { Wipe(data(), capacity()); }
};

}  // namespace orvexa::crypto
