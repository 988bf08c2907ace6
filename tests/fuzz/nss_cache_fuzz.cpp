// The NSS cache file and the look-up socket's messages, which the module
// reads in every program that looks up a user, and the name rule it applies
// to every name a program asks for: whatever the bytes, the module's reader
// and the rule never read outside them, and the agent's decoder gives
// content or an error. Content it accepts encodes back to bytes that decode
// to the same content, and the reader finds every entry of it.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/nss/wire/cache_format.h"
#include "lib/nss/wire/cache_writer.h"
#include "lib/nss/wire/name_rules.h"
#include "tests/fuzz/testing/fuzz_support.h"

namespace {

namespace wire = orvexa::nss::wire;
using orvexa::fuzz::Check;

// Every look-up the module makes, for the names and ids the bytes may hold.
void Probe(std::string_view bytes) {
  wire::CacheView view;
  if (!view.Open(bytes.data(), bytes.size())) return;
  wire::UserView u;
  wire::GroupView g;
  for (std::string_view name : {"root", "alice", "bob", "devs", "ghost"}) {
    (void)view.FindUserByName(name.data(), name.size(), &u);
    if (view.FindGroupByName(name.data(), name.size(), &g)) {
      const unsigned char* at = g.members;
      wire::Bytes m;
      while (wire::NextMember(g, &at, &m)) {
      }
    }
  }
  for (std::uint32_t id : {0u, 1000u, 200001u}) {
    if (view.FindUserByUid(id, &u)) {
      for (std::uint32_t i = 0; i < u.group_count; ++i) (void)u.Group(i);
    }
    (void)view.FindGroupByGid(id, &g);
  }
}

void CheckFound(const wire::CacheContent& content, std::string_view bytes) {
  wire::CacheView view;
  Check(view.Open(bytes.data(), bytes.size()));
  for (const wire::CachedUser& user : content.users) {
    wire::UserView u;
    Check(view.FindUserByName(user.name.data(), user.name.size(), &u) && u.uid == user.uid);
    Check(view.FindUserByUid(user.uid, &u) && u.uid == user.uid);
  }
  for (const wire::CachedGroup& group : content.groups) {
    wire::GroupView g;
    Check(view.FindGroupByName(group.name.data(), group.name.size(), &g) && g.gid == group.gid);
    Check(view.FindGroupByGid(group.gid, &g) && g.gid == group.gid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvexa::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size: a read past it is the sanitizer's.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Probe(bytes);
  (void)wire::NeverAskedName(reinterpret_cast<const char*>(data), size);
  auto content = wire::DecodeCache(bytes);
  if (content) {
    const std::string again = wire::EncodeCache(*content);
    auto back = wire::DecodeCache(again);
    Check(back.has_value() && *back == *content);
    CheckFound(*content, again);
  }

  auto answer = wire::DecodeLookupAnswer(bytes);
  wire::UserView u;
  Check(answer.has_value() == (wire::ParseAnswer(bytes.data(), bytes.size(), &u) != wire::AnswerStatus::kInvalid));
  if (answer) Check(wire::DecodeLookupAnswer(wire::EncodeLookupAnswer(*answer)).value() == *answer);

  auto name = wire::DecodeLookupRequest(bytes);
  if (name) Check(wire::EncodeLookupRequest(*name) == bytes);
  return 0;
}
