#include "lib/nss/wire/cache_writer.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/nss/wire/cache_format.h"

namespace orvexa::nss::wire {
namespace {

CacheContent SampleContent() {
  CacheContent c;
  c.users.push_back({"alice", 200001, 200001, "Alice Example", "/home/alice", "/bin/bash", -1, {27, 100}});
  c.users.push_back({"Alice", 200002, 200002, "", "/home/Alice", "/bin/sh", 1, {}});
  c.users.push_back({"bob.x@corp", 200003, 200003, "Bob", "/home/bob", "/bin/zsh", 19000, {200003}});
  c.groups.push_back({"alice", 200001, {}});
  c.groups.push_back({"devs", 300000, {"alice", "bob.x@corp"}});
  return c;
}

// The bytes copied into a buffer of exactly their size, so that ASan sees
// any read past the end.
std::unique_ptr<unsigned char[]> Exact(const std::string& bytes) {
  auto buf = std::make_unique<unsigned char[]>(bytes.size() + 1);
  std::memcpy(buf.get(), bytes.data(), bytes.size());
  return buf;
}

// Every look-up the module makes, on bytes of any shape.
void ProbeAll(const std::string& bytes) {
  auto buf = Exact(bytes);
  CacheView view;
  if (!view.Open(buf.get(), bytes.size())) return;
  UserView u;
  GroupView g;
  for (const char* name : {"alice", "Alice", "bob.x@corp", "devs", "ghost", "zz"}) {
    if (view.FindUserByName(name, std::strlen(name), &u)) {
      for (std::uint32_t i = 0; i < u.group_count; ++i) (void)u.Group(i);
    }
    if (view.FindGroupByName(name, std::strlen(name), &g)) {
      const unsigned char* at = g.members;
      Bytes m;
      while (NextMember(g, &at, &m)) {
      }
    }
  }
  for (std::uint32_t id : {200001u, 200002u, 200003u, 300000u, 0u}) {
    (void)view.FindUserByUid(id, &u);
    (void)view.FindGroupByGid(id, &g);
  }
}

TEST(CacheFormat, RoundTripAndLookups) {
  CacheContent content = SampleContent();
  std::string bytes = EncodeCache(content);
  Result<CacheContent> back = DecodeCache(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, content);

  auto buf = Exact(bytes);
  CacheView view;
  ASSERT_TRUE(view.Open(buf.get(), bytes.size()));
  UserView u;
  ASSERT_TRUE(view.FindUserByName("alice", 5, &u));
  EXPECT_EQ(u.uid, 200001u);
  EXPECT_EQ(std::string(u.gecos.data, u.gecos.size), "Alice Example");
  ASSERT_EQ(u.group_count, 2u);
  EXPECT_EQ(u.Group(1), 100u);
  ASSERT_TRUE(view.FindUserByName("Alice", 5, &u));  // case-sensitive
  EXPECT_EQ(u.uid, 200002u);
  EXPECT_EQ(u.expire_days, 1);
  EXPECT_FALSE(view.FindUserByName("ALICE", 5, &u));
  EXPECT_FALSE(view.FindUserByName("alic", 4, &u));
  ASSERT_TRUE(view.FindUserByUid(200003, &u));
  EXPECT_EQ(std::string(u.name.data, u.name.size), "bob.x@corp");
  EXPECT_FALSE(view.FindUserByUid(0, &u));

  GroupView g;
  ASSERT_TRUE(view.FindGroupByGid(300000, &g));
  EXPECT_EQ(std::string(g.name.data, g.name.size), "devs");
  EXPECT_EQ(g.member_count, 2u);
  EXPECT_TRUE(view.FindGroupByName("alice", 5, &g));
  EXPECT_FALSE(view.FindGroupByName("bob", 3, &g));
}

TEST(CacheFormat, EmptyAndLargeCaches) {
  Result<CacheContent> empty = DecodeCache(EncodeCache({}));
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(*empty, CacheContent{});

  CacheContent big;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    std::string name = "user" + std::to_string(i);
    big.users.push_back({name, 200000 + i, 200000 + i, "U", "/home/" + name, "/bin/bash", -1, {200000 + i}});
    big.groups.push_back({name, 200000 + i, {}});
  }
  std::string bytes = EncodeCache(big);
  Result<CacheContent> back = DecodeCache(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, big);
}

TEST(CacheFormat, LeavesOutWhatBreaksTheLimits) {
  CacheContent c;
  c.users.push_back({"ok", 1, 1, "", "/", "/bin/sh", -1, {}});
  c.users.push_back({"ok", 2, 2, "", "/", "/bin/sh", -1, {}});  // the name again
  c.users.push_back({"", 3, 3, "", "/", "/bin/sh", -1, {}});
  c.users.push_back({std::string(kMaxNameSize + 1, 'a'), 4, 4, "", "/", "/bin/sh", -1, {}});
  c.users.push_back({"gecos", 5, 5, std::string(kMaxStringSize + 1, 'g'), "/", "/bin/sh", -1, {}});
  c.users.push_back({std::string("n\0ul", 4), 6, 6, "", "/", "/bin/sh", -1, {}});
  c.users.push_back({"groups", 7, 7, "", "/", "/bin/sh", -1, std::vector<std::uint32_t>(kMaxUserGroups + 1, 9)});
  c.users.push_back({std::string(kMaxNameSize, 'm'), 8, 8, std::string(kMaxStringSize, 'g'), "/", "/bin/sh", -1,
                     std::vector<std::uint32_t>(kMaxUserGroups, 9)});  // at every limit
  c.groups.push_back({"g", 1, {"ok", ""}});
  Result<CacheContent> back = DecodeCache(EncodeCache(c));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_EQ(back->users.size(), 2u);
  EXPECT_EQ(back->users[0], c.users[0]);
  EXPECT_EQ(back->users[1], c.users[7]);
  EXPECT_TRUE(back->groups.empty());
}

// Offsets inside the sample file, for the hostile edits below.
void Put32At(std::string& s, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint32_t Get32At(const std::string& s, std::size_t at) {
  return detail::Load32(reinterpret_cast<const unsigned char*>(s.data()) + at);
}
std::size_t TableAt(Table t) { return kTableFieldsAt + 8 * static_cast<std::size_t>(t); }
std::size_t AreaAt(Area a) { return kAreaFieldsAt + 8 * static_cast<std::size_t>(a); }
// The first filled bucket of a table.
std::size_t FirstBucket(const std::string& s, Table t) {
  std::uint32_t at = Get32At(s, TableAt(t));
  for (std::uint32_t b = 0; b < Get32At(s, TableAt(t) + 4); ++b) {
    if (Get32At(s, at + 8 * b + 4) != 0) return at + 8 * b;
  }
  return 0;
}

TEST(CacheFormat, RefusesCorruptAndHostileFiles) {
  const std::string good = EncodeCache(SampleContent());
  std::uint32_t users_at = Get32At(good, AreaAt(Area::kUsers));
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
    bool reader_opens;  // the runtime-free reader's header check passes
  };
  const std::vector<Case> cases = {
      {"empty", [](std::string& s) { s.clear(); }, false},
      {"header cut short", [](std::string& s) { s.resize(kHeaderSize - 1); }, false},
      {"file cut short", [](std::string& s) { s.pop_back(); }, false},
      {"byte added", [](std::string& s) { s.push_back('\0'); }, false},
      {"magic", [](std::string& s) { s[0] = 'X'; }, false},
      {"version 1", [](std::string& s) { Put32At(s, 8, 1); }, false},
      {"a later version", [](std::string& s) { Put32At(s, 8, kFormatVersion + 1); }, false},
      {"header size", [](std::string& s) { Put32At(s, 12, 8); }, false},
      {"area past the end",
       [](std::string& s) { Put32At(s, AreaAt(Area::kUsers) + 4, static_cast<std::uint32_t>(s.size())); }, false},
      {"area offset in the header", [](std::string& s) { Put32At(s, AreaAt(Area::kGroups), 4); }, false},
      {"area size wraps",
       [](std::string& s) { Put32At(s, AreaAt(Area::kGroups) + 4, 0xffffffffu); }, false},
      {"buckets not a power of two", [](std::string& s) { Put32At(s, TableAt(Table::kUserByName) + 4, 3); }, false},
      {"buckets past the end",
       [](std::string& s) { Put32At(s, TableAt(Table::kUserByUid) + 4, 1u << 20); }, false},
      {"huge bucket count", [](std::string& s) { Put32At(s, TableAt(Table::kGroupByGid) + 4, 1u << 31); }, false},
      {"table offset past the end",
       [](std::string& s) { Put32At(s, TableAt(Table::kGroupByName), static_cast<std::uint32_t>(s.size() + 8)); },
       false},
      {"user count", [](std::string& s) { Put32At(s, 24, 2); }, true},
      {"group count", [](std::string& s) { Put32At(s, 28, 9); }, true},
      {"name length past the area",
       [&](std::string& s) { s[users_at + kUserFixedSize] = static_cast<char>(0xff); s[users_at + kUserFixedSize + 1] = 0x7f; },
       true},
      {"name over the limit",
       [&](std::string& s) { s[users_at + kUserFixedSize] = 0x01; s[users_at + kUserFixedSize + 1] = 0x01; }, true},
      {"empty name",
       [&](std::string& s) { s[users_at + kUserFixedSize] = 0; s[users_at + kUserFixedSize + 1] = 0; }, true},
      {"NUL in a name", [&](std::string& s) { s[users_at + kUserFixedSize + 3] = '\0'; }, true},
      {"record size past the area", [&](std::string& s) { Put32At(s, users_at, 0x00ffffffu); }, true},
      {"record size zero", [&](std::string& s) { Put32At(s, users_at, 0); }, true},
      {"record size short of its fields", [&](std::string& s) { Put32At(s, users_at, Get32At(s, users_at) - 1); },
       true},
      {"record size past its fields", [&](std::string& s) { Put32At(s, users_at, Get32At(s, users_at) + 1); },
       true},
      {"bucket into the header",
       [](std::string& s) { Put32At(s, FirstBucket(s, Table::kUserByName) + 4, 8); }, true},
      {"bucket past the end",
       [](std::string& s) { Put32At(s, FirstBucket(s, Table::kUserByUid) + 4, 0xfffffff0u); }, true},
      {"bucket into the wrong area",
       [&](std::string& s) { Put32At(s, FirstBucket(s, Table::kGroupByName) + 4, users_at); }, true},
      {"bucket mid-record",
       [](std::string& s) {
         std::size_t b = FirstBucket(s, Table::kUserByName);
         Put32At(s, b + 4, Get32At(s, b + 4) + 1);
       },
       true},
      {"bucket hash", [](std::string& s) { Put32At(s, FirstBucket(s, Table::kGroupByGid), 12345); }, true},
      {"every bucket filled with one record",
       [](std::string& s) {
         std::size_t t = TableAt(Table::kUserByName);
         std::uint32_t first = Get32At(s, FirstBucket(s, Table::kUserByName));
         std::uint32_t rec = Get32At(s, FirstBucket(s, Table::kUserByName) + 4);
         for (std::uint32_t b = 0; b < Get32At(s, t + 4); ++b) {
           Put32At(s, Get32At(s, t) + 8 * b, first + 1);  // no name has this hash: probing must stop by itself
           Put32At(s, Get32At(s, t) + 8 * b + 4, rec);
         }
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.edit(bytes);
    EXPECT_TRUE(Is(DecodeCache(bytes), ErrMalformedCache));
    auto buf = Exact(bytes);
    CacheView view;
    EXPECT_EQ(view.Open(buf.get(), bytes.size()), c.reader_opens);
    ProbeAll(bytes);
  }
}

TEST(CacheFormat, ReaderSurvivesEveryTruncationAndByteFlip) {
  const std::string good = EncodeCache(SampleContent());
  for (std::size_t n = 0; n < good.size(); ++n) {
    std::string cut = good.substr(0, n);
    EXPECT_FALSE(DecodeCache(cut).has_value()) << n;
    ProbeAll(cut);
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int x : {0x01, 0x80, 0xff}) {
      std::string flipped = good;
      flipped[i] = static_cast<char>(flipped[i] ^ x);
      ProbeAll(flipped);
      (void)DecodeCache(flipped);
    }
  }
}

TEST(LookupMessages, RequestRoundTripAndFraming) {
  std::string req = EncodeLookupRequest("bob.x@corp");
  EXPECT_EQ(LookupRequestSize(req.substr(0, 3)), std::nullopt);
  EXPECT_EQ(LookupRequestSize(req.substr(0, 4)), req.size());
  Result<std::string> name = DecodeLookupRequest(req);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "bob.x@corp");

  EXPECT_EQ(EncodeLookupRequest(""), "");
  EXPECT_EQ(EncodeLookupRequest(std::string(kMaxNameSize + 1, 'a')), "");
  EXPECT_EQ(EncodeLookupRequest(std::string("a\0b", 3)), "");
  EXPECT_TRUE(DecodeLookupRequest(EncodeLookupRequest(std::string(kMaxNameSize, 'a'))).has_value());

  std::string too_long = std::string("\x01\x01\x01\x01", 4) + std::string(257, 'a');  // length 257
  const std::vector<std::string> bad = {
      "", req.substr(0, 3), req.substr(0, req.size() - 1), req + "x",
      std::string("\x02", 1) + req.substr(1),                  // version
      req.substr(0, 1) + std::string("\x02", 1) + req.substr(2),  // kind
      std::string("\x01\x01\x00\x00", 4),                      // empty name
      too_long,
      std::string("\x01\x01\x03\x00" "a\0b", 7),
  };
  for (const std::string& b : bad) {
    EXPECT_TRUE(Is(DecodeLookupRequest(b), ErrMalformedLookup)) << b.size();
  }
  EXPECT_EQ(LookupRequestSize(too_long), kRequestHeaderSize);
  EXPECT_EQ(LookupRequestSize(bad[4]), kRequestHeaderSize);
}

TEST(LookupMessages, AnswerRoundTripAndRefusals) {
  CachedUser user = SampleContent().users[2];
  for (const std::optional<CachedUser>& u : {std::optional<CachedUser>(), std::optional<CachedUser>(user)}) {
    std::string bytes = EncodeLookupAnswer(u);
    EXPECT_EQ(AnswerSize(bytes.data(), kAnswerHeaderSize - 1), 0u);
    EXPECT_EQ(AnswerSize(bytes.data(), kAnswerHeaderSize), bytes.size());
    Result<std::optional<CachedUser>> back = DecodeLookupAnswer(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, u);
  }
  CachedUser invalid = user;
  invalid.name.clear();
  EXPECT_EQ(DecodeLookupAnswer(EncodeLookupAnswer(invalid)).value(), std::nullopt);

  std::string good = EncodeLookupAnswer(user);
  std::string body_too_big = good;
  Put32At(body_too_big, 4, static_cast<std::uint32_t>(kMaxUserRecordSize + 1));
  std::string unknown_with_body = EncodeLookupAnswer(std::nullopt) + "x";
  Put32At(unknown_with_body, 4, 1);
  std::string reserved = good;
  reserved[2] = 1;
  std::string short_body = good;  // the body says one byte less than the record
  Put32At(short_body, 4, Get32At(good, 4) - 1);
  short_body.pop_back();
  const std::vector<std::string> bad = {"", good.substr(0, 7), good.substr(0, good.size() - 1), good + "x",
                                        std::string("\x02", 1) + good.substr(1),
                                        good.substr(0, 1) + std::string("\x07", 1) + good.substr(2),
                                        body_too_big, unknown_with_body, reserved, short_body};
  for (const std::string& b : bad) {
    EXPECT_TRUE(Is(DecodeLookupAnswer(b), ErrMalformedLookup)) << b.size();
    auto buf = Exact(b);
    UserView v;
    EXPECT_EQ(ParseAnswer(buf.get(), b.size(), &v), AnswerStatus::kInvalid);
  }
}

}  // namespace
}  // namespace orvexa::nss::wire
