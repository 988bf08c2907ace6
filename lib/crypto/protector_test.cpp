/*
 * Checks the protector from outside, by what the kernel reports about its pages and by what
 * happens when they are read. Page rights and flags come from /proc/self/smaps, and reads that may
 * fault run in a forked child so that only the child dies. A second fork gives up the right to
 * lock memory in order to reach the locking failure. The other tests compare the encoded forms
 * with OpenSSL and follow the pages as forms and secrets are made, replaced and destroyed.
 */
#include "lib/crypto/protector.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace orvexa::crypto {
namespace {

using ::testing::HasSubstr;

// Reads one byte at `p` in a forked child. Returns the signal that ended the
// child, or 0 when it read the byte and exited normally.
int SignalOfReadInChild(const void* p) {
  // The child inherits the mappings with their rights, so its read behaves as one in the parent
  // would.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Take the kernel's default action instead of the sanitizer's report.
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGSEGV, &sa, nullptr);
    ::sigaction(SIGBUS, &sa, nullptr);
    // Volatile forces the load, which could otherwise be dropped because the value is unused.
    volatile std::uint8_t v = *static_cast<const volatile std::uint8_t*>(p);
    (void)v;
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  // An exit in any other way gives -1, which matches neither a signal number nor a successful
  // read.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// The /proc/self/smaps entry of the mapping that holds `p`: its permission
// field and its VmFlags line.
struct Mapping {
  std::string perms;
  std::string vmflags;
};

// Returns empty fields when no mapping holds the address, and the tests use that to show that
// pages were released.
Mapping MappingOf(const void* p) {
  auto addr = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  Mapping m;
  while (std::getline(in, line)) {
    std::uintptr_t lo = 0;
    std::uintptr_t hi = 0;
    char perms[8] = {};
    // Only the head line of an entry starts with two hex addresses and the rights. An address has
    // at most 16 hex digits, so the dash stands at index 16 or before.
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && line.find('-') < 17) {
      // A new head line after the match means that the wanted entry is complete.
      if (inside) break;
      // The end address is exclusive: it already belongs to whatever follows.
      inside = addr >= lo && addr < hi;
      if (inside) m.perms = perms;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) m.vmflags = line;
  }
  return m;
}

// Compares whole words, so a two-letter flag is not found inside a longer word such as the line's
// label.
bool HasFlag(const std::string& vmflags, const std::string& flag) {
  std::istringstream words(vmflags);
  std::string w;
  while (words >> w) {
    if (w == flag) return true;
  }
  return false;
}

