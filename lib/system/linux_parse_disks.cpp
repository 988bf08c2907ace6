// Parsers of the disk and volume sources: /proc/self/mountinfo, dev
// attributes, serial number pages and filesystem sizes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "lib/system/linux_parse.h"

namespace orvexa::system::parse {

// Both halves must be numbers throughout, so "8:1:2" fails. `out` may be partly written on
// failure: "8:x" leaves major at 8.
bool ParseDevNo(std::string_view text, DevNo& out) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return ParseUnsigned(text.substr(0, colon), out.major) &&
         ParseUnsigned(text.substr(colon + 1), out.minor);
}

Result<DevNo> ParseDevFile(const std::string& path, std::string_view text) {
  DevNo dev;
  if (!ParseDevNo(TrimSpace(text), dev)) return Failf("{}: not a device number", path);
  return dev;
}

std::string UnescapeMountField(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte: \377 is 255, and \040 is 4 * 8 =
    // 32, a space. Incomplete escapes are copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Result<MountEntry> ParseMountAt(const std::string& path, std::string_view text,
                                const std::string& mount_point) {
  std::optional<MountEntry> found;
  int n = 0;
  for (std::string_view line : SplitLines(text)) {
    ++n;
    if (TrimSpace(line).empty()) continue;
    auto f = SplitFields(line);
    // The number of optional fields before "-" varies, so the source is found by counting from the
    // separator, not from the line start.
    auto sep = std::find(f.begin(), f.end(), std::string_view("-"));
    MountEntry entry;
    // Without a separator, `sep` is the end and the last distance is 0, so this also refuses such
    // lines.
    if (f.size() < 6 || sep - f.begin() < 6 || f.end() - sep < 3 ||
        !ParseDevNo(f[2], entry.dev)) {
      return Failf("{}: line {} is not a mount entry", path, n);
    }
    if (UnescapeMountField(f[4]) != mount_point) continue;
    entry.source = UnescapeMountField(*(sep + 2));
    found = std::move(entry);
  }
  if (!found) return Failf("{}: nothing is mounted at {}", path, mount_point);
  return *found;
}

Result<std::string> ParseVpdSerial(const std::string& path, std::string_view page) {
  if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) {
    return Failf("{}: not a unit serial number page", path);
  }
  // The length is big-endian: 00 14 means 20 bytes. Bytes after them are ignored.
  std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(page[2])) << 8) |
                    static_cast<unsigned char>(page[3]);
  if (4 + len > page.size()) return Failf("{}: the page is cut short", path);
  return std::string(page.substr(4, len));
}

std::string U128ToString(U128 v) {
  std::string s;
  // The loop runs at least once, so 0 gives "0". Digits come out last first: 120 is collected as
  // "021".
  do {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  std::reverse(s.begin(), s.end());
  return s;
}

Win32_LogicalDisk LogicalDiskRow(const FsStats& st) {
  Win32_LogicalDisk row;
  row.DeviceID = kSystemDrive;
  // Widening before multiplying matters: 2^52 blocks of 4096 bytes are 2^64, which would wrap to 0
  // in 64 bits.
  U128 size = static_cast<U128>(st.Blocks) * st.FragmentSize;
  U128 free = static_cast<U128>(st.FreeBlocks) * st.FragmentSize;
  if (size != 0) row.Size = U128ToString(size);
  row.FreeSpace = free > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(free);
  return row;
}

}  // namespace orvexa::system::parse
