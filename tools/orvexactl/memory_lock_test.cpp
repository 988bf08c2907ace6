#include "tools/orvexactl/memory_lock.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/utils/testing/temp_dir.h"

namespace orvexa::ctl {
namespace {

using ::testing::HasSubstr;

// The lines of a /proc/<pid>/status around the effective set.
std::string Status(const std::string& cap_eff_line) {
  return "Name:\tvantorix-servic\nUmask:\t0077\nState:\tS (sleeping)\nTgid:\t812\nPid:\t812\n"
         "Uid:\t0\t0\t0\t0\nCapInh:\t0000000000000000\nCapPrm:\t000001ffffffffff\n" +
         cap_eff_line + "CapBnd:\t000001ffffffffff\nNoNewPrivs:\t1\n";
}

TEST(ParseEffectiveCapabilities, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"root, every capability", Status("CapEff:\t000001ffffffffff\n"), 0x1ffffffffffu},
      {"the unit's bounding set", Status("CapEff:\t000000002000401f\n"), 0x2000401fu},
      {"none", Status("CapEff:\t0000000000000000\n"), 0u},
      {"last line without its end", "Pid:\t1\nCapEff:\t0000000000004000", 0x4000u},
      {"no such line", "Pid:\t1\nCapPrm:\t0000000000004000\n", std::nullopt},
      {"not hexadecimal", Status("CapEff:\t00000000zz004000\n"), std::nullopt},
      {"empty value", Status("CapEff:\t\n"), std::nullopt},
      {"two values", Status("CapEff:\t1 2\n"), std::nullopt},
      {"too long", Status("CapEff:\t1000000000000000000\n"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseEffectiveCapabilities(c.text), c.want) << c.name;
  }
}

std::string Limits(const std::string& locked_line) {
  return "Limit                     Soft Limit           Hard Limit           Units     \n"
         "Max cpu time              unlimited            unlimited            seconds   \n"
         "Max open files            8192                 8192                 files     \n" +
         locked_line + "Max address space         unlimited            unlimited            bytes     \n";
}

TEST(ParseLockedMemoryLimit, TheSoftLimit) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<LockLimit> want;
  } cases[] = {
      {"LimitMEMLOCK=infinity",
       Limits("Max locked memory         unlimited            unlimited            bytes     \n"),
       LockLimit{true, 0}},
      {"the kernel's default",
       Limits("Max locked memory         8388608              8388608              bytes     \n"),
       LockLimit{false, 8388608}},
      {"the soft limit counts",
       Limits("Max locked memory         65536                unlimited            bytes     \n"),
       LockLimit{false, 65536}},
      {"no locked memory at all",
       Limits("Max locked memory         0                    0                    bytes\n"), LockLimit{false, 0}},
      {"no such line", Limits(""), std::nullopt},
      {"garbage", Limits("Max locked memory         lots                 lots                 bytes     \n"),
       std::nullopt},
      {"negative", Limits("Max locked memory         -1                   -1                   bytes     \n"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLockedMemoryLimit(c.text), c.want) << c.name;
  }
}

TEST(LimitText, Units) {
  EXPECT_EQ(LimitText({true, 0}), "unlimited");
  EXPECT_EQ(LimitText({false, 0}), "0 bytes");
  EXPECT_EQ(LimitText({false, 1000}), "1000 bytes");
  EXPECT_EQ(LimitText({false, 65536}), "64 KiB");
  EXPECT_EQ(LimitText({false, 8u << 20}), "8 MiB");
  EXPECT_EQ(LimitText({false, 3u << 29}), "1.5 GiB");
}

// The agent's process from a fixture of /proc, and its log.
TEST(ProbeMemoryLock, ReadsTheProcessAndTheLogOfItsLastRun) {
  testing::TempDir proc;
  std::filesystem::create_directories(proc / "812");
  std::ofstream(proc / "812/status") << Status("CapEff:\t0000000000000000\n");
  std::ofstream(proc / "812/limits")
      << Limits("Max locked memory         65536                65536                bytes     \n");
  const std::string failure =
      "time=2026-12-16T10:00:01+00:00 level=error msg=\"Fail to keep the random key (setting password failed "
      "when locking memory (cannot allocate memory))\" func=f file=a.cpp:1";
  const std::string log =
      failure + "\n" + "time=t level=info msg=\"====== Start service: 1.0.0-00133 ======\" func=run\n" +
      failure + "\n" + "time=t level=info msg=\"not locking memory here\" func=f file=a.cpp:2\n" + failure + "\n";

  MemoryLockProbe probe = ProbeMemoryLock(812, proc.Path(), log);
  EXPECT_EQ(probe.pid, 812);
  EXPECT_EQ(probe.read_error, "");
  EXPECT_EQ(probe.cap_ipc_lock, false);
  EXPECT_EQ(probe.limit, (LockLimit{false, 65536}));
  EXPECT_EQ(probe.log_failures, 2) << "the failures since the last start, at warning or worse";
  EXPECT_EQ(probe.last_log_failure, failure);

  std::ofstream(proc / "812/status", std::ios::trunc) << Status("CapEff:\t0000000000004000\n");
  probe = ProbeMemoryLock(812, proc.Path(), "");
  EXPECT_EQ(probe.cap_ipc_lock, true);
  EXPECT_EQ(probe.log_failures, 0);

  // A process that is gone, or a pid that is not known.
  probe = ProbeMemoryLock(813, proc.Path(), "");
  EXPECT_THAT(probe.read_error, HasSubstr("/813/status"));
  EXPECT_FALSE(probe.cap_ipc_lock.has_value());
  probe = ProbeMemoryLock(0, proc.Path(), failure + "\n");
  EXPECT_EQ(probe.read_error, "");
  EXPECT_EQ(probe.log_failures, 1);

  std::ofstream(proc / "812/limits", std::ios::trunc) << "Limit Soft Hard Units\n";
  probe = ProbeMemoryLock(812, proc.Path(), "");
  EXPECT_THAT(probe.read_error, HasSubstr("no locked-memory limit"));
  EXPECT_FALSE(probe.limit.has_value());
}

}  // namespace
}  // namespace orvexa::ctl
