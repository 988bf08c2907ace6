#include "tools/nss_orvexa/nss_lookup.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/fd.h"
#include "lib/nss/wire/cache_format.h"
#include "lib/nss/wire/cache_writer.h"
#include "lib/nss/wire/name_rules.h"
#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/utils/testing/unix_socket.h"
#include "tools/nss_orvexa/testing/fake_agent.h"

namespace orvexa::nss {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeAgent;
using wire::CachedUser;
using wire::CacheContent;

CachedUser Alice() {
  return {"alice", 200001, 200001, "Alice Doe", "/home/alice", "/bin/bash", -1, {200001, 27, 300000}};
}
CachedUser Carol() { return {"carol", 200005, 200005, "Carol", "/home/carol", "/bin/sh", 1, {}}; }

CacheContent Content() {
  CacheContent c;
  c.users = {Alice(), Carol()};
  c.groups = {{"alice", 200001, {}}, {"devs", 300000, {"alice", "carol"}}};
  return c;
}

// The agent's answer for any name: a directory user named so, or unknown.
std::optional<std::string> KnowsBob(const std::string& name) {
  if (name != "bob") return wire::EncodeLookupAnswer(std::nullopt);
  return wire::EncodeLookupAnswer(CachedUser{"bob", 200010, 200010, "Bob", "/home/bob", "/bin/bash", -1, {}});
}

class NssLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteCache(wire::EncodeCache(Content())); }

  void WriteCache(const std::string& bytes, mode_t mode = 0644) {
    ASSERT_TRUE(utils::WriteFile(cache_, bytes, mode, utils::OldMode::kReplace).has_value());
    ASSERT_EQ(::chmod(cache_.c_str(), mode), 0);
  }

  Sources Src(int deadline_ms = 5000) const {
    return Sources{cache_.c_str(), socket_.c_str(), ::geteuid(), true, deadline_ms, MonotonicClock()};
  }

  // A buffer of exactly `len` bytes on the heap, so that ASan sees a write
  // past its end.
  static std::unique_ptr<char[]> Buf(std::size_t len) { return std::make_unique<char[]>(len); }

  orvexa::testing::TempDir dir_;
  std::string cache_ = dir_ / "vantorix-nss.cache";
  std::string socket_ = dir_ / "vantorix-nss";
  int err_ = 0;
};

