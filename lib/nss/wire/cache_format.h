// The byte layout of the account cache the agent publishes for the NSS
// module, and of the look-up socket's messages, with a reader that needs
// nothing but the C library: no allocation, no exceptions, no containers.
// The NSS module compiles this header; the agent's writer (cache_writer.h)
// produces the bytes and checks them with the same reader.
//
// All integers are little-endian; no field is aligned (every load goes
// through memcpy). Every offset and length the reader takes from the bytes is
// checked against the bytes' size before it is used, so a corrupt or hostile
// file can make a look-up fail but never read outside the mapping.
//
// The file:
//   Header (kHeaderSize bytes, below)
//   two record areas: users, groups, each a run of records
//   four hash tables: users by name, users by uid, groups by name, groups by
//   gid; each an array of power-of-two size of buckets
//   {u32 hash, u32 record offset (from the start of the file; 0: empty)},
//   probed linearly from hash & (count - 1).
//
// Records, each led by its own size (u32, the size field included; a
// "string" is a u16 length and that many bytes, no terminator; no string
// holds a NUL byte):
//   user:     size, u32 uid, u32 gid, i64 expire_days, string name,
//             string gecos, string home, string shell, u16 group count,
//             u32 gids...
//   group:    size, u32 gid, u32 member count, string name, string members...
//
// Names compare byte for byte. The file holds the accounts the agent made
// and nothing of the names it was asked for: the file is world-readable, and
// a name asked for may be anything typed at a login prompt.
//
// The reader takes the bytes from a source: the whole file in memory
// (CacheView, for the agent and tests), or reads of just the header, the
// buckets and the record a look-up needs (the module's pread source: a look-up
// touches three small pieces of the file, and mapping it would cost a page
// fault for each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvexa::nss::wire {

// The file the agent writes in its pipe folder, and the socket it serves
// there.
inline constexpr const char* kCacheFileName = "vantorix-nss.cache";
inline constexpr const char* kLookupSocketName = "vantorix-nss";
// Where the module looks: fixed, never taken from the environment.
inline constexpr const char* kModuleCachePath = "/run/vantorix-nss.cache";
inline constexpr const char* kModuleSocketPath = "/run/vantorix-nss";
// Set to anything non-empty: the module answers from the cache only and
// never asks the agent.
inline constexpr const char* kCacheOnlyEnv = "ORVEXA_NSS_CACHE_ONLY";

// Limits, for writer and reader alike.
inline constexpr std::size_t kMaxNameSize = 256;
inline constexpr std::size_t kMaxStringSize = 4096;
inline constexpr std::size_t kMaxUserGroups = 1024;
inline constexpr std::size_t kMaxGroupMembers = 65536;  // and the record within kMaxRecordSize
// The largest file the module maps.
inline constexpr std::size_t kMaxCacheSize = std::size_t{1} << 30;
// The most buckets a table may have.
inline constexpr std::uint32_t kMaxBuckets = std::uint32_t{1} << 26;

inline constexpr unsigned char kMagic[8] = {'O', 'R', 'V', 'X', 'N', 'S', 'S', 'C'};
// Version 1 also held the names the directory did not know.
inline constexpr std::uint32_t kFormatVersion = 2;

// Header layout (byte offsets).
//   0 magic[8]          8 u32 version        12 u32 header size
//  16 u64 file size    24 u32 user count     28 u32 group count
//  32 users area {u32 offset, u32 size}      40 groups area
//  48 tables {u32 offset, u32 bucket count} in the order of Table below
inline constexpr std::size_t kHeaderSize = 80;
inline constexpr std::size_t kCountFieldsAt = 24;
inline constexpr std::size_t kAreaFieldsAt = 32;
inline constexpr std::size_t kTableFieldsAt = 48;
inline constexpr std::size_t kBucketSize = 8;

enum class Area : std::uint32_t { kUsers = 0, kGroups = 1 };
inline constexpr std::size_t kAreaCount = 2;
enum class Table : std::uint32_t {
  kUserByName = 0,
  kUserByUid = 1,
  kGroupByName = 2,
  kGroupByGid = 3,
};
inline constexpr std::size_t kTableCount = 4;
static_assert(kTableFieldsAt + 8 * kTableCount == kHeaderSize);

