#include "lib/utils/run_program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace orvexa::utils {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

ProgramRun Shell(const std::string& script) {
  ProgramRun run;
  run.argv = {"sh", "-c", script};
  return run;
}

TEST(RunProgram, KeepsOutputsAndStatusAndFeedsTheInput) {
  ProgramRun run = Shell("read line; echo \"got $line\"; echo oops >&2; exit 6");
  std::string input = "secret-free text\n";
  // The run holds only a view of its input, so the text lives in a variable that outlasts the
  // call.
  run.input = input;
  auto r = RunProgram(run);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exit_status, 6);
  EXPECT_FALSE(r->Succeeded());
  EXPECT_EQ(r->out, "got secret-free text\n");
  EXPECT_EQ(r->Describe(), "exit status 6: oops");
}

TEST(RunProgram, GetsOnlyTheGivenEnvironmentAndNoInheritedDescriptors) {
  // An empty $HOME shows that the caller's environment did not leak in.
  ProgramRun run = Shell("echo \"$ORVEXA_SEEN|$HOME\"; ls /proc/self/fd | wc -l");
  run.env = {"PATH=/usr/bin:/bin", "ORVEXA_SEEN=yes"};
  auto r = RunProgram(run);
  ASSERT_TRUE(r) << r.error().Text();
  // 0, 1, 2 and the one ls opens to list the folder.
  EXPECT_EQ(r->out, "yes|\n4\n");
}

TEST(RunProgram, ProgramsNeverAskTheAgentThroughTheNameService) {
  ProgramRun run = Shell("echo \"$ORVEXA_NSS_CACHE_ONLY\"; env | grep -c ^ORVEXA_NSS_CACHE_ONLY=");
  auto r = RunProgram(run);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "1\n1\n");
  run.env = {"PATH=/usr/bin:/bin", "ORVEXA_NSS_CACHE_ONLY=yes"};
  r = RunProgram(run);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "yes\n1\n");
}

TEST(RunProgram, ProgramThatIgnoresItsInputDoesNotHurtTheCaller) {
  ProgramRun run = Shell("exit 0");
  // 1 MiB is more than a socket buffer holds by default, so input is still unsent when the shell
  // exits and the broken connection must be tolerated.
  std::string big(1 << 20, 'x');
  run.input = big;
  auto r = RunProgram(run);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Succeeded());
}

TEST(RunProgram, ProgramThatOutstaysItsTimeIsKilled) {
  ProgramRun run = Shell("sleep 30");
  run.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunProgram(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "'sh' did not end within 200ms and was stopped");
  // Far below the 30 s sleep, so merely waiting for the program to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunProgram, ProgramStillRunningAtTheStopIsKilled) {
  ProgramRun run = Shell("sleep 30");
  Context stop = Context::Background().WithCancel();
  run.stop = &stop;
  std::thread stopper([&] { stop.Cancel(); });
  auto r = RunProgram(run);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrProgramStopped)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "'sh' was stopped before it ended");
}

TEST(RunProgram, UnknownProgramAndSignalEndings) {
  ProgramRun missing;
  missing.argv = {"orvexa-no-such-tool"};
  auto r = RunProgram(missing);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("unable to start 'orvexa-no-such-tool': not found"));

  // $$ is the shell's own process id, so the program itself dies by the signal and exit_status
  // keeps its -1.
  auto killed = RunProgram(Shell("kill -9 $$"));
  ASSERT_TRUE(killed) << killed.error().Text();
  EXPECT_EQ(killed->exit_status, -1);
  EXPECT_EQ(killed->Describe(), "killed by signal 9");
}

TEST(RunProgram, OutputBeyondTheLimitIsDropped) {
  auto r = RunProgram(Shell("head -c 200000 /dev/zero"));
  ASSERT_TRUE(r) << r.error().Text();
  // Of 200,000 bytes, 65,536 are kept; the other 134,464 are still read, so head can finish.
  EXPECT_EQ(r->out.size(), kProgramOutputLimit);
}

}  // namespace
}  // namespace orvexa::utils