TEST_F(NssLookupTest, AnswersFromTheCacheWithoutAskingTheAgent) {
  FakeAgent agent(socket_, KnowsBob);
  ASSERT_TRUE(agent.Serving());
  auto buf = Buf(4096);
  passwd pw{};
  ASSERT_EQ(GetPwNam(Src(), "alice", &pw, buf.get(), 4096, &err_), NSS_STATUS_SUCCESS);
  EXPECT_STREQ(pw.pw_name, "alice");
  EXPECT_STREQ(pw.pw_passwd, "x");
  EXPECT_EQ(pw.pw_uid, 200001u);
  EXPECT_EQ(pw.pw_gid, 200001u);
  EXPECT_STREQ(pw.pw_gecos, "Alice Doe");
  EXPECT_STREQ(pw.pw_dir, "/home/alice");
  EXPECT_STREQ(pw.pw_shell, "/bin/bash");

  ASSERT_EQ(GetPwUid(Src(), 200005, &pw, buf.get(), 4096, &err_), NSS_STATUS_SUCCESS);
  EXPECT_STREQ(pw.pw_name, "carol");

  group gr{};
  ASSERT_EQ(GetGrNam(Src(), "devs", &gr, buf.get(), 4096, &err_), NSS_STATUS_SUCCESS);
  EXPECT_EQ(gr.gr_gid, 300000u);
  ASSERT_NE(gr.gr_mem, nullptr);
  EXPECT_STREQ(gr.gr_mem[0], "alice");
  EXPECT_STREQ(gr.gr_mem[1], "carol");
  EXPECT_EQ(gr.gr_mem[2], nullptr);
  ASSERT_EQ(GetGrGid(Src(), 200001, &gr, buf.get(), 4096, &err_), NSS_STATUS_SUCCESS);
  EXPECT_STREQ(gr.gr_name, "alice");
  EXPECT_EQ(gr.gr_mem[0], nullptr);

  spwd sp{};
  ASSERT_EQ(GetSpNam(Src(), "alice", &sp, buf.get(), 4096, &err_), NSS_STATUS_SUCCESS);
  EXPECT_STREQ(sp.sp_namp, "alice");
  EXPECT_STREQ(sp.sp_pwdp, "!*");
  EXPECT_EQ(sp.sp_expire, -1);
  EXPECT_EQ(sp.sp_lstchg, -1);
  ASSERT_EQ(GetSpNam(Src(), "carol", &sp, buf.get(), 4096, &err_), NSS_STATUS_SUCCESS);
  EXPECT_EQ(sp.sp_expire, 1) << "disabled: expired long ago";

  // Misses other than passwd by name are the cache's alone.
  EXPECT_EQ(GetPwUid(Src(), 200010, &pw, buf.get(), 4096, &err_), NSS_STATUS_NOTFOUND);
  EXPECT_EQ(err_, ENOENT);
  EXPECT_EQ(GetGrNam(Src(), "bob", &gr, buf.get(), 4096, &err_), NSS_STATUS_NOTFOUND);
  EXPECT_EQ(GetGrGid(Src(), 1, &gr, buf.get(), 4096, &err_), NSS_STATUS_NOTFOUND);
  EXPECT_EQ(GetSpNam(Src(), "bob", &sp, buf.get(), 4096, &err_), NSS_STATUS_NOTFOUND);
  EXPECT_EQ(GetSpNam(Src(), "Alice", &sp, buf.get(), 4096, &err_), NSS_STATUS_NOTFOUND) << "case-sensitive";
  EXPECT_EQ(agent.Connections(), 0);
}

// Every call with every buffer shorter than it needs: TRYAGAIN with ERANGE,
// and nothing written past the buffer.
TEST_F(NssLookupTest, BufferTooSmallIsRange) {
  struct Call {
    const char* what;
    std::function<nss_status(char*, std::size_t, int*)> call;
  };
  passwd pw{};
  group gr{};
  spwd sp{};
  const std::vector<Call> calls = {
      {"getpwnam", [&](char* b, std::size_t n, int* e) { return GetPwNam(Src(), "alice", &pw, b, n, e); }},
      {"getpwuid", [&](char* b, std::size_t n, int* e) { return GetPwUid(Src(), 200001, &pw, b, n, e); }},
      {"getgrnam", [&](char* b, std::size_t n, int* e) { return GetGrNam(Src(), "devs", &gr, b, n, e); }},
      {"getgrgid", [&](char* b, std::size_t n, int* e) { return GetGrGid(Src(), 300000, &gr, b, n, e); }},
      {"getspnam", [&](char* b, std::size_t n, int* e) { return GetSpNam(Src(), "alice", &sp, b, n, e); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    int err = 0;
    EXPECT_EQ(c.call(nullptr, 0, &err), NSS_STATUS_TRYAGAIN);
    EXPECT_EQ(err, ERANGE);
    std::size_t need = 1;
    while (need < 4096) {
      auto buf = Buf(need);
      err = 0;
      nss_status st = c.call(buf.get(), need, &err);
      if (st == NSS_STATUS_SUCCESS) break;
      ASSERT_EQ(st, NSS_STATUS_TRYAGAIN) << need;
      ASSERT_EQ(err, ERANGE) << need;
      ++need;
    }
    EXPECT_LT(need, 4096u);
  }
  // And through the agent's answer.
  FakeAgent agent(socket_, KnowsBob);
  auto small = Buf(8);
  EXPECT_EQ(GetPwNam(Src(), "bob", &pw, small.get(), 8, &err_), NSS_STATUS_TRYAGAIN);
  EXPECT_EQ(err_, ERANGE);
}

// A flood that fills the agent's queue of connections makes a look-up wait
// for room within its deadline, not give up at once.
TEST_F(NssLookupTest, AFullQueueOfConnectionsIsWaitedOut) {
  std::promise<void> room;
  std::shared_future<void> gate = room.get_future().share();
  FakeAgent agent(socket_, KnowsBob, 0, [gate] { gate.wait(); });
  ASSERT_TRUE(agent.Serving());
  std::vector<UniqueFd> flood;
  for (int i = 0; i < 64; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = orvexa::testing::UnixAddress(socket_);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    flood.push_back(std::move(fd));
  }
  ASSERT_FALSE(flood.empty());
  // The flood ends once the look-up has met the full queue.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    flood.clear();
    room.set_value();
  });
  auto buf = Buf(4096);
  passwd pw{};
  EXPECT_EQ(GetPwNam(Src(), "bob", &pw, buf.get(), 4096, &err_), NSS_STATUS_SUCCESS);
  ender.join();
  EXPECT_EQ(pw.pw_uid, 200010u);
}