// Fixed parts of the records, their size field included.
inline constexpr std::size_t kRecordSizeField = 4;
inline constexpr std::size_t kUserFixedSize = kRecordSizeField + 16;     // uid, gid, expire_days
inline constexpr std::size_t kGroupFixedSize = kRecordSizeField + 8;     // gid, member count
// The largest record of any kind (a group of many members is the only one
// that comes near it).
inline constexpr std::size_t kMaxRecordSize = std::size_t{1} << 20;
// How many bytes a look-up reads first for a record: most records fit.
inline constexpr std::size_t kRecordProbeSize = 512;
// How many buckets a look-up reads at once.
inline constexpr std::size_t kBucketRun = 8;

// The look-up socket. One request, one answer, then the connection closes.
//   request: u8 version, u8 kind (1: passwd by name), u16 name length, name
//   answer:  u8 version, u8 status (0: unknown, 1: user), u16 reserved (0),
//            u32 body length, body (a user record, size field included, when
//            the status is 1)
inline constexpr std::uint8_t kLookupVersion = 1;
inline constexpr std::uint8_t kLookupKindPasswdByName = 1;
inline constexpr std::uint8_t kAnswerUnknown = 0;
inline constexpr std::uint8_t kAnswerUser = 1;
inline constexpr std::size_t kRequestHeaderSize = 4;
inline constexpr std::size_t kAnswerHeaderSize = 8;
inline constexpr std::size_t kMaxUserRecordSize =
    kUserFixedSize + (2 + kMaxNameSize) + 3 * (2 + kMaxStringSize) + 2 + 4 * kMaxUserGroups;
inline constexpr std::size_t kMaxAnswerSize = kAnswerHeaderSize + kMaxUserRecordSize;

// --- Loads and hashes --------------------------------------------------------

namespace detail {

inline std::uint16_t Load16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}
inline std::uint64_t Load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

}  // namespace detail

// FNV-1a over a name's bytes.
inline std::uint32_t HashName(const char* name, std::size_t size) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= static_cast<unsigned char>(name[i]);
    h *= 16777619u;
  }
  return h;
}

// The finalizer of MurmurHash3 over a uid or gid (consecutive ids spread).
inline std::uint32_t HashId(std::uint32_t id) {
  id ^= id >> 16;
  id *= 0x85ebca6bu;
  id ^= id >> 13;
  id *= 0xc2b2ae35u;
  id ^= id >> 16;
  return id;
}

// --- Views ----------------------------------------------------------------

// Bytes inside the source's buffer (not NUL-terminated).
struct Bytes {
  const char* data = nullptr;
  std::size_t size = 0;
  bool Equals(const char* other, std::size_t other_size) const {
    return size == other_size && std::memcmp(data, other, size) == 0;
  }
};

