// The small files of the data folder that the installer, an administrator or
// a script writes and the agent reads: the configuration items (numbers and
// periods among them), the device status and the logger's per-component
// levels (component.debug). The first byte picks the file, the rest is its
// content. Each reading is checked against what its header promises: an item
// comes back byte for byte, a number or period is the content's value or the
// default, a period's duration and deadline fit the steady clock, and the
// levels are exactly the lines "name=level" with one '=' and a level in the
// range of int.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/logger/logger.h"
#include "lib/utils/config.h"
#include "tests/fuzz/testing/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using Duration = std::chrono::steady_clock::duration;

// The data folder of the run, made once; every input rewrites its files.
fs::path g_data;
fs::path g_levels;

using orvexa::fuzz::Check;

// Written in place, without the agent's flushes: the readers only read.
void Write(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  Check(out.good());
}

// A decimal integer as the configuration promises to read it: an optional
// sign, then digits and nothing else, within 64 bits.
std::optional<std::int64_t> Decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The magnitude, up to 2^63 (the least value's).
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (kLimit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (v == kLimit) {
    if (!negative) return std::nullopt;
    return std::numeric_limits<std::int64_t>::min();
  }
  const auto magnitude = static_cast<std::int64_t>(v);
  return negative ? -magnitude : magnitude;
}

// The periods and numbers the agent reads, with their defaults and minimums.
struct NumberItem {
  const char* name;
  std::int64_t def;
  std::int64_t min;
};
constexpr std::array<NumberItem, 3> kNumbers = {{
    {orvexa::utils::kConfigReportStatusPeriod, 3600, 5},
    {orvexa::utils::kConfig2WaySyncPeriod, 43200, 5},
    {orvexa::utils::kConfigMaxUpgradeSize, 256 << 20, 1},
}};
constexpr std::array<Duration, 5> kUnits = {
    std::chrono::nanoseconds(1), std::chrono::milliseconds(1), std::chrono::seconds(1),
    std::chrono::hours(1), std::chrono::hours(24 * 365)};

void CheckItem(std::uint8_t pick, std::string_view content) {
  const NumberItem& item = kNumbers[pick % kNumbers.size()];
  const Duration unit = kUnits[(pick / kNumbers.size()) % kUnits.size()];
  orvexa::utils::ResetConfigCache();
  Write(g_data / item.name, content);
  auto raw = orvexa::utils::GetConfig(item.name);
  Check(raw.has_value() && *raw == content);

  std::optional<std::int64_t> value = Decimal(content);
  const std::int64_t want = value && *value >= item.min ? *value : item.def;
  Check(orvexa::utils::GetConfigNumber(item.name, item.def, item.min) == want);
  std::int64_t parsed = 0;
  Check(orvexa::utils::ParseDecimalInt(std::string(content), parsed) == value.has_value());
  Check(!value || parsed == *value);

  const std::int64_t period = orvexa::utils::GetConfigPeriod(item.name, item.def, item.min, unit);
  Check(period == want || period == item.def);
  if (period != item.def) {
    // The period's duration, and a deadline from any reading of the clock
    // up to half its range, are representable.
    Duration::rep ticks = 0;
    Check(!__builtin_mul_overflow(period, unit.count(), &ticks));
    Check(period >= item.min && ticks <= Duration::max().count() / 2);
  }
}

void CheckDeviceStatus(std::string_view content) {
  Write(g_data / orvexa::utils::kDeviceStatusFile, content);
  Check(orvexa::utils::ReloadDeviceStatus().has_value());
  Check(orvexa::utils::GetDeviceStatus() == content);
}

// The levels file read as its header says: each line "name=level" with
// exactly one '=', the level a decimal integer within int; a later line for
// the same name wins.
std::map<std::string, int> Levels(std::string_view text) {
  std::map<std::string, int> out;
  while (true) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && line.find('=', eq + 1) == std::string_view::npos) {
      std::optional<std::int64_t> level = Decimal(line.substr(eq + 1));
      if (level && *level >= std::numeric_limits<int>::min() && *level <= std::numeric_limits<int>::max()) {
        out[std::string(line.substr(0, eq))] = static_cast<int>(*level);
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

void CheckLevels(std::string_view content) {
  Write(g_levels, content);
  Check(orvexa::logger::ReadComponentLevels(g_levels.string()) == Levels(content));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvexa::fuzz::SilenceLogs();
  std::string root = (fs::temp_directory_path() / "orvexa-fuzz-config-XXXXXX").string();
  Check(::mkdtemp(root.data()) != nullptr);
  ::setenv("PROGRAMDATA", root.c_str(), 1);
  auto data = orvexa::utils::GetDataFolder();
  Check(data.has_value());
  g_data = *data;
  fs::create_directories(g_data / "log");
  g_levels = g_data / "log" / "component.debug";
  static const std::string kRoot = root;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(kRoot, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 3) {
    case 0: CheckItem(data[1], content); break;
    case 1: CheckDeviceStatus(content); break;
    default: CheckLevels(content); break;
  }
  return 0;
}