TEST_F(NssLookupTest, InitGroupsAddsTheUsersGidsAsGlibcGrowsTheList) {
  struct Case {
    const char* what;
    std::vector<gid_t> before;  // *start entries, already there
    long size;                  // the array's room
    long limit;
    std::vector<gid_t> after;
    long size_after;
  };
  // alice's gids: 200001 (her primary group, left out), 27, 300000.
  const std::vector<Case> cases = {
      {"room enough", {200001}, 8, -1, {200001, 27, 300000}, 8},
      {"doubled", {200001}, 1, -1, {200001, 27, 300000}, 4},
      {"doubled up to the limit", {200001}, 1, 3, {200001, 27, 300000}, 3},
      {"stops at the limit", {200001}, 1, 2, {200001, 27}, 2},
      {"already full at the limit", {200001}, 1, 1, {200001}, 1},
      {"no duplicates", {200001, 300000}, 2, 0, {200001, 300000, 27}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gid_t* groups = static_cast<gid_t*>(std::malloc(static_cast<std::size_t>(c.size) * sizeof(gid_t)));
    for (std::size_t i = 0; i < c.before.size(); ++i) groups[i] = c.before[i];
    long start = static_cast<long>(c.before.size());
    long size = c.size;
    ASSERT_EQ(InitGroupsDyn(Src(), "alice", 200001, &start, &size, &groups, c.limit, &err_), NSS_STATUS_SUCCESS);
    EXPECT_THAT(std::vector<gid_t>(groups, groups + start), ElementsAreArray(c.after));
    EXPECT_EQ(size, c.size_after);
    std::free(groups);
  }
  long start = 0, size = 1;
  gid_t* groups = static_cast<gid_t*>(std::malloc(sizeof(gid_t)));
  EXPECT_EQ(InitGroupsDyn(Src(), "bob", 200010, &start, &size, &groups, -1, &err_), NSS_STATUS_NOTFOUND);
  EXPECT_EQ(start, 0);
  std::free(groups);
}

TEST_F(NssLookupTest, AMissByNameAsksTheAgent) {
  FakeAgent agent(socket_, KnowsBob);
  auto buf = Buf(1024);
  passwd pw{};
  ASSERT_EQ(GetPwNam(Src(), "bob", &pw, buf.get(), 1024, &err_), NSS_STATUS_SUCCESS);
  EXPECT_STREQ(pw.pw_name, "bob");
  EXPECT_EQ(pw.pw_uid, 200010u);
  EXPECT_STREQ(pw.pw_dir, "/home/bob");
  EXPECT_EQ(GetPwNam(Src(), "nobody-known", &pw, buf.get(), 1024, &err_), NSS_STATUS_NOTFOUND);
  EXPECT_EQ(err_, ENOENT);
  EXPECT_EQ(GetPwNam(Src(), "nobody-known", &pw, buf.get(), 1024, &err_), NSS_STATUS_NOTFOUND)
      << "asked again: the cache keeps no misses";
  Sources cache_only = Src();
  cache_only.ask_agent = false;
  EXPECT_EQ(GetPwNam(cache_only, "bob", &pw, buf.get(), 1024, &err_), NSS_STATUS_NOTFOUND);
  EXPECT_THAT(agent.Names(), ElementsAre("bob", "nobody-known", "nobody-known"));
}

// A name that can never be a directory user (a password typed in the name's
// place, a service's account) is unknown at once, for every look-up by user
// name, even when the cache holds it: the agent never hears of it.
TEST_F(NssLookupTest, ANameTheRuleRefusesIsUnknownAtOnce) {
  const std::vector<std::string> refused = {
      "", std::string(wire::kMaxAskedNameSize + 1, 'a'), "correct horse battery", "Tr0ub4dor&3:x",
      "-rf", "12345", "gdm-greeter", "systemd-network", "_apt", "Guest",
  };
  CacheContent c = Content();
  for (const std::string& name : refused) {
    if (!name.empty()) c.users.push_back({name, 250000, 250000, "", "/", "/bin/sh", -1, {27}});
  }
  WriteCache(wire::EncodeCache(c));
  FakeAgent agent(socket_, [](const std::string& name) {
    return wire::EncodeLookupAnswer(CachedUser{name, 250001, 250001, "", "/", "/bin/sh", -1, {}});
  });
  auto buf = Buf(1024);
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    passwd pw{};
    spwd sp{};
    err_ = 0;
    EXPECT_EQ(GetPwNam(Src(), name.c_str(), &pw, buf.get(), 1024, &err_), NSS_STATUS_NOTFOUND);
    EXPECT_EQ(err_, ENOENT);
    EXPECT_EQ(GetSpNam(Src(), name.c_str(), &sp, buf.get(), 1024, &err_), NSS_STATUS_NOTFOUND);
    long start = 0, size = 4;
    gid_t* groups = static_cast<gid_t*>(std::malloc(4 * sizeof(gid_t)));
    EXPECT_EQ(InitGroupsDyn(Src(), name.c_str(), 1, &start, &size, &groups, -1, &err_), NSS_STATUS_NOTFOUND);
    EXPECT_EQ(start, 0);
    std::free(groups);
  }
  EXPECT_EQ(agent.Connections(), 0);
  passwd pw{};
  EXPECT_EQ(GetPwNam(Src(), nullptr, &pw, buf.get(), 1024, &err_), NSS_STATUS_NOTFOUND);
}

