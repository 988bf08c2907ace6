// Parsers of the operating system, processor, memory and product sources:
// os-release, /proc/stat, /proc/cpuinfo, /proc/meminfo, the product UUID
// files and /etc/machine-id.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <utility>

#include "lib/system/linux_parse.h"

namespace orvexa::system::parse {

// Resolves shell-like quoting. Quoted and bare pieces may follow each other and are joined, so a"b
// c"d becomes "ab cd". The error carries no path or line; ParseOsRelease adds both.
Result<std::string> UnquoteOsReleaseValue(std::string_view v) {
  std::string out;
  std::size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (c == '"' || c == '\'') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        // Only the kind of quote that opened the piece closes it; the other kind is copied as
        // plain text.
        if (v[i] == c) {
          closed = true;
          ++i;
          break;
        }
        // Backslashes escape inside double quotes only. Taking both characters at once keeps an
        // escaped quote from reaching the closing test above.
        if (c == '"' && v[i] == '\\' && i + 1 < v.size()) {
          out.push_back(v[i + 1]);
          i += 2;
          continue;
        }
        out.push_back(v[i++]);
      }
      if (!closed) return Fail("unterminated quote");
    } else if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[i + 1]);
      i += 2;
    } else if (c == ' ' || c == '\t') {
      // The caller has trimmed the line, so a blank found here lies inside the line, as in ID=a b.
      return Fail("unquoted white space");
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Collects the assignments into a map and stops at the first bad line, returning no partial
// result.
Result<std::map<std::string, std::string>> ParseOsRelease(const std::string& path,
                                                          std::string_view text) {
  std::map<std::string, std::string> values;
  int n = 0;
  for (std::string_view raw : SplitLines(text)) {
    // Counted before blank lines and comments are skipped, so that messages give the line's place
    // in the file.
    ++n;
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    // A line without '=' gets an empty key, so the check below refuses it together with "=x". Past
    // that check eq is a real position, which the substr for the value relies on.
    std::string_view key = eq == std::string_view::npos ? std::string_view() : line.substr(0, eq);
    bool key_ok = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!key_ok) return Failf("{}: line {} is not an assignment", path, n);
    auto value = UnquoteOsReleaseValue(line.substr(eq + 1));
    if (!value) return Failf("{}: line {}: {}", path, n, value.error());
    // Assignment, not insertion, so a later line for the same key wins.
    values[std::string(key)] = std::move(*value);
  }
  return values;
}

