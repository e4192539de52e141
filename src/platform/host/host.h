// Host and process statistics read from /proc and the C library, and the observers that report
// them as the host metrics ("process.cpu.time", "system.cpu.time", "system.memory.usage",
// "system.memory.utilization", "system.network.io") and the runtime metrics (uptime, threads,
// heap) of a metric push controller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error/error.h"
#include "base/time/clock.h"
#include "platform/metric/sdk.h"

namespace platform::host {

// Seconds the machine's CPUs spent in each state since boot, summed over all CPUs.
struct CPUTimes {
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};
// Bytes of memory.
struct VirtualMemory {
  uint64_t total = 0;
  uint64_t available = 0;
};
// Bytes through every network interface since boot.
struct NetIO {
  uint64_t bytesSent = 0;
  uint64_t bytesRecv = 0;
};
// Seconds of CPU this process used.
struct ProcessTimes {
  double user = 0, system = 0;
};
// The heap of this process as the C library's allocator sees it.
struct MemStats {
  uint64_t heapAlloc = 0;  // bytes in use
  uint64_t heapSys = 0;    // bytes obtained from the system
};

// Readers over a /proc tree (the real one by default; tests point at a copy).
base::Result<CPUTimes> ReadCPUTimes(const std::string& procRoot = "/proc");
base::Result<VirtualMemory> ReadVirtualMemory(const std::string& procRoot = "/proc");
base::Result<NetIO> ReadNetIO(const std::string& procRoot = "/proc");
// Threads of the process of "self" under procRoot.
base::Result<int64_t> ReadThreadCount(const std::string& procRoot = "/proc");
ProcessTimes ReadProcessTimes();
MemStats ReadMemStats();

struct HostOptions {
  std::string procRoot = "/proc";
  std::function<ProcessTimes()> processTimes = ReadProcessTimes;
};
// Registers the host metrics on the controller's meter "host". A statistic that cannot be read
// at a collection is left out of it and reported to the telemetry error handler.
base::Error StartHostMetrics(metric::PushController& controller, HostOptions options = {});

struct RuntimeOptions {
  std::string procRoot = "/proc";
  // The heap statistics are read at most once per this interval, however often metrics are
  // collected.
  std::chrono::milliseconds minimumReadMemStatsInterval = std::chrono::seconds(1);
  std::function<MemStats()> memStats = ReadMemStats;
  const base::Clock* clock = &base::RealClock();
};
// Registers "runtime.uptime" (ms since the call), "process.runtime.threads",
// "process.runtime.heap_alloc" and "process.runtime.heap_sys" on the meter "runtime".
base::Error StartRuntimeMetrics(metric::PushController& controller, RuntimeOptions options = {});

}  // namespace platform::host