std::string ReferenceBase64(const std::string& bytes) {
  // One byte more than the text, because EVP_EncodeBlock also writes a closing zero. Five bytes
  // need 4 * 2 + 1 = 9; the returned length is 8, and the resize cuts the zero off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Runs `body` in a forked child that may not lock memory; returns the
// child's exit code (or -1 when it did not exit normally).
template <typename Body>
int RunWithoutMemoryLocking(Body body) {
  // Limits and capabilities belong to a process, so changing them in a child leaves the other
  // tests unaffected.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Root ignores the limit through CAP_IPC_LOCK: drop it first.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    // This version of the interface spreads the capability bits over two 32-bit words, hence two
    // elements, with the word chosen by / 32 and the bit by % 32.
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &hdr, data) == 0) {
      data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
      ::syscall(SYS_capset, &hdr, data);
    }
    struct rlimit none {0, 0};
    // 90 lies outside the codes the body returns, so a failed setup can be told from a failed
    // check.
    if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProtectorTest, FailedLockLeavesNothingBehind) {
  // Test macros in the child would not report to the parent, so each check has its own exit code,
  // and 0 means that all of them held.
  int code = RunWithoutMemoryLocking([] {
    std::string secret = "cannot be locked";
    Protector p;
    auto r = p.Set(secret);
    if (r) return 1;
    if (r.error().Text().rfind("setting password failed when locking memory (", 0) != 0) return 2;
    if (!p.IsEmpty()) return 3;
    // The caller's bytes must be zero even though Set failed, because the copy had already begun.
    if (secret != std::string(secret.size(), '\0')) return 4;
    if (p.AllowAccess()) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(ProtectorTest, EmptySecretIsRefused) {
  Protector p;
  std::string empty;
  auto r = p.Set(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "alloc without data");
  EXPECT_TRUE(p.IsEmpty());
}

TEST(ProtectorTest, SetWipesCallerBytesAndKeepsSecret) {
  std::string secret = "0123456789abcdef-secret";
  // Set overwrites its argument, so the expected value has to be copied beforehand. The string
  // keeps its length and only its content turns to zeros.
  const std::string copy = secret;
  Protector p;
  ASSERT_TRUE(p.Set(secret));
  EXPECT_FALSE(p.IsEmpty());
  ASSERT_EQ(secret.size(), copy.size());
  EXPECT_EQ(secret, std::string(copy.size(), '\0'));

  ASSERT_TRUE(p.AllowAccess());
  EXPECT_EQ(p.Bytes(), copy);
  ASSERT_TRUE(p.DenyAccess());
}

TEST(ProtectorTest, IdleSecretPageIsInaccessible) {
  std::string secret = "page protected secret";
  Protector p;
  ASSERT_TRUE(p.Set(secret));
  // Only the address is taken; reading through the view at this point would fault.
  const void* raw = p.Bytes().data();

  // Idle: no access, locked, out of core dumps.
  Mapping idle = MappingOf(raw);
  EXPECT_EQ(idle.perms.substr(0, 3), "---");
  EXPECT_TRUE(HasFlag(idle.vmflags, "lo")) << idle.vmflags;
  EXPECT_TRUE(HasFlag(idle.vmflags, "dd")) << idle.vmflags;
  EXPECT_EQ(SignalOfReadInChild(raw), SIGSEGV);

  // Between AllowAccess and DenyAccess it can be read.
  ASSERT_TRUE(p.AllowAccess());
  EXPECT_EQ(MappingOf(raw).perms.substr(0, 3), "rw-");
  EXPECT_EQ(SignalOfReadInChild(raw), 0);
  ASSERT_TRUE(p.DenyAccess());
  EXPECT_EQ(SignalOfReadInChild(raw), SIGSEGV);
}

TEST(ProtectorTest, AccessOnEmptyProtectorFails) {
  Protector p;
  auto allow = p.AllowAccess();
  ASSERT_FALSE(allow);
  EXPECT_EQ(allow.error().Text(), "credential is empty");
  auto deny = p.DenyAccess();
  ASSERT_FALSE(deny);
  EXPECT_EQ(deny.error().Text(), "credential is empty");
  auto text = p.NewBase64String();
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().Text(), HasSubstr("credential is empty"));
  // The UTF-16 form starts from the same encoding step, so it is refused as well.
  EXPECT_FALSE(p.NewBase64UTF16());
}

TEST(ProtectorTest, Base64FormsMatchStandardEncoding) {
  // The small lengths give every remainder modulo 3, and so two, one or no padding characters.
  // 5000 bytes make 6668 characters, which no longer fit into one 4096-byte page.
  for (std::size_t n : {1, 2, 3, 4, 5, 15, 16, 17, 32, 100, 5000}) {
    SCOPED_TRACE(n);
    std::string secret(n, '\0');
    // The factor 37 is odd, so the bytes run through all 256 values before they repeat; adding n
    // makes each length start differently.
    for (std::size_t i = 0; i < n; ++i) secret[i] = static_cast<char>((i * 37 + n) & 0xFF);
    const std::string want = ReferenceBase64(secret);

    Protector p;
    ASSERT_TRUE(p.Set(secret));
    auto text = p.NewBase64String();
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string(*text), want);
    EXPECT_EQ(text->size(), 4 * ((n + 2) / 3));

    auto units = p.NewBase64UTF16();
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), want.size() + 1);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*units)[i], char16_t(want[i]));
    EXPECT_EQ(units->back(), u'\0');

    // The raw secret is idle again after the forms were made.
    EXPECT_EQ(MappingOf(p.Bytes().data()).perms.substr(0, 3), "---");
  }
}

