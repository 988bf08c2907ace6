// The names that can never be a directory user on this machine, by their
// bytes alone: the NSS module answers "unknown" for them at once, without
// asking the agent, and the agent never asks the directory for them. No
// allocation, no library containers: the module compiles this header.
//
// Refused (letter case ignored for the prefixes and the reserved names,
// ASCII letters only):
//   - the empty name, and names longer than kMaxAskedNameSize bytes;
//   - names holding a control byte (below 0x20, or 0x7f), ':', ',', ' ' or
//     '/';
//   - names starting with '-', '+' or '~'; "." and "..";
//   - names of digits alone;
//   - names starting with "gdm" (the display manager's), "systemd-"
//     (systemd's) or "_" (services' own accounts);
//   - the reserved names "guest" and "vantorixaccount" (the agent's service
//     account).
#pragma once

#include <cstddef>

namespace orvexa::nss::wire {

// The longest name a directory user may have here (what useradd takes).
inline constexpr std::size_t kMaxAskedNameSize = 32;

namespace detail {

inline constexpr char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the name's first bytes are `lower` (lower case, NUL-terminated),
// ignoring ASCII letter case.
inline constexpr bool StartsFolded(const char* name, std::size_t size, const char* lower) {
  std::size_t i = 0;
  for (; lower[i] != '\0'; ++i) {
    if (i == size || FoldAscii(name[i]) != lower[i]) return false;
  }
  return true;
}

inline constexpr bool EqualsFolded(const char* name, std::size_t size, const char* lower) {
  std::size_t n = 0;
  while (lower[n] != '\0') ++n;
  return n == size && StartsFolded(name, size, lower);
}

}  // namespace detail

// True for a name (`size` bytes, not NUL-terminated) that is never asked for.
inline constexpr bool NeverAskedName(const char* name, std::size_t size) {
  if (name == nullptr || size == 0 || size > kMaxAskedNameSize) return true;
  bool digits_only = true;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == ':' || c == ',' || c == ' ' || c == '/') return true;
    if (c < '0' || c > '9') digits_only = false;
  }
  if (digits_only) return true;
  const char first = name[0];
  if (first == '-' || first == '+' || first == '~' || first == '_') return true;
  if (detail::EqualsFolded(name, size, ".") || detail::EqualsFolded(name, size, "..")) return true;
  return detail::StartsFolded(name, size, "gdm") || detail::StartsFolded(name, size, "systemd-") ||
         detail::EqualsFolded(name, size, "guest") || detail::EqualsFolded(name, size, "vantorixaccount");
}

}  // namespace orvexa::nss::wire
