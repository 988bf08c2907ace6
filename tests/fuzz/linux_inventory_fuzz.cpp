// The texts of the Linux inventory (os-release, /proc and /sys files, the
// disk's serial number page), which the kernel, the firmware and other
// programs write: the first byte picks the parser, the rest is the file.
// Whatever the bytes, each parser gives a value or an error, and what it
// gives has the form its header promises (UUIDs shaped 8-4-4-4-12, sizes in
// whole KiB, hardware addresses that format back to the text, serials of the
// page's length, ...).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/base/text.h"
#include "lib/system/linux_parse.h"
#include "lib/system/records.h"
#include "tests/fuzz/testing/fuzz_support.h"

namespace {

namespace parse = orvexa::system::parse;

// Passed to the parsers as their path argument, while the content comes from the fuzz input.
const std::string kPath = "/proc/x";

using orvexa::fuzz::Check;

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The value double-quoted as a shell writes it.
std::string Quoted(std::string_view value) {
  // A quote or backslash inside the value gets a backslash before it, otherwise the inner quote
  // would end the string early: a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void OsRelease(std::string_view text) {
  auto values = parse::ParseOsRelease(kPath, text);
  if (!values) return;
  for (const auto& [key, value] : *values) {
    Check(!key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    }));
    // The parser has already unquoted this value, so quoting it again and unquoting that must give
    // it back unchanged.
    auto back = parse::UnquoteOsReleaseValue(Quoted(value));
    Check(back.has_value() && *back == value);
  }
}

void CpuInfo(std::string_view text) {
  auto blocks = parse::ParseBlocks(kPath, text);
  // Both parsers get the same text, so the block split can judge the rows: text that yields no
  // blocks must yield no rows either.
  auto rows = parse::ParseCpuInfo(kPath, text);
  if (!blocks) {
    Check(!rows.has_value());
    return;
  }
  for (const parse::Block& b : *blocks) {
    Check(!b.empty());
    for (const auto& [key, value] : b) {
      Check(!key.empty() && parse::TrimSpace(key) == key && parse::TrimSpace(value) == value);
    }
  }
  if (!rows) return;
  std::size_t processors = 0;
  for (const parse::Block& b : *blocks) processors += b.contains("processor") ? 1 : 0;
  // An upper bound only, since fewer rows are accepted: four blocks of which three have a
  // "processor" key allow at most three rows.
  Check(rows->size() <= processors);
}

void MemInfo(std::string_view text) {
  auto rows = parse::ParseMemInfo(kPath, text);
  if (!rows) return;
  Check(rows->size() <= 1);
  // A size given in KiB and kept in bytes is a multiple of 1024, as 16 KiB is 16384.
  for (const auto& row : *rows) Check(row.TotalPhysicalMemory % 1024 == 0);
}

void BootTime(std::string_view text) {
  auto boot = parse::ParseBootTime(kPath, text);
  if (boot) Check(boot->time_since_epoch().count() > 0);
}

void Uuid(std::string_view text, bool machine_id) {
  auto uuid = machine_id ? parse::ParseMachineId(kPath, text) : parse::ParseUuidFile(kPath, text);
  if (!uuid) return;
  Check(parse::IsUuidText(*uuid));
  if (!machine_id) {
    // The UUID must stand in the file exactly as returned, so a parser that changed its case would
    // fail here.
    Check(Contains(text, *uuid));
    return;
  }
  // A machine id is written without dashes, so the 8-4-4-4-12 form is stripped back to its 32
  // digits before it is looked up in the text.
  std::string digits = *uuid;
  digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
  Check(Contains(text, digits));
}

void DevFile(std::string_view text) {
  auto dev = parse::ParseDevFile(kPath, text);
  if (!dev) return;
  parse::DevNo back;
  // The number is written as "major:minor", such as 8:1, and parsed again; the output is compared
  // only once that parse has succeeded.
  Check(parse::ParseDevNo(fmt::format("{}:{}", dev->major, dev->minor), back) && back == *dev);
}

void MountInfo(std::string_view text) {
  auto entry = parse::ParseMountAt(kPath, text, "/");
  if (entry) Check(entry->source.size() <= text.size());
}

void VpdSerial(std::string_view page) {
  auto serial = parse::ParseVpdSerial(kPath, page);
  if (!serial) return;
  // The length is big-endian in bytes 2 and 3: 0x01 0x02 gives 258. Going through unsigned char
  // stops bytes from 0x80 up being sign-extended. The indexing relies on an accepted page having
  // at least four bytes.
  const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(page[2])) << 8) |
                          static_cast<unsigned char>(page[3]);
  Check(serial->size() == len && page.substr(4, len) == *serial);
}

void HardwareAddr(std::string_view text) {
  auto bytes = parse::ParseHardwareAddr(kPath, text);
  if (!bytes) return;
  std::string formatted;
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i != 0) formatted.push_back(':');
    // Without the cast, a signed byte from 0x80 up would be formatted as a negative number.
    formatted += fmt::format("{:02x}", static_cast<unsigned char>((*bytes)[i]));
  }
  // The input may use upper-case digits, so it is lowered first: 00:1A must match 00:1a.
  Check(formatted == orvexa::ToLower(text));
}