TEST(ProtectorTest, SixteenAndOneByteLengths) {
  std::string sixteen(16, 'k');
  Protector p16;
  ASSERT_TRUE(p16.Set(sixteen));
  // 16 bytes are five full groups and one rest byte, so six groups of four characters: 24, and 25
  // units with the closing zero.
  EXPECT_EQ(p16.NewBase64String()->size(), 24u);
  auto units = p16.NewBase64UTF16();
  ASSERT_TRUE(units);
  EXPECT_EQ(units->size(), 25u);
  EXPECT_EQ((*units)[24], u'\0');

  std::string one = "x";
  Protector p1;
  ASSERT_TRUE(p1.Set(one));
  EXPECT_EQ(*p1.NewBase64String(), "eA==");
}

TEST(ProtectorTest, DerivedFormsAreKeptLockedAndRemade) {
  std::string secret = "derived forms";
  Protector p;
  ASSERT_TRUE(p.Set(secret));
  auto first = p.NewBase64String();
  auto second = p.NewBase64String();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data(), second->data());  // no second allocation
  EXPECT_TRUE(HasFlag(MappingOf(first->data()).vmflags, "lo"));
  EXPECT_TRUE(HasFlag(MappingOf(first->data()).vmflags, "dd"));
  auto u1 = p.NewBase64UTF16();
  auto u2 = p.NewBase64UTF16();
  ASSERT_TRUE(u1 && u2);
  EXPECT_EQ(u1->data(), u2->data());

  // The pointers in first and u1 dangle after this call. Below, the one in first serves only as an
  // address to look up.
  ASSERT_TRUE(p.Destroy());
  // Both forms are released; the raw secret stays usable.
  EXPECT_EQ(MappingOf(first->data()).perms, "");
  ASSERT_TRUE(p.AllowAccess());
  EXPECT_EQ(p.Bytes(), "derived forms");
  ASSERT_TRUE(p.DenyAccess());

  auto again = p.NewBase64String();
  ASSERT_TRUE(again);
  // The 13 bytes give five groups, 20 characters, with two of them padding. The text is made anew
  // from the raw secret, which Destroy left in place.
  EXPECT_EQ(*again, "ZGVyaXZlZCBmb3Jtcw==");
  ASSERT_TRUE(p.DestroyBase64String());
  ASSERT_TRUE(p.DestroyBase64String());  // nothing left to do
  ASSERT_TRUE(p.DestroyBase64UTF16());
}

// With neither form made, Destroy has nothing to release and still reports success.
TEST(ProtectorTest, DestroyWithoutDerivedFormsKeepsSecret) {
  std::string secret = "abc";
  Protector p;
  ASSERT_TRUE(p.Set(secret));
  ASSERT_TRUE(p.Destroy());
  ASSERT_TRUE(p.AllowAccess());
  EXPECT_EQ(p.Bytes(), "abc");
  ASSERT_TRUE(p.DenyAccess());
}

TEST(ProtectorTest, SetAgainReleasesTheEarlierSecret) {
  std::string first = "first secret";
  std::string second = "second";
  Protector p;
  ASSERT_TRUE(p.Set(first));
  // Taken before the second Set, because afterwards Bytes() describes the new pages.
  const void* old = p.Bytes().data();
  ASSERT_TRUE(p.Set(second));
  EXPECT_EQ(second, std::string(6, '\0'));
  ASSERT_TRUE(p.AllowAccess());
  EXPECT_EQ(p.Bytes(), "second");
  ASSERT_TRUE(p.DenyAccess());
  // The old pages are released before the new ones are requested, so the kernel may hand out the
  // same address again. The lookup tells something only when the addresses differ.
  if (p.Bytes().data() != old) {
    // The old pages are gone, not left readable.
    EXPECT_EQ(MappingOf(old).perms, "");
  }
}

TEST(ProtectorTest, DestroyProtectorEmptiesIt) {
  std::string secret = "gone";
  auto p = NewProtector();
  ASSERT_TRUE(p->Set(secret));
  // Makes a derived form on purpose: DestroyProtector releases only the raw secret, so this form
  // is left for the destructor.
  ASSERT_TRUE(p->NewBase64String());
  const void* raw = p->Bytes().data();
  p->DestroyProtector();
  EXPECT_TRUE(p->IsEmpty());
  EXPECT_EQ(MappingOf(raw).perms, "");
  p.reset();  // destroying the remaining derived form on the way out
}

}  // namespace
}  // namespace orvexa::crypto
