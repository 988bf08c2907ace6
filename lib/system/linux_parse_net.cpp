// Parsers of the network sources: the attributes of /sys/class/net/<if> and
// the adapter rows of the interface address list.

#include <map>
#include <utility>

#include "lib/system/linux_parse.h"

namespace orvexa::system::parse {

// Turns "52:54" into the two raw bytes 0x52 and 0x54. Empty text gives an empty address, not an
// error. White space is refused, so the caller has to trim first.
Result<std::string> ParseHardwareAddr(const std::string& path, std::string_view text) {
  std::string bytes;
  if (text.empty()) return bytes;
  std::size_t i = 0;
  while (true) {
    // The length test must come first to keep both reads in range. It also refuses a trailing
    // colon: "52:54:" gets here with i = 6 and nothing left.
    if (i + 2 > text.size() || !IsHex(text[i]) || !IsHex(text[i + 1])) {
      return Failf("{}: not a hardware address", path);
    }
    bytes.push_back(static_cast<char>(HexValue(text[i]) * 16 + HexValue(text[i + 1])));
    i += 2;
    if (i == text.size()) break;
    if (text[i] != ':') return Failf("{}: not a hardware address", path);
    ++i;
  }
  return bytes;
}

Result<int> ParseIfIndex(const std::string& path, std::string_view text) {
  int index = 0;
  if (!ParseUnsigned(TrimSpace(text), index) || index <= 0) {
    return Failf("{}: not an interface index", path);
  }
  return index;
}

std::vector<Win32_NetworkAdapterConfiguration> AdapterRows(
    const std::vector<InterfaceAddress>& addrs) {
  // The map sorts by name, so this list keeps the order of first appearance.
  std::vector<std::string> order;
  std::map<std::string, Win32_NetworkAdapterConfiguration> adapters;
  for (const InterfaceAddress& a : addrs) {
    if (a.Loopback) continue;
    auto [it, added] = adapters.try_emplace(a.Interface);
    if (added) order.push_back(a.Interface);
    // Set but never cleared, so one entry that is up is enough.
    if (a.Up) it->second.IPEnabled = true;
    if (a.Address) it->second.IPAddress.push_back(a.Address->String());
  }
  std::vector<Win32_NetworkAdapterConfiguration> rows;
  for (const std::string& name : order) rows.push_back(std::move(adapters[name]));
  return rows;
}

}  // namespace orvexa::system::parse
