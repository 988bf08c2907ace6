/*
 * Exercises descriptor ownership and whole transfers on real pipes and a temporary folder. The
 * large transfers run writer and reader in separate threads, because content bigger than the
 * pipe's buffer would block a single thread forever. One test sends signals to both threads to
 * force interrupted and short calls. The others check failure texts, error identities and the
 * sorted folder listing.
 */
#include "lib/base/fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvexa {
namespace {

// A fresh pipe with an owner for each end, so a test that stops early still closes both.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

// Content larger than a pipe holds, so that writes block and come back short
// when a signal arrives after part of them went through.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // Index 25 gives 'z' and index 26 'a' again, so a chunk lost midway changes the length and
  // usually shifts the letters after it.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(Fd, WhatIsWrittenIsReadBackWholeAndTheOwnersClose) {
  Pipe p;
  const std::string content = Pattern(1 << 20);
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(p.write_end.Get(), content).has_value());
    // ReadAll returns only at end of file, which needs the write end closed; without this the main
    // thread would never reach the join.
    EXPECT_TRUE(p.write_end.Close().has_value());
  });
  Result<std::string> got = ReadAll(p.read_end.Get());
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, content);
  EXPECT_FALSE(p.write_end.Valid());
  EXPECT_TRUE(p.write_end.Close().has_value()) << "closing an empty owner succeeds";

  // The move empties p.read_end, so the number is kept to ask the system whether it is still open.
  int raw = p.read_end.Get();
  { UniqueFd moved(std::move(p.read_end)); }
  EXPECT_FALSE(p.read_end.Valid());
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the moved-to owner closed it";
}

// Does nothing, but must be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal interrupts no call.
void Interrupt(int) {}

// Signals without SA_RESTART interrupt blocked reads and writes: the calls
// fail with EINTR or, once part of a write went through, come back short.
TEST(Fd, InterruptedAndPartialTransfersAreCarriedOn) {
  struct sigaction sa {};
  sa.sa_handler = Interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  Pipe p;
  const std::string content = Pattern(4 << 20);
  std::atomic<bool> done{false};
  // Starts as a failure, so the checks cannot pass unless the reader thread has stored a result.
  Result<std::string> got = Fail("not read");
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(p.write_end.Get(), content).has_value());
    (void)p.write_end.Close();  // the reader sees the end either way
  });
  std::thread reader([&] {
    got = ReadAll(p.read_end.Get());
    done = true;
  });
  pthread_t w = writer.native_handle();
  pthread_t r = reader.native_handle();
  bool writer_running = true;
  // Neither thread is joined before this loop ends, which keeps both handles valid for
  // pthread_kill.
  while (!done) {
    if (writer_running) writer_running = ::pthread_kill(w, SIGUSR1) == 0;
    (void)::pthread_kill(r, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Both threads must be gone before the old action returns, or a late signal could end the
  // process.
  writer.join();
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size(), content.size());
  EXPECT_TRUE(*got == content);
}

TEST(Fd, AClosedDescriptorFailsWithTheSystemsText) {
  Pipe p;
  // The test relies on nothing reusing this number after the close.
  const int raw = p.write_end.Get();
  ASSERT_TRUE(p.write_end.Close().has_value());

  Result<void> w = WriteAll(raw, "x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "bad file descriptor");
  Result<std::string> r = ReadAll(raw);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bad file descriptor");

  // Adopts the closed number so that Close itself fails; the owner is empty afterwards and its
  // destructor closes nothing.
  UniqueFd stale(raw);
  Result<void> c = stale.Close();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "bad file descriptor");
  EXPECT_FALSE(stale.Valid());

  EXPECT_EQ(PathError("write", "/x/y", w.error()).Text(),
            PathError("write", "/x/y", EBADF).Text());
  EXPECT_EQ(PathError("write", "/x/y", w.error()).Text(), "write /x/y: bad file descriptor");
}

TEST(Fd, PathErrorKeepsTheIdentityOfTheCause) {
  UniqueFd fd(::open("/nonexistent-orvexa/file", O_RDONLY | O_CLOEXEC));
  ASSERT_FALSE(fd.Valid());
  // Reads the errno left by open, so put no call that may change it in between.
  Error e = PathError("open", "/nonexistent-orvexa/file", ErrnoError(errno));
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_EQ(e.Text(), "open /nonexistent-orvexa/file: no such file or directory");
}

TEST(Fd, SortedFolderNamesListsAFolderWithoutItsDotEntries) {
  // mkdtemp writes the final name over the X's, hence a writable array and not a string literal.
  char tmpl[] = "/tmp/orvexa-fd-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (const char* name : {"b", "a_1", ".hidden", "a"}) {
    UniqueFd f(::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(f.Valid());
  }
  Result<std::vector<std::string>> names = SortedFolderNames(dir);
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  // Byte order: '.' sorts before the letters, and "a" before the longer "a_1".
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "a_1", "b"}));
  for (const std::string& name : *names) ::unlink((dir + "/" + name).c_str());
  ::rmdir(dir.c_str());

  Result<std::vector<std::string>> gone = SortedFolderNames(dir);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "open " + dir + ": no such file or directory");
  EXPECT_TRUE(Is(gone.error(), ErrNotExist));
}

}  // namespace
}  // namespace orvexa
