// The real operating-system calls under the Linux records.
#include <arpa/inet.h>
#include <blkid/blkid.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/system/records.h"

namespace orvexa::system {

// Tries IPv4 first, then IPv6, so V6 tells which form matched. The copy into a string supplies the
// terminating NUL that inet_pton needs and a string_view may lack.
std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.Bytes.data()) == 1) return ip;
  ip.V6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), ip.Bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::To4() const {
  if (!V6) return *this;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(Bytes.data(), kMapped, sizeof(kMapped)) != 0) return std::nullopt;
  IpAddress v4;
  std::memcpy(v4.Bytes.data(), Bytes.data() + 12, 4);
  return v4;
}

bool IpAddress::IsLoopback() const {
  if (auto v4 = To4()) return v4->Bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (Bytes[i] != 0) return false;
  }
  return Bytes[15] == 1;
}

std::string IpAddress::String() const {
  // Large enough for the longest text of either family; zeroed, so a failed conversion yields an
  // empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(V6 ? AF_INET6 : AF_INET, Bytes.data(), buf, sizeof(buf));
  return buf;
}

namespace {

struct IfAddrsDeleter {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};
// blkid_probe is already a pointer type, hence the unique_ptr below names the struct behind it.
struct ProbeDeleter {
  void operator()(blkid_probe p) const { ::blkid_free_probe(p); }
};
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// The bytes stay in network order, so Bytes[0] is the first octet, as IsLoopback expects. Families
// other than IPv4 and IPv6, such as link-level entries, give nullopt.
std::optional<IpAddress> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IpAddress ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.Bytes.data(), &in->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip.V6 = true;
    std::memcpy(ip.Bytes.data(), &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

class RealCalls final : public OsCalls {
 public:
  Result<std::string> Hostname() override {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, so a truncated name is still terminated.
    if (::gethostname(buf, sizeof(buf) - 1) != 0) {
      return Fail(Wrap(ErrnoError(errno), "gethostname"));
    }
    std::string name(buf);
    if (name.empty()) return Fail("gethostname: the host name is empty");
    return name;
  }

  Result<FsStats> StatFs(const std::string& path) override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return Fail(PathError("statvfs", path, errno));
    // Both counts are in units of f_frsize, not f_bsize: 1000 blocks of 4096 make 4,096,000 bytes.
    return FsStats{st.f_blocks, st.f_bfree, st.f_frsize};
  }

  Result<std::vector<InterfaceAddress>> InterfaceAddresses() override {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return Fail(Wrap(ErrnoError(errno), "getifaddrs"));
    // Frees the whole list on return, which is why the loop copies names and addresses out of it.
    std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
    std::vector<InterfaceAddress> out;
    // An interface appears once per address, so one name can fill several rows.
    for (const ifaddrs* p = raw; p != nullptr; p = p->ifa_next) {
      InterfaceAddress a;
      a.Interface = p->ifa_name != nullptr ? p->ifa_name : "";
      a.Up = (p->ifa_flags & IFF_UP) != 0;
      a.Loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
      a.Address = FromSockaddr(p->ifa_addr);
      a.HasMask = a.Address.has_value() && p->ifa_netmask != nullptr;
      out.push_back(std::move(a));
    }
    return out;
  }

  Result<std::optional<std::string>> FilesystemUuid(unsigned major, unsigned minor) override {
    std::unique_ptr<char, FreeDeleter> name(::blkid_devno_to_devname(::makedev(major, minor)));
    if (!name) return Failf("no device node for block device {}:{}", major, minor);
    // Cleared so that a stale errno is not blamed on the probe; if the call fails without setting
    // it, EIO stands in.
    errno = 0;
    std::unique_ptr<blkid_struct_probe, ProbeDeleter> probe(
        ::blkid_new_probe_from_filename(name.get()));
    if (!probe) {
      int err = errno != 0 ? errno : EIO;
      Error cause = PathError("probe", name.get(), err);
      return Fail(cause);
    }
    ::blkid_probe_enable_superblocks(probe.get(), 1);
    ::blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    // The superblock settings must be in place before this call. Unlike a plain probe, it refuses
    // to choose between conflicting signatures and returns -2.
    int rc = ::blkid_do_safeprobe(probe.get());
    if (rc < 0) {
      return Failf("probe {}: {}", name.get(),
                   rc == -2 ? "more than one filesystem signature" : "probe failed");
    }
    if (rc == 1) return std::optional<std::string>();  // nothing recognised on the device
    // The value points into memory owned by the probe, so it is copied to a string before the
    // probe is freed.
    const char* value = nullptr;
    if (::blkid_probe_lookup_value(probe.get(), "UUID", &value, nullptr) != 0 || value == nullptr) {
      return std::optional<std::string>();
    }
    std::string uuid(value);
    if (uuid.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(uuid));
  }
};

}  // namespace

std::shared_ptr<OsCalls> RealOsCalls() {
  // Initialised once even under concurrent first calls; RealCalls has no fields, so its callers
  // share no mutable state.
  static const std::shared_ptr<OsCalls> calls = std::make_shared<RealCalls>();
  return calls;
}

}  // namespace orvexa::system
