// The local account table, which other programs may write: whatever the
// bytes, the reader gives a table or an error. A table it accepts writes out
// to a text that reads back as the same table (text that is not UTF-8 comes
// back with replacement characters, and then writes out the same), laid out
// exactly as the JSON library lays out that document. The view finds every
// account as the table does, and the name keys agree with the name
// comparison.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/text.h"
#include "lib/logger/logger.h"
#include "lib/user/platform/account_table.h"
#include "lib/user/platform/username.h"
#include "tests/fuzz/testing/fuzz_support.h"

namespace {

using orvexa::user::platform::AccountTable;
using orvexa::user::platform::LocalAccount;
using orvexa::user::platform::LocalSession;
using ojson = nlohmann::ordered_json;

// Comparing every pair of names and walking every account's groups is
// quadratic; beyond these counts only the first ones are looked at.
constexpr std::size_t kMaxPairNames = 24;
constexpr std::size_t kMaxGroupWalks = 32;

using orvexa::fuzz::Check;

bool SameAccount(const LocalAccount& a, const LocalAccount& b) {
  return a.name == b.name && a.full_name == b.full_name && a.enabled == b.enabled && a.uid == b.uid &&
         a.groups == b.groups && a.extra == b.extra;
}

bool SameSession(const LocalSession& a, const LocalSession& b) {
  return a.id == b.id && a.user == b.user && a.extra == b.extra;
}

bool SameTable(const AccountTable& a, const AccountTable& b) {
  return std::equal(a.accounts.begin(), a.accounts.end(), b.accounts.begin(), b.accounts.end(), SameAccount) &&
         a.nesting == b.nesting &&
         std::equal(a.sessions.begin(), a.sessions.end(), b.sessions.begin(), b.sessions.end(), SameSession) &&
         a.extra == b.extra;
}

// Whether the JSON library writes `extra` without replacing anything.
bool ExtraIsUtf8(const ojson& extra) {
  try {
    (void)extra.dump(-1, ' ', false, ojson::error_handler_t::strict);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Whether every text of the table is well-formed UTF-8, so that writing it
// replaces nothing.
bool AllUtf8(const AccountTable& t) {
  auto all = [](const std::vector<std::string>& list) {
    return std::all_of(list.begin(), list.end(), [](const std::string& s) { return orvexa::IsUtf8(s); });
  };
  for (const LocalAccount& a : t.accounts) {
    if (!orvexa::IsUtf8(a.name) || !orvexa::IsUtf8(a.full_name) || !all(a.groups) || !ExtraIsUtf8(a.extra)) {
      return false;
    }
  }
  for (const auto& [group, parents] : t.nesting) {
    if (!orvexa::IsUtf8(group) || !all(parents)) return false;
  }
  for (const LocalSession& s : t.sessions) {
    if (!orvexa::IsUtf8(s.user) || !ExtraIsUtf8(s.extra)) return false;
  }
  return ExtraIsUtf8(t.extra);
}

// Every value the file held is written back as it was, but for a null that
// stands for an optional key's default: known keys and unknown ones alike.
void CheckKept(const ojson& before, const ojson& after, std::initializer_list<const char*> optional) {
  Check(before.is_object() && after.is_object());
  for (auto it = before.begin(); it != before.end(); ++it) {
    const bool is_optional =
        std::any_of(optional.begin(), optional.end(), [&](const char* k) { return it.key() == k; });
    if (is_optional && it.value().is_null()) continue;
    auto written = after.find(it.key());
    Check(written != after.end() && *written == it.value());
  }
}

void CheckValuesKept(std::string_view text, const std::string& written) {
  const ojson before = ojson::parse(text);
  const ojson after = ojson::parse(written);
  const ojson& accounts = before["accounts"];
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    CheckKept(accounts[i], after["accounts"][i], {"full_name", "enabled", "uid", "groups"});
  }
  if (auto groups = before.find("groups"); groups != before.end() && !groups->is_null()) {
    CheckKept(*groups, after["groups"], {});
  }
  if (auto sessions = before.find("sessions"); sessions != before.end() && !sessions->is_null()) {
    for (std::size_t i = 0; i < sessions->size(); ++i) CheckKept((*sessions)[i], after["sessions"][i], {});
  }
  ojson top = before;
  top.erase("accounts");
  top.erase("groups");
  top.erase("sessions");
  CheckKept(top, after, {});
}

void CheckNames(const AccountTable& table) {
  using orvexa::user::platform::FoldUsername;
  using orvexa::user::platform::SameUsername;
  std::vector<std::string> names;
  for (const LocalAccount& a : table.accounts) names.push_back(a.name);
  for (const auto& [group, parents] : table.nesting) names.push_back(group);
  names.resize(std::min(names.size(), kMaxPairNames));
  for (const std::string& a : names) {
    for (const std::string& b : names) Check(SameUsername(a, b) == (FoldUsername(a) == FoldUsername(b)));
  }
}

void CheckView(const AccountTable& table) {
  const orvexa::user::platform::TableView view(table);
  const AccountTable& held = view.Table();
  for (std::size_t i = 0; i < held.accounts.size(); ++i) {
    const LocalAccount* found = view.Find(held.accounts[i].name);
    Check(found != nullptr && found == held.Find(held.accounts[i].name));
    Check(found <= &held.accounts[i]);
  }
  for (std::size_t i = 0; i < std::min(held.accounts.size(), kMaxGroupWalks); ++i) {
    const LocalAccount& a = held.accounts[i];
    std::vector<std::string> groups = held.GroupsOf(a);
    // Each group once; every direct group among them.
    for (std::size_t x = 0; x < groups.size(); ++x) {
      for (std::size_t y = x + 1; y < groups.size(); ++y) {
        Check(!orvexa::user::platform::SameUsername(groups[x], groups[y]));
      }
    }
    for (const std::string& g : a.groups) {
      Check(std::any_of(groups.begin(), groups.end(),
                        [&](const std::string& o) { return orvexa::user::platform::SameUsername(o, g); }));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvexa::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = orvexa::user::platform::ParseAccountTable(text, "local-accounts.json");
  if (!table) {
    Check(!table.error().Text().empty());
    return 0;
  }
  const std::string written = orvexa::user::platform::SerializeAccountTable(*table);
  auto again = orvexa::user::platform::ParseAccountTable(written, "local-accounts.json");
  Check(again.has_value());
  if (AllUtf8(*table)) {
    Check(SameTable(*table, *again));
    CheckValuesKept(text, written);
  }
  Check(orvexa::user::platform::SerializeAccountTable(*again) == written);
  // The layout is the JSON library's own, whichever way the text was made.
  Check(ojson::parse(written).dump(2, ' ', false, ojson::error_handler_t::strict) + "\n" == written);
  CheckNames(*again);
  CheckView(*again);
  return 0;
}