void IfIndex(std::string_view text) {
  auto index = parse::ParseIfIndex(kPath, text);
  if (index) Check(*index > 0);
}

// statvfs figures, as three 64-bit numbers.
void DiskRow(std::string_view bytes) {
  std::uint64_t n[3] = {};
  // Short input leaves the remaining bytes zero: 10 bytes fill the first number and two bytes of
  // the second. Bytes past 24 are ignored.
  std::memcpy(n, bytes.data(), std::min(bytes.size(), sizeof(n)));
  const orvexa::system::FsStats st{n[0], n[1], n[2]};
  const orvexa::system::Win32_LogicalDisk row = parse::LogicalDiskRow(st);
  // The product of two 64-bit numbers always fits in 128 bits, so the expected values here cannot
  // wrap.
  const parse::U128 size = static_cast<parse::U128>(st.Blocks) * st.FragmentSize;
  const parse::U128 free = static_cast<parse::U128>(st.FreeBlocks) * st.FragmentSize;
  Check(row.DeviceID == orvexa::system::kSystemDrive);
  // Free space is capped at the 64-bit maximum: 2^60 free blocks of 4096 bytes make 2^72, which
  // must be reported as UINT64_MAX. Size is decimal text and must carry the full product.
  Check(row.FreeSpace == (free > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(free)));
  Check(row.Size.empty() == (size == 0));
  Check(row.Size.empty() || row.Size[0] != '0');
  // Rebuilds the number digit by digit, "102" giving 1, 10, 102. An empty Size leaves zero, which
  // matches the empty text required for a zero size.
  parse::U128 back = 0;
  for (char c : row.Size) {
    Check(c >= '0' && c <= '9');
    back = back * 10 + static_cast<unsigned>(c - '0');
  }
  Check(back == size);
}

// Interface address entries, one a line: a flags byte (bit 0 up, bit 1
// loopback), the interface name, a space and an address text.
void Adapters(std::string_view text) {
  std::vector<orvexa::system::InterfaceAddress> addrs;
  for (std::string_view line : parse::SplitLines(text)) {
    // An empty line has no flags byte to read.
    if (line.empty()) continue;
    orvexa::system::InterfaceAddress a;
    a.Up = (line[0] & 1) != 0;
    a.Loopback = (line[0] & 2) != 0;
    line.remove_prefix(1);
    std::size_t space = line.find(' ');
    // With no space, the whole rest of the line is the name and the entry has no address.
    a.Interface = std::string(line.substr(0, space));
    if (space != std::string_view::npos) {
      a.Address = orvexa::system::IpAddress::Parse(line.substr(space + 1));
      if (a.Address) {
        auto back = orvexa::system::IpAddress::Parse(a.Address->String());
        Check(back && back->V6 == a.Address->V6 && back->Bytes == a.Address->Bytes);
      }
    }
    addrs.push_back(std::move(a));
  }
  auto rows = parse::AdapterRows(addrs);
  // Expected result: one row for each distinct name among the entries not flagged loopback,
  // whether up or down, and each of their addresses listed once. Two eth0 entries with addresses
  // and one eth1 without give two rows and two addresses.
  std::set<std::string> names;
  std::size_t addresses = 0;
  for (const auto& a : addrs) {
    if (a.Loopback) continue;
    names.insert(a.Interface);
    addresses += a.Address ? 1 : 0;
  }
  Check(rows.size() == names.size());
  std::size_t listed = 0;
  for (const auto& row : rows) listed += row.IPAddress.size();
  Check(listed == addresses);
}

void TextHelpers(std::string_view text) {
  std::vector<std::string_view> lines = parse::SplitLines(text);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) joined.push_back('\n');
    joined += lines[i];
  }
  // The split may drop one final newline: "a\nb\n" gives a and b, which join to "a\nb", so the
  // second comparison is needed.
  Check(joined == text || joined + "\n" == text);
  for (std::string_view line : lines) {
    for (std::string_view field : parse::SplitFields(line)) Check(!field.empty() && !Contains(field, " "));
    Check(parse::UnescapeMountField(line).size() <= line.size());
  }
  Check(!Contains(parse::BaseName(text), "/"));
  std::string_view trimmed = parse::TrimSpace(text);
  Check(trimmed.size() <= text.size() && Contains(text, trimmed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The modulus must match the number of cases, the default included. Changing it remaps existing
  // inputs: a first byte of 14 picks OsRelease now, but would pick a fifteenth case if one were
  // added.
  switch (data[0] % 14) {
    case 0: OsRelease(text); break;
    case 1: CpuInfo(text); break;
    case 2: MemInfo(text); break;
    case 3: BootTime(text); break;
    case 4: Uuid(text, false); break;
    case 5: Uuid(text, true); break;
    case 6: DevFile(text); break;
    case 7: MountInfo(text); break;
    case 8: VpdSerial(text); break;
    case 9: HardwareAddr(text); break;
    case 10: IfIndex(text); break;
    case 11: DiskRow(text); break;
    case 12: Adapters(text); break;
    default: TextHelpers(text); break;
  }
  return 0;
}