// Answers the module must not believe, and an agent that cannot be reached:
// UNAVAIL (the next source, if any, is asked).
TEST_F(NssLookupTest, AnAgentThatCannotAnswerIsUnavailable) {
  auto buf = Buf(1024);
  passwd pw{};
  EXPECT_EQ(GetPwNam(Src(), "bob", &pw, buf.get(), 1024, &err_), NSS_STATUS_UNAVAIL) << "no socket";
  EXPECT_EQ(err_, ENOENT);

  CachedUser other{"mallory", 0, 0, "", "/root", "/bin/sh", -1, {}};
  std::string unknown = wire::EncodeLookupAnswer(std::nullopt);
  const std::vector<std::pair<const char*, std::string>> answers = {
      {"another name", wire::EncodeLookupAnswer(other)},
      {"garbage", "\x01\x01\x00\x00\xff\xff\xff\xff"},
      {"cut short",
       wire::EncodeLookupAnswer(CachedUser{"bob", 1, 1, "", "/", "/bin/sh", -1, {}}).substr(0, 12)},
      {"closed at once", ""},
  };
  for (const auto& [what, bytes] : answers) {
    SCOPED_TRACE(what);
    std::string reply = bytes;
    FakeAgent agent(socket_, [&](const std::string&) { return reply; });
    err_ = 0;
    EXPECT_EQ(GetPwNam(Src(), "bob", &pw, buf.get(), 1024, &err_), NSS_STATUS_UNAVAIL);
    EXPECT_EQ(err_, ENOENT);
    EXPECT_EQ(agent.Connections(), 1);
  }
  {
    // The answer ends where its length says; what follows is not read.
    FakeAgent agent(socket_, [&](const std::string&) { return unknown + "x"; });
    EXPECT_EQ(GetPwNam(Src(), "bob", &pw, buf.get(), 1024, &err_), NSS_STATUS_NOTFOUND);
  }

  // A server that is not the trusted uid is not believed.
  FakeAgent agent(socket_, KnowsBob);
  Sources other_owner = Src();
  other_owner.trusted_uid = ::geteuid() + 1;
  EXPECT_EQ(GetPwNam(other_owner, "bob", &pw, buf.get(), 1024, &err_), NSS_STATUS_UNAVAIL);
}