// Splits the text into groups of "key : value" lines parted by blank lines. The last element is
// the block being filled, so back() is valid throughout, even for empty text.
Result<std::vector<Block>> ParseBlocks(const std::string& path, std::string_view text) {
  std::vector<Block> blocks(1);
  int n = 0;
  for (std::string_view raw : SplitLines(text)) {
    ++n;
    if (TrimSpace(raw).empty()) {
      // A new block is opened only after a filled one, so runs of blank lines leave no empty
      // blocks.
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    std::size_t colon = raw.find(':');
    if (colon == std::string_view::npos) return Failf("{}: line {} has no ':'", path, n);
    std::string key(TrimSpace(raw.substr(0, colon)));
    if (key.empty()) return Failf("{}: line {} has no key", path, n);
    blocks.back().emplace(std::move(key), std::string(TrimSpace(raw.substr(colon + 1))));
  }
  // Empty text or a blank line at the end leaves an open block with nothing in it.
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

namespace {

// The processor blocks grouped by physical package, packages in order of
// appearance.
using Package = std::pair<std::string, std::vector<const Block*>>;

// The result points into `blocks`, which must outlive it and stay unchanged. Processors without a
// physical id all fall into one package with an empty id.
std::vector<Package> GroupByPackage(const std::vector<Block>& blocks) {
  std::vector<Package> packages;
  for (const Block& b : blocks) {
    if (!b.contains("processor")) continue;
    auto id = b.find("physical id");
    std::string package = id != b.end() ? id->second : "";
    auto it = std::find_if(packages.begin(), packages.end(),
                           [&](const auto& p) { return p.first == package; });
    if (it == packages.end()) {
      packages.emplace_back(package, std::vector<const Block*>{});
      // The iterator has to be taken anew, since emplace_back may have moved the elements.
      it = std::prev(packages.end());
    }
    it->second.push_back(&b);
  }
  return packages;
}

// The row of one package: the first processor's name and counts; without
// counts, the number of processors and of distinct core ids.
Result<Win32_Processor> PackageRow(const std::string& path,
                                   const std::vector<const Block*>& procs) {
  // `procs` is not empty, because GroupByPackage adds a package only together with its first
  // processor.
  const Block& first = *procs.front();
  Win32_Processor row;
  if (auto it = first.find("model name"); it != first.end()) row.Name = it->second;
  auto count = static_cast<std::uint32_t>(procs.size());
  // The number of listed processors stands unless the first one has a siblings line. A siblings
  // line that is no number is an error and does not fall back to the count.
  row.NumberOfLogicalProcessors = count;
  if (auto it = first.find("siblings"); it != first.end()) {
    if (!ParseUnsigned(std::string_view(it->second), row.NumberOfLogicalProcessors)) {
      return Failf("{}: siblings is not a number", path);
    }
  }
  row.NumberOfCores = count;
  if (auto it = first.find("cpu cores"); it != first.end()) {
    if (!ParseUnsigned(std::string_view(it->second), row.NumberOfCores)) {
      return Failf("{}: cpu cores is not a number", path);
    }
  } else {
    // Threads of one core share a core id: ids 0, 1, 1 on three processors give two cores. With no
    // ids at all, the processor count set above stays.
    std::set<std::string> cores;
    for (const Block* p : procs) {
      if (auto core = p->find("core id"); core != p->end()) cores.insert(core->second);
    }
    if (!cores.empty()) row.NumberOfCores = static_cast<std::uint32_t>(cores.size());
  }
  return row;
}

}  // namespace

// `blocks` has to live through the loop, since the packages hold pointers into it. Text without
// processor blocks gives no rows, not an error.
Result<std::vector<Win32_Processor>> ParseCpuInfo(const std::string& path, std::string_view text) {
  auto blocks = ParseBlocks(path, text);
  if (!blocks) return Fail(blocks.error());
  std::vector<Win32_Processor> rows;
  for (const Package& package : GroupByPackage(*blocks)) {
    auto row = PackageRow(path, package.second);
    if (!row) return Fail(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Gives one row, or none when there is no MemTotal line. A line without a colon is an error only
// before MemTotal, because reading stops there.
Result<std::vector<Win32_ComputerSystem>> ParseMemInfo(const std::string& path,
                                                       std::string_view text) {
  std::vector<Win32_ComputerSystem> rows;
  int n = 0;
  for (std::string_view line : SplitLines(text)) {
    ++n;
    if (TrimSpace(line).empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Failf("{}: line {} has no ':'", path, n);
    if (line.substr(0, colon) != "MemTotal") continue;
    std::string_view value = TrimSpace(line.substr(colon + 1));
    std::size_t space = value.find(' ');
    std::uint64_t kib = 0;
    // The unit must be there and be exactly kB. The limit on kib keeps the multiplication by 1024
    // below within 64 bits; 16 kB becomes 16384.
    if (space == std::string_view::npos || TrimSpace(value.substr(space)) != "kB" ||
        !ParseUnsigned(value.substr(0, space), kib) || kib > UINT64_MAX / 1024) {
      return Failf("{}: MemTotal is not a size in kB", path);
    }
    rows.push_back(Win32_ComputerSystem{kib * 1024});
    break;
  }
  return rows;
}

// Takes the first btime line. Unlike a missing MemTotal, a missing btime is an error.
Result<std::chrono::sys_seconds> ParseBootTime(const std::string& path, std::string_view text) {
  for (std::string_view line : SplitLines(text)) {
    if (!StartsWith(line, "btime ")) continue;
    std::int64_t secs = 0;
    if (!ParseUnsigned(TrimSpace(line.substr(6)), secs) || secs <= 0) {
      return Failf("{}: btime is not a time", path);
    }
    return std::chrono::sys_seconds(std::chrono::seconds(secs));
  }
  return Failf("{}: no btime line", path);
}

// Checks the form only: 32 hex digits of either case and 4 dashes make up the 36 characters.
bool IsUuidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // These positions part the groups of 8, 4, 4, 4 and 12 digits.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

Result<std::string> ParseUuidFile(const std::string& path, std::string_view text) {
  std::string_view value = TrimSpace(text);
  if (!IsUuidText(value)) return Failf("{}: not a UUID", path);
  return std::string(value);
}

// Takes 32 hex digits without dashes and puts dashes in to give the 8-4-4-4-12 form of a UUID. The
// digits and their case stay as they are.
Result<std::string> ParseMachineId(const std::string& path, std::string_view text) {
  std::string_view value = TrimSpace(text);
  if (value.size() != 32 || !std::all_of(value.begin(), value.end(), IsHex)) {
    return Failf("{}: not a machine ID", path);
  }
  std::string v(value);
  return v.substr(0, 8) + "-" + v.substr(8, 4) + "-" + v.substr(12, 4) + "-" + v.substr(16, 4) +
         "-" + v.substr(20);
}

}  // namespace orvexa::system::parse
