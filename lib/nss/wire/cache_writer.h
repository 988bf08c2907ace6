// The agent's side of the NSS cache and of the look-up socket: the file's
// bytes from the accounts it holds, and the socket's messages. The layout is
// in cache_format.h; the decoders check everything the module's reader
// checks, and more (every record reachable through its tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace orvexa::nss::wire {

struct CachedUser {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
  std::int64_t expire_days = -1;  // shadow sp_expire; -1: none
  std::vector<std::uint32_t> groups;  // supplementary gids for initgroups
  friend bool operator==(const CachedUser&, const CachedUser&) = default;
};

struct CachedGroup {
  std::string name;
  std::uint32_t gid = 0;
  std::vector<std::string> members;
  friend bool operator==(const CachedGroup&, const CachedGroup&) = default;
};

struct CacheContent {
  std::vector<CachedUser> users;
  std::vector<CachedGroup> groups;
  friend bool operator==(const CacheContent&, const CacheContent&) = default;
};

// The cause of a DecodeCache failure.
inline const Error ErrMalformedCache = Error::Named("malformed NSS cache");
// The cause of a look-up request or answer that breaks the format.
inline const Error ErrMalformedLookup = Error::Named("malformed NSS look-up message");

// Whether an entry keeps the limits (cache_format.h): names of 1 to
// kMaxNameSize bytes, other strings up to kMaxStringSize, at most
// kMaxUserGroups gids, kMaxGroupMembers members (a group's record within
// kMaxRecordSize); no NUL byte anywhere.
[[nodiscard]] bool IsValid(const CachedUser& user);
[[nodiscard]] bool IsValid(const CachedGroup& group);

// The file's bytes. An entry that breaks the limits, or whose name an
// earlier entry of its kind already has, is left out (the first one wins);
// so is whatever would take the file past kMaxCacheSize. Two users may share
// a uid (and two groups a gid): look-ups by id find the first.
std::string EncodeCache(const CacheContent& content);
// The content of a file's bytes, in the file's order; fails with
// ErrMalformedCache unless every header field, record and bucket is sound.
[[nodiscard]] Result<CacheContent> DecodeCache(std::string_view bytes);

// The look-up socket: one request, one answer, then the connection closes.
// The request for a name; empty for a name that breaks the limits.
std::string EncodeLookupRequest(std::string_view name);
// The name of a whole request; a request is complete when its length prefix
// says so (LookupRequestSize). Fails with ErrMalformedLookup.
[[nodiscard]] Result<std::string> DecodeLookupRequest(std::string_view bytes);
// The bytes a complete request needs, once the prefix is read (nullopt:
// need more). A prefix that no valid request has gives the prefix's own size,
// so a server reads no further and DecodeLookupRequest refuses it.
std::optional<std::size_t> LookupRequestSize(std::string_view prefix);
// The answer: the user, or "unknown" for nullopt (and for a user that breaks
// the limits).
std::string EncodeLookupAnswer(const std::optional<CachedUser>& user);
// Fails with ErrMalformedLookup.
[[nodiscard]] Result<std::optional<CachedUser>> DecodeLookupAnswer(std::string_view bytes);

}  // namespace orvexa::nss::wire