TEST_F(NssLookupTest, PeerCheckReadsTheServersUid) {
  FakeAgent agent(socket_, KnowsBob);
  UniqueFd conn = orvexa::testing::ConnectUnix(socket_);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(PeerRunsAs(conn.Get(), ::geteuid()));
  EXPECT_FALSE(PeerRunsAs(conn.Get(), ::geteuid() + 1));
  EXPECT_FALSE(PeerRunsAs(-1, ::geteuid()));
}

// A clock that has passed any deadline from its second reading on: the
// look-up never waits.
struct PastClock {
  int readings = 0;
  static void Now(void* self, timespec* out) {
    int n = static_cast<PastClock*>(self)->readings++;
    *out = timespec{n == 0 ? 1000 : 1000000, 0};
  }
  DeadlineClock Clock() { return DeadlineClock{&PastClock::Now, this}; }
};

// An agent that takes the request and never answers: the look-up gives up
// at its deadline, UNAVAIL; a cached user is answered without asking.
TEST_F(NssLookupTest, AHungAgentIsUnavailableAtTheDeadline) {
  FakeAgent agent(socket_, [](const std::string&) { return std::nullopt; });
  auto buf = Buf(1024);
  passwd pw{};
  PastClock past;
  Sources on_past_clock = Src();
  on_past_clock.clock = past.Clock();
  EXPECT_EQ(GetPwNam(on_past_clock, "bob", &pw, buf.get(), 1024, &err_), NSS_STATUS_UNAVAIL);
  EXPECT_EQ(err_, ENOENT);
  EXPECT_GE(past.readings, 2) << "the deadline was read";
  // The real clock and poll, with a deadline of 1 ms.
  EXPECT_EQ(GetPwNam(Src(1), "bob", &pw, buf.get(), 1024, &err_), NSS_STATUS_UNAVAIL);
  EXPECT_TRUE(agent.WaitForConnections(2)) << "both asked the agent";

  EXPECT_EQ(GetPwNam(on_past_clock, "alice", &pw, buf.get(), 1024, &err_), NSS_STATUS_SUCCESS);
  EXPECT_THAT(agent.Names(), ElementsAre("bob", "bob"));
}

// A cache larger than the module's first read: buckets and records come
// from reads of their own, a large group's record from the heap.
TEST_F(NssLookupTest, LargeCachesAndLargeRecords) {
  CacheContent c;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    std::string name = "user" + std::to_string(i);
    c.users.push_back({name, 100000 + i, 100000 + i, "U", "/home/" + name, "/bin/sh", -1, {}});
  }
  wire::CachedGroup big{"big", 5000, {}};
  for (int i = 0; i < 100; ++i) big.members.push_back(std::string(200, 'a') + std::to_string(i));
  c.groups.push_back(big);
  WriteCache(wire::EncodeCache(c));

  std::size_t len = 64 * 1024;
  auto buf = Buf(len);
  passwd pw{};
  for (std::uint32_t i : {0u, 977u, 1999u}) {
    ASSERT_EQ(GetPwNam(Src(), ("user" + std::to_string(i)).c_str(), &pw, buf.get(), len, &err_), NSS_STATUS_SUCCESS);
    EXPECT_EQ(pw.pw_uid, 100000 + i);
    ASSERT_EQ(GetPwUid(Src(), 100000 + i, &pw, buf.get(), len, &err_), NSS_STATUS_SUCCESS);
    EXPECT_EQ(pw.pw_name, "user" + std::to_string(i));
  }
  Sources cache_only = Src();
  cache_only.ask_agent = false;
  EXPECT_EQ(GetPwNam(cache_only, "user2000", &pw, buf.get(), len, &err_), NSS_STATUS_NOTFOUND);
  group gr{};
  ASSERT_EQ(GetGrGid(Src(), 5000, &gr, buf.get(), len, &err_), NSS_STATUS_SUCCESS);
  std::vector<std::string> members;
  for (char** m = gr.gr_mem; *m != nullptr; ++m) members.push_back(*m);
  EXPECT_EQ(members, big.members);
}

