/*
 * Gathers facts about the machine and queues them on the shared websocket conversation.
 * runStatusReporter is a thread body for one connection: it reports the system info once, then
 * takes a fresh system status every period and queues it only when it differs enough from the
 * remembered one. rebootNeededDo calls both report functions directly instead and sends after
 * each. The remembered status has no lock, so two reporters must not run at once.
 */
#include "lib/logger/logger.h"
#include "lib/service/service.h"
#include "lib/service/service_internal.h"
#include "lib/utils/version.h"

namespace orvexa::service {

namespace {
// Only the reporter of the current connection, or the reboot-needed report
// before any reporter runs, touches it.
protocol::SystemStatus g_last_system_status;
}  // namespace

// Goes back to a default-built status, so the next comparison no longer depends on what was
// remembered before.
void ResetLastSystemStatus() { g_last_system_status = protocol::SystemStatus{}; }

// Each failed read returns before the message is queued, so a partly filled info never goes out.
Result<void> reportSystemInfo() {
  system::Manager& m = Inventory();
  protocol::SystemInfo info;
  info.Platform = system::kPlatform;
  auto host = m.Hostname();
  if (!host) {
    log.Error("Failed to get Hostname {}", host.error());
    return Fail(host.error());
  }
  info.Hostname = *host;
  info.AgentVersion = kAgentVersion;
  info.AgentAPIVersion = kAgentAPIVersion;
  auto cpu = m.CpuInfo();
  if (!cpu) {
    log.Error("Failed to get CpuInfo {}", cpu.error());
    return Fail(cpu.error());
  }
  info.CPUBrand = cpu->Name;
  info.CPUPhysicalCores = static_cast<std::int32_t>(cpu->PhysicalCores);
  info.CPULogicalCores = static_cast<std::int32_t>(cpu->LogicalCores);
  auto memory = m.Memory();
  if (!memory) {
    log.Error("Failed to get Memory info {}", memory.error());
    return Fail(memory.error());
  }
  info.Memory = static_cast<std::int64_t>(*memory);
  auto hw = m.HwIdInfo();
  if (!hw) {
    log.Error("Failed to get HwIdInfo {}", hw.error());
    return Fail(hw.error());
  }
  info.UUID = hw->Uuid;
  info.SerialNumber = hw->SN;
  auto os = m.OsInfo();
  if (!os) {
    log.Error("Failed to get OsInfo {}", os.error());
    return Fail(os.error());
  }
  info.OS = os->Name;
  info.OSVersion = os->Version;
  info.Arch = "amd64";
  if (auto r = websocket::Conversation().BufferResponse(protocol::kChannelSystemInfo, info); !r) {
    log.Error("Failed to BufferResponse {}", r.error());
    return r;
  }
  return Ok();
}

// Storage usage has to move by about one percent to count, while the other fields count on any
// difference. The + 1 keeps the divisor from being zero when the last usage was 0. With a last
// usage of 999, a current 1005 gives 1.005 and no report, and 1011 gives 1.011 and a report.
bool needUpdateDeviceStatus(const protocol::SystemStatus& last, const protocol::SystemStatus& curr) {
  if (last.Uptime != curr.Uptime || last.StorageTotal != curr.StorageTotal) return true;
  double rate = static_cast<double>(curr.StorageUsage) / static_cast<double>(last.StorageUsage + 1);
  if (rate > 1.01 || rate < 0.99) {
    log.Info("storageUsage chagned from {} to {}, rate: {}", last.StorageUsage, curr.StorageUsage, rate);
    return true;
  }
  return last.DiskEncrypted != curr.DiskEncrypted || last.PrimaryIP != curr.PrimaryIP;
}

Result<void> reportSystemStatus() {
  system::Manager& m = Inventory();
  protocol::SystemStatus curr;
  auto uptime = m.Uptime();
  if (!uptime) {
    log.Error("Failed to get Uptime {}", uptime.error());
    return Fail(uptime.error());
  }
  curr.Uptime = static_cast<std::int64_t>(*uptime);
  auto storage = m.StorageInfo();
  if (!storage) {
    log.Error("Failed to get StorageInfo {}", storage.error());
    return Fail(storage.error());
  }
  curr.StorageTotal = storage->Total;
  curr.StorageUsage = storage->Usage;
  auto encrypted = m.IsDiskEncrypted();
  if (!encrypted) {
    log.Error("Failed to get IsDiskEncrypted {}", encrypted.error());
    return Fail(encrypted.error());
  }
  curr.DiskEncrypted = *encrypted;
  auto ip = m.PrimaryIP();
  if (!ip) {
    log.Error("Failed to get PrimaryIp {}", ip.error());
    return Fail(ip.error());
  }
  curr.PrimaryIP = *ip;
  if (!needUpdateDeviceStatus(g_last_system_status, curr)) return Ok();
  // Replaced only when a difference counted, so slow growth adds up: from 1000000, 1006000 is
  // skipped and leaves the base alone, then 1012000 is about 1.012 times the base and is reported.
  g_last_system_status = curr;
  if (auto r = websocket::Conversation().BufferResponse(protocol::kChannelSystemStatus, curr); !r) {
    log.Error("Failed to BufferResponse {}", r.error());
    return r;
  }
  return Ok();
}

void runStatusReporter(std::int64_t period_seconds, const Context& ctx, WaitGroup& wg) {
  log.Info("Report system status start");
  (void)reportSystemInfo();
  while (true) {
    (void)reportSystemStatus();
    // The wait ends early with true once the connection's context is cancelled, which the
    // conversation thread does when it ends. A failed report is simply tried again after the next
    // period.
    if (ctx.WaitFor(GetSettings().timing.report_unit * period_seconds)) break;
  }
  wg.Done();
  log.Info("Report system status stop");
}

}  // namespace orvexa::service
