// The directory user record that the handlers, the stores, the sign-in
// service and the login manager pass around by value.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace orvexa::user::context {

// Status words compared byte for byte.
inline constexpr const char* kStatusActive = "Active";
inline constexpr const char* kStatusDisabled = "Disabled";
inline constexpr const char* kStatusStaged = "Staged";
inline constexpr const char* kStatusPasswordPending = "PasswordPending";
inline constexpr const char* kStatusPasswordExpired = "PasswordExpired";

// Privilege words.
inline constexpr const char* kPrivilegeAdministrator = "administrator";
inline constexpr const char* kPrivilegeGeneral = "general";
inline constexpr const char* kPrivilegeSudo = "sudo";
inline constexpr const char* kPrivilegeLocalAdmin = "local_admin";

// Account names with a fixed role (compared with SameUsername).
inline constexpr const char* kServiceAccountName = "vantorixaccount";
inline constexpr const char* kGuestAccountName = "guest";

struct UserCtx {
  std::string UserID{};
  std::string Username{};
  std::string DisplayName{};
  std::string HashType{};
  std::string HashMeta{};
  std::string SrpVerifier{};
  std::string SrpSalt{};
  std::string UserStatus{};
  std::int64_t UID = 0;
  std::int64_t GID = 0;
  std::string TOTPKey{};
  std::string Privilege{};
  std::int64_t Version = 0;

  // True unless the status is exactly "Disabled".
  bool IsEnabled() const { return UserStatus != kStatusDisabled; }

  friend bool operator==(const UserCtx&, const UserCtx&) = default;
};

// The record's text for logs and error messages: every field in order, with
// the secret ones (hash parameters, verifier, salt, one-time-password key)
// masked.
std::string Describe(const UserCtx& u);

}  // namespace orvexa::user::context

template <>
struct fmt::formatter<orvexa::user::context::UserCtx> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvexa::user::context::UserCtx& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(orvexa::user::context::Describe(u), ctx);
  }
};