// Cache files the module must not read: every look-up is UNAVAIL; passwd by
// name still asks the agent.
TEST_F(NssLookupTest, RefusesCacheFilesItCannotTrust) {
  const std::string good = wire::EncodeCache(Content());
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void(Sources&)> adjust = [](Sources&) {};
  };
  const std::vector<Case> cases = {
      {"absent", [&] { ::unlink(cache_.c_str()); }},
      {"group-writable", [&] { WriteCache(good, 0664); }},
      {"other-writable", [&] { WriteCache(good, 0646); }},
      {"owned by another uid", [&] { WriteCache(good); }, [](Sources& s) { s.trusted_uid = ::geteuid() + 1; }},
      {"a symlink to a sound file",
       [&] {
         ::unlink(cache_.c_str());
         ASSERT_TRUE(utils::WriteFile(dir_ / "real", good, 0644).has_value());
         ASSERT_EQ(::symlink((dir_ / "real").c_str(), cache_.c_str()), 0);
       }},
      {"a folder", [&] { ::unlink(cache_.c_str()); ASSERT_EQ(::mkdir(cache_.c_str(), 0755), 0); }},
      {"a FIFO", [&] { ::unlink(cache_.c_str()); ASSERT_EQ(::mkfifo(cache_.c_str(), 0644), 0); }},
      {"empty", [&] { WriteCache(""); }},
      {"cut short", [&] { WriteCache(good.substr(0, good.size() - 3)); }},
      {"another version", [&] { std::string b = good; b[8] = 9; WriteCache(b); }},
  };
  auto buf = Buf(1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::rmdir(cache_.c_str());
    ::unlink(cache_.c_str());
    c.make();
    Sources s = Src();
    c.adjust(s);
    passwd pw{};
    group gr{};
    spwd sp{};
    EXPECT_EQ(GetPwUid(s, 200001, &pw, buf.get(), 1024, &err_), NSS_STATUS_UNAVAIL);
    EXPECT_EQ(err_, ENOENT);
    EXPECT_EQ(GetGrGid(s, 200001, &gr, buf.get(), 1024, &err_), NSS_STATUS_UNAVAIL);
    EXPECT_EQ(GetGrNam(s, "alice", &gr, buf.get(), 1024, &err_), NSS_STATUS_UNAVAIL);
    EXPECT_EQ(GetSpNam(s, "alice", &sp, buf.get(), 1024, &err_), NSS_STATUS_UNAVAIL);
    long start = 0, size = 4;
    gid_t* groups = static_cast<gid_t*>(std::malloc(4 * sizeof(gid_t)));
    EXPECT_EQ(InitGroupsDyn(s, "alice", 1, &start, &size, &groups, -1, &err_), NSS_STATUS_UNAVAIL);
    std::free(groups);
    s.ask_agent = false;
    EXPECT_EQ(GetPwNam(s, "alice", &pw, buf.get(), 1024, &err_), NSS_STATUS_UNAVAIL);
    if (s.trusted_uid == ::geteuid()) {
      FakeAgent agent(socket_, [](const std::string&) {
        return wire::EncodeLookupAnswer(Alice());
      });
      s.ask_agent = true;
      EXPECT_EQ(GetPwNam(s, "alice", &pw, buf.get(), 1024, &err_), NSS_STATUS_SUCCESS);
      EXPECT_THAT(agent.Names(), ElementsAre("alice"));
    }
  }
}

}  // namespace
}  // namespace orvexa::nss