// A bounded cursor over bytes; every read checks what is left.
class Cursor {
 public:
  Cursor(const unsigned char* begin, const unsigned char* end) : p_(begin), end_(end) {}
  std::size_t Left() const { return static_cast<std::size_t>(end_ - p_); }
  const unsigned char* Position() const { return p_; }
  bool U16(std::uint16_t* out) {
    if (Left() < 2) return false;
    *out = detail::Load16(p_);
    p_ += 2;
    return true;
  }
  bool U32(std::uint32_t* out) {
    if (Left() < 4) return false;
    *out = detail::Load32(p_);
    p_ += 4;
    return true;
  }
  bool I64(std::int64_t* out) {
    if (Left() < 8) return false;
    *out = static_cast<std::int64_t>(detail::Load64(p_));
    p_ += 8;
    return true;
  }
  bool Skip(std::size_t n) {
    if (Left() < n) return false;
    p_ += n;
    return true;
  }
  // A string of `min` to `max` bytes holding no NUL.
  bool String(Bytes* out, std::size_t max, std::size_t min = 0) {
    std::uint16_t len = 0;
    if (!U16(&len) || len > max || len < min || Left() < len) return false;
    const char* data = reinterpret_cast<const char*>(p_);
    if (std::memchr(data, '\0', len) != nullptr) return false;
    out->data = data;
    out->size = len;
    p_ += len;
    return true;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

struct UserView {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t expire_days = -1;
  Bytes name, gecos, home, shell;
  std::uint32_t group_count = 0;
  const unsigned char* groups = nullptr;  // group_count little-endian u32s
  std::uint32_t Group(std::uint32_t i) const { return detail::Load32(groups + 4 * std::size_t{i}); }
};

struct GroupView {
  std::uint32_t gid = 0;
  Bytes name;
  std::uint32_t member_count = 0;
  // The members' strings, already checked; walk them with NextMember.
  const unsigned char* members = nullptr;
  const unsigned char* members_end = nullptr;
};

// The member after `*at` (start at group.members); false past the last.
inline bool NextMember(const GroupView& group, const unsigned char** at, Bytes* member) {
  Cursor c(*at, group.members_end);
  if (!c.String(member, kMaxNameSize, 1)) return false;
  *at = c.Position();
  return true;
}

// The size a record's first bytes give it; 0 for a size no record has.
// `available`: how many bytes there are from the record's start to the end
// of its area.
inline std::size_t RecordSize(const unsigned char* record, std::size_t available) {
  if (available < kRecordSizeField) return 0;
  std::size_t size = detail::Load32(record);
  return size < kRecordSizeField || size > available || size > kMaxRecordSize ? 0 : size;
}

// Record parsers over one whole record (`size` bytes from its size field);
// every byte must belong to a field.
inline bool ParseUser(const unsigned char* record, std::size_t size, UserView* u) {
  Cursor c(record + kRecordSizeField, record + size);
  std::uint16_t groups = 0;
  if (size < kRecordSizeField || detail::Load32(record) != size || !c.U32(&u->uid) || !c.U32(&u->gid) ||
      !c.I64(&u->expire_days) || !c.String(&u->name, kMaxNameSize, 1) || !c.String(&u->gecos, kMaxStringSize) ||
      !c.String(&u->home, kMaxStringSize) || !c.String(&u->shell, kMaxStringSize) || !c.U16(&groups) ||
      groups > kMaxUserGroups) {
    return false;
  }
  u->group_count = groups;
  u->groups = c.Position();
  return c.Skip(4 * std::size_t{groups}) && c.Left() == 0;
}

inline bool ParseGroup(const unsigned char* record, std::size_t size, GroupView* g) {
  Cursor c(record + kRecordSizeField, record + size);
  if (size < kRecordSizeField || detail::Load32(record) != size || !c.U32(&g->gid) || !c.U32(&g->member_count) ||
      g->member_count > kMaxGroupMembers || !c.String(&g->name, kMaxNameSize, 1)) {
    return false;
  }
  g->members = c.Position();
  Bytes member;
  for (std::uint32_t i = 0; i < g->member_count; ++i) {
    if (!c.String(&member, kMaxNameSize, 1)) return false;
  }
  g->members_end = c.Position();
  return c.Left() == 0;
}

// --- The cache reader ------------------------------------------------------

// The whole file in memory.
class MemorySource {
 public:
  MemorySource() = default;
  MemorySource(const void* data, std::size_t size) : base_(static_cast<const unsigned char*>(data)), size_(size) {}
  std::size_t Size() const { return size_; }
  // `n` bytes at `offset`, or nullptr when they are not all inside.
  const unsigned char* Read(std::size_t offset, std::size_t n) {
    return base_ != nullptr && offset <= size_ && n <= size_ - offset ? base_ + offset : nullptr;
  }
  const unsigned char* Base() const { return base_; }

 private:
  const unsigned char* base_ = nullptr;
  std::size_t size_ = 0;
};

// A checked reader of a cache file over a source of its bytes:
//   std::size_t Size() const;  the file's size
//   const unsigned char* Read(std::size_t offset, std::size_t n);
//     n bytes at offset (valid until the next Read), or nullptr
// Open checks the header (every area and table inside the file); each
// look-up checks the buckets and records it touches. The views a look-up
// gives point into the source's bytes: valid until the source's next read.
template <typename Source>
class CacheReader {
 public:
  CacheReader() = default;
  explicit CacheReader(Source source) : src_(static_cast<Source&&>(source)) {}

  // False when the bytes are not a cache file of this version or its header
  // points outside them.
  bool Open() {
    std::size_t size = src_.Size();
    const unsigned char* h = size >= kHeaderSize && size <= kMaxCacheSize ? src_.Read(0, kHeaderSize) : nullptr;
    if (h == nullptr || std::memcmp(h, kMagic, sizeof kMagic) != 0 || detail::Load32(h + 8) != kFormatVersion ||
        detail::Load32(h + 12) != kHeaderSize || detail::Load64(h + 16) != size) {
      return false;
    }
    for (std::size_t i = 0; i < kAreaCount; ++i) {
      count_[i] = detail::Load32(h + kCountFieldsAt + 4 * i);
      std::uint32_t offset = detail::Load32(h + kAreaFieldsAt + 8 * i);
      std::uint32_t bytes = detail::Load32(h + kAreaFieldsAt + 8 * i + 4);
      if (offset < kHeaderSize || offset > size || bytes > size - offset) return false;
      area_begin_[i] = offset;
      area_end_[i] = offset + bytes;
    }
    for (std::size_t i = 0; i < kTableCount; ++i) {
      std::uint32_t offset = detail::Load32(h + kTableFieldsAt + 8 * i);
      std::uint32_t buckets = detail::Load32(h + kTableFieldsAt + 8 * i + 4);
      if (buckets > kMaxBuckets || (buckets & (buckets - 1)) != 0) return false;
      if (offset < kHeaderSize || offset > size || std::size_t{buckets} * kBucketSize > size - offset) {
        return false;
      }
      table_offset_[i] = offset;
      table_buckets_[i] = buckets;
    }
    return true;
  }

  Source& Src() { return src_; }
  std::uint32_t Count(Area area) const { return count_[static_cast<std::size_t>(area)]; }
  std::uint32_t Buckets(Table t) const { return table_buckets_[static_cast<std::size_t>(t)]; }

  bool FindUserByName(const char* name, std::size_t size, UserView* out) {
    return Find(Table::kUserByName, Area::kUsers, HashName(name, size),
                [&](const unsigned char* r, std::size_t n) { return ParseUser(r, n, out) && out->name.Equals(name, size); });
  }
  bool FindUserByUid(std::uint32_t uid, UserView* out) {
    return Find(Table::kUserByUid, Area::kUsers, HashId(uid),
                [&](const unsigned char* r, std::size_t n) { return ParseUser(r, n, out) && out->uid == uid; });
  }
  bool FindGroupByName(const char* name, std::size_t size, GroupView* out) {
    return Find(Table::kGroupByName, Area::kGroups, HashName(name, size), [&](const unsigned char* r, std::size_t n) {
      return ParseGroup(r, n, out) && out->name.Equals(name, size);
    });
  }
  bool FindGroupByGid(std::uint32_t gid, GroupView* out) {
    return Find(Table::kGroupByGid, Area::kGroups, HashId(gid),
                [&](const unsigned char* r, std::size_t n) { return ParseGroup(r, n, out) && out->gid == gid; });
  }

 protected:
  std::uint32_t AreaBegin(Area a) const { return area_begin_[static_cast<std::size_t>(a)]; }
  std::uint32_t AreaEnd(Area a) const { return area_end_[static_cast<std::size_t>(a)]; }
  std::uint32_t TableOffset(Table t) const { return table_offset_[static_cast<std::size_t>(t)]; }

 private:
  // Probes a table from the hash's bucket, kBucketRun buckets per read:
  // every filled bucket with the same hash has its record read (inside its
  // area) and tried by `match`. Stops at an empty bucket, or after one pass
  // over the table.
  template <typename Match>
  bool Find(Table t, Area a, std::uint32_t hash, Match&& match) {
    std::uint32_t buckets = Buckets(t);
    if (buckets == 0) return false;
    std::uint32_t mask = buckets - 1;
    std::uint32_t b = hash & mask;
    for (std::uint32_t probed = 0; probed < buckets;) {
      std::uint32_t run = buckets - b < kBucketRun ? buckets - b : static_cast<std::uint32_t>(kBucketRun);
      if (run > buckets - probed) run = buckets - probed;
      unsigned char copy[kBucketRun * kBucketSize];
      const unsigned char* got = src_.Read(TableOffset(t) + std::size_t{b} * kBucketSize, run * kBucketSize);
      if (got == nullptr) return false;
      std::memcpy(copy, got, run * kBucketSize);  // the record reads below reuse the source's buffer
      for (std::uint32_t i = 0; i < run; ++i) {
        std::uint32_t record = detail::Load32(copy + kBucketSize * i + 4);
        if (record == 0) return false;
        if (detail::Load32(copy + kBucketSize * i) != hash) continue;
        if (record < AreaBegin(a) || record >= AreaEnd(a)) return false;
        std::size_t available = AreaEnd(a) - record;
        std::size_t first = available < kRecordProbeSize ? available : kRecordProbeSize;
        const unsigned char* r = src_.Read(record, first);
        std::size_t size = r == nullptr ? 0 : RecordSize(r, available);
        if (size == 0) return false;
        if (size > first && (r = src_.Read(record, size)) == nullptr) return false;
        if (match(r, size)) return true;
      }
      probed += run;
      b = (b + run) & mask;
    }
    return false;
  }

  Source src_;
  std::uint32_t count_[kAreaCount] = {};
  std::uint32_t area_begin_[kAreaCount] = {};
  std::uint32_t area_end_[kAreaCount] = {};
  std::uint32_t table_offset_[kTableCount] = {};
  std::uint32_t table_buckets_[kTableCount] = {};
};

// The reader over the whole file in memory, with the walks the agent's
// decoder makes.
class CacheView : public CacheReader<MemorySource> {
 public:
  bool Open(const void* data, std::size_t size) {
    static_cast<CacheReader<MemorySource>&>(*this) = CacheReader<MemorySource>(MemorySource(data, size));
    return CacheReader<MemorySource>::Open();
  }

  // Walks the records of an area in order: f(offset, record, size) returns
  // false to stop. False when the area does not hold whole records back to
  // back, or f stopped.
  template <typename F>
  bool ForEachRecord(Area a, F&& f) {
    const unsigned char* base = Src().Base();
    for (std::size_t at = AreaBegin(a); at < AreaEnd(a);) {
      std::size_t size = RecordSize(base + at, AreaEnd(a) - at);
      if (size == 0 || !f(static_cast<std::uint32_t>(at), base + at, size)) return false;
      at += size;
    }
    return true;
  }

  // Walks every filled bucket of a table: f(hash, record offset) returns
  // false to stop (then ForEachBucket returns false).
  template <typename F>
  bool ForEachBucket(Table t, F&& f) {
    const unsigned char* table = Src().Base() + TableOffset(t);
    for (std::uint32_t b = 0; b < Buckets(t); ++b) {
      std::uint32_t record = detail::Load32(table + kBucketSize * b + 4);
      if (record != 0 && !f(detail::Load32(table + kBucketSize * b), record)) return false;
    }
    return true;
  }
};

// --- The look-up socket, reader side --------------------------------------

// The size of a whole answer once its header is in `bytes` (0 while fewer
// than kAnswerHeaderSize bytes are there; SIZE_MAX for a header that no
// answer has: wrong version, status or reserved field, a body too large).
inline std::size_t AnswerSize(const void* bytes, std::size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  if (size < kAnswerHeaderSize) return 0;
  std::uint32_t body = detail::Load32(p + 4);
  if (p[0] != kLookupVersion || (p[1] != kAnswerUnknown && p[1] != kAnswerUser) || p[2] != 0 || p[3] != 0 ||
      body > kMaxUserRecordSize || (p[1] == kAnswerUnknown && body != 0)) {
    return SIZE_MAX;
  }
  return kAnswerHeaderSize + body;
}

enum class AnswerStatus { kInvalid, kUnknown, kUser };

// Reads a whole answer (exactly AnswerSize bytes). For kUser, `user` views
// the record inside `bytes`.
inline AnswerStatus ParseAnswer(const void* bytes, std::size_t size, UserView* user) {
  std::size_t need = AnswerSize(bytes, size);
  if (need == 0 || need == SIZE_MAX || need != size) return AnswerStatus::kInvalid;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  if (p[1] == kAnswerUnknown) return AnswerStatus::kUnknown;
  if (!ParseUser(p + kAnswerHeaderSize, size - kAnswerHeaderSize, user)) return AnswerStatus::kInvalid;
  return AnswerStatus::kUser;
}

// Writes the request for `name` into `out` (room for kRequestHeaderSize +
// kMaxNameSize bytes); returns its size, 0 for a name that has no request
// (empty, too long, holding a NUL).
inline std::size_t WriteRequest(const char* name, std::size_t size, unsigned char* out) {
  if (size == 0 || size > kMaxNameSize || std::memchr(name, '\0', size) != nullptr) return 0;
  out[0] = kLookupVersion;
  out[1] = kLookupKindPasswdByName;
  out[2] = static_cast<unsigned char>(size & 0xff);
  out[3] = static_cast<unsigned char>(size >> 8);
  std::memcpy(out + kRequestHeaderSize, name, size);
  return kRequestHeaderSize + size;
}

}  // namespace orvexa::nss::wire
