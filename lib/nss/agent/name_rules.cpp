#include "lib/nss/agent/name_rules.h"

#include <string>
#include <utility>

#include "lib/base/text.h"
#include "lib/user/context/user_interface.h"
#include "lib/user/linux/text/account_text.h"

namespace orvexa::nss::agent {

namespace {

// The printable form of a refused name for the reason (it may hold control
// characters).
std::string Shown(std::string_view name) {
  if (!IsUtf8(name)) return "?";
  std::string out;
  for (char c : name.substr(0, kMaxLookupNameBytes)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  if (name.size() > kMaxLookupNameBytes) out += "...";
  return out;
}

std::unexpected<Error> Refuse(std::string_view name, std::string_view why) {
  return Fail(Errorf("the name '{}' is not asked of the directory ({})", Shown(name), why)
                  .WithCause(ErrNameRefused));
}

bool HasControl(std::string_view name) {
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

bool StartsWithFolded(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && EqualFold(name.substr(0, prefix.size()), prefix);
}

}  // namespace

Result<void> CheckNameShape(std::string_view name) {
  if (name.empty()) return Refuse(name, "empty");
  if (name.size() > kMaxLookupNameBytes) return Refuse(name, "too long");
  if (HasControl(name)) return Refuse(name, "it holds a control character");
  if (auto fits = user::linux_accounts::CheckUserName(name); !fits) {
    return Refuse(name, "not a user name on this system");
  }
  if (user::IsReservedName(std::string(name))) return Refuse(name, "a reserved name");
  if (StartsWithFolded(name, "gdm")) return Refuse(name, "a name of the display manager");
  if (StartsWithFolded(name, "systemd-")) return Refuse(name, "a name of systemd");
  if (name.front() == '_') return Refuse(name, "a service's own name");
  return Ok();
}

NameRules::NameRules(std::shared_ptr<SystemAccountFiles> system) : system_(std::move(system)) {}

Result<void> NameRules::Check(std::string_view name) const {
  if (auto shape = CheckNameShape(name); !shape) return shape;
  auto system = system_->Current();
  if (!system) return Refuse(name, "the machine's accounts cannot be read");
  if ((*system)->HoldsUserName(name)) return Refuse(name, "an account of the machine");
  return Ok();
}

}  // namespace orvexa::nss::agent
