/*
 * Reads CPU, memory, network and thread figures from text files under a proc root, and process
 * times and heap figures from system and C library calls, then publishes them as metrics. The Read
 * functions parse one source each and return an error when the expected line is absent or, for CPU
 * times, malformed. StartHostMetrics and StartRuntimeMetrics register observer callbacks that do
 * the reading when they are invoked. A failed read inside a callback is reported and yields no
 * observation, whereas a failed registration is returned at once and ends the setup. The two heap
 * metrics share one cached reading.
 */
#include "platform/host/host.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/trace/sdk.h"

namespace platform::host {
namespace {

using metric::Attribute;
using metric::Descriptor;
using metric::InstrumentKind;
using metric::Number;
using metric::NumberKind;
using metric::Observation;

// Only a failure to open is an error here. An empty file gives an empty string, which the callers
// then report as a missing line.
base::Result<std::string> readAll(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::Errorf("read {}: cannot open", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on runs of blanks and tabs, so "cpu  10 20" gives "cpu", "10", "20", and leading or
// trailing blanks add no empty field. The results are views into the caller's text, which has to
// outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Accepts a string only if all of it is one decimal number that fits: "", "-1", "12kB" and an
// overflowing value all return false. For "12kB" v has already been set to 12, so v must not be
// used after a false result.
bool toU64(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    // A last line without a newline is still passed on, and a newline at the very end does not
    // produce an extra empty line: "a\nb" and "a\nb\n" both give "a" and "b".
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
}

double ticksPerSecond() {
  // Asked of the system once, on first use; 100 is the fallback when sysconf gives no positive
  // answer.
  static const double hz = [] {
    const long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<double>(v) : 100.0;
  }();
  return hz;
}

// Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// Runs `read`; on failure reports it and observes nothing.
template <typename T>
bool readOrReport(const base::Result<T>& r, std::string_view metric, T& out) {
  if (!r) {
    // The metric's name is put in front of the error, so the report shows which observer could not
    // read its source.
    trace::HandleError(base::Wrapf(r.error(), "{}", metric));
    return false;
  }
  out = *r;
  return true;
}

}  // namespace

base::Result<CPUTimes> ReadCPUTimes(const std::string& procRoot) {
  auto text = readAll(procRoot + "/stat");
  if (!text) return base::Fail(text.error());
  std::string_view first(*text);
  first = first.substr(0, first.find('\n'));
  const auto f = fields(first);
  // Nine fields are the label and the eight counters used below; further ones are ignored. The
  // exact match on "cpu" refuses a per-processor line such as "cpu0".
  if (f.size() < 9 || f[0] != "cpu") {
    return base::Fail(base::Errorf("read {}/stat: no total cpu line", procRoot));
  }
  double v[8];
  for (int i = 0; i < 8; ++i) {
    uint64_t ticks = 0;
    if (!toU64(f[i + 1], ticks)) {
      return base::Fail(base::Errorf("read {}/stat: bad cpu field {:?}", procRoot, f[i + 1]));
    }
    // Counters are in clock ticks: at 100 ticks per second, a field of 250 becomes 2.5 seconds.
    v[i] = static_cast<double>(ticks) / ticksPerSecond();
  }
  return CPUTimes{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

base::Result<VirtualMemory> ReadVirtualMemory(const std::string& procRoot) {
  auto text = readAll(procRoot + "/meminfo");
  if (!text) return base::Fail(text.error());
  VirtualMemory m;
  // Tracked apart from the values, so that a figure of 0 in the file is not mistaken for a missing
  // line.
  bool total = false, available = false;
  forEachLine(*text, [&](std::string_view line) {
    const auto f = fields(line);
    if (f.size() < 2) return;
    uint64_t kb = 0;
    if (!toU64(f[1], kb)) return;
    if (f[0] == "MemTotal:") {
      // The file counts in units of 1024 bytes: "MemTotal: 16 kB" splits into "MemTotal:", "16",
      // "kB" and is stored as 16384.
      m.total = kb * 1024;
      total = true;
    } else if (f[0] == "MemAvailable:") {
      m.available = kb * 1024;
      available = true;
    }
  });
  if (!total || !available) {
    return base::Fail(base::Errorf("read {}/meminfo: no MemTotal or MemAvailable", procRoot));
  }
  return m;
}

base::Result<NetIO> ReadNetIO(const std::string& procRoot) {
  auto text = readAll(procRoot + "/net/dev");
  if (!text) return base::Fail(text.error());
  NetIO n;
  bool any = false;
  forEachLine(*text, [&](std::string_view line) {
    // "  eth0: rx_bytes rx_packets ... (8 receive fields) tx_bytes ..."
    const size_t colon = line.find(':');
    // The heading lines have no colon and drop out here. Cutting at the colon, not at a blank,
    // also handles a name with its first number directly behind it, as in "eth0:123".
    if (colon == std::string_view::npos) return;
    const auto f = fields(line.substr(colon + 1));
    uint64_t rx = 0, tx = 0;
    // Counted after the colon, field 0 is the bytes received and field 8, the first after the
    // eight receive fields, the bytes sent. A line that does not parse is skipped, and the rest
    // are summed, loopback included.
    if (f.size() < 9 || !toU64(f[0], rx) || !toU64(f[8], tx)) return;
    n.bytesRecv += rx;
    n.bytesSent += tx;
    any = true;
  });
  if (!any) return base::Fail(base::Errorf("read {}/net/dev: no interface", procRoot));
  return n;
}

base::Result<int64_t> ReadThreadCount(const std::string& procRoot) {
  auto text = readAll(procRoot + "/self/status");
  if (!text) return base::Fail(text.error());
  // -1 marks "no line found", since a parsed count cannot be negative for any realistic value;
  // "Threads: 7" replaces it with 7.
  int64_t threads = -1;
  forEachLine(*text, [&](std::string_view line) {
    const auto f = fields(line);
    uint64_t v = 0;
    if (f.size() >= 2 && f[0] == "Threads:" && toU64(f[1], v)) threads = static_cast<int64_t>(v);
  });
  if (threads < 0) return base::Fail(base::Errorf("read {}/self/status: no Threads", procRoot));
  return threads;
}

ProcessTimes ReadProcessTimes() {
  // Zeroed first, so both times are 0 should getrusage fail. RUSAGE_SELF covers all threads of the
  // process.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return ProcessTimes{seconds(u.ru_utime), seconds(u.ru_stime)};
}

MemStats ReadMemStats() {
  const struct mallinfo2 mi = mallinfo2();
  // glibc serves large blocks by mmap, outside its arenas, so hblkhd is added to both sums. With
  // an arena of 1000 bytes, 600 of them in use, and 5000 mapped bytes, the results are 5600 and
  // 6000.
  return MemStats{mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd};
}

base::Error StartHostMetrics(metric::PushController& controller, HostOptions o) {
  auto meter = controller.Meter("host");
  // The callbacks outlive this call, so they capture the root path, the helpers and the
  // process-time function by value.
  const std::string root = o.procRoot;
  auto state = [](std::string_view s) { return std::vector<Attribute>{{"state", std::string(s)}}; };
  auto f64 = [](double v) { return Number::FromFloat64(v); };

  if (base::Error err = meter->NewObserver(
          {.name = "process.cpu.time",
           .description = "Accumulated CPU time spent by this process labeled by state "
                          "(User, System, ...)",
           .unit = "s",
           .kind = InstrumentKind::CounterObserver,
           .numberKind = NumberKind::Float64},
          [=, fn = o.processTimes](Observation& obs) {
            // Called once per observation, so the user and system values come from the same
            // reading.
            const ProcessTimes t = fn();
            obs.Observe(f64(t.user), state("user"));
            obs.Observe(f64(t.system), state("system"));
          })) {
    return err;
  }
  if (base::Error err = meter->NewObserver(
          {.name = "system.cpu.time",
           .description = "Accumulated CPU time spent by this host labeled by state "
                          "(User, System, Other, Idle)",
           .unit = "s",
           .kind = InstrumentKind::CounterObserver,
           .numberKind = NumberKind::Float64},
          [=](Observation& obs) {
            CPUTimes t;
            if (!readOrReport(ReadCPUTimes(root), "system.cpu.time", t)) return;
            obs.Observe(f64(t.user), state("user"));
            obs.Observe(f64(t.system), state("system"));
            // Five of the eight counters are folded into "other", so the four states together
            // still add up to the whole line.
            obs.Observe(f64(t.nice + t.iowait + t.irq + t.softirq + t.steal), state("other"));
            obs.Observe(f64(t.idle), state("idle"));
          })) {
    return err;
  }
  if (base::Error err = meter->NewObserver(
          {.name = "system.memory.usage",
           .description = "Memory usage of this process labeled by memory state "
                          "(Used, Available)",
           .unit = "By",
           .kind = InstrumentKind::UpDownCounterObserver,
           .numberKind = NumberKind::Int64},
          [=](Observation& obs) {
            VirtualMemory m;
            if (!readOrReport(ReadVirtualMemory(root), "system.memory.usage", m)) return;
            obs.Observe(Number::FromInt64(static_cast<int64_t>(m.total - m.available)),
                        state("used"));
            obs.Observe(Number::FromInt64(static_cast<int64_t>(m.available)), state("available"));
          })) {
    return err;
  }
  if (base::Error err = meter->NewObserver(
          {.name = "system.memory.utilization",
           .description = "Memory utilization of this process labeled by memory state "
                          "(Used, Available)",
           .unit = "1",
           .kind = InstrumentKind::GaugeObserver,
           .numberKind = NumberKind::Float64},
          [=](Observation& obs) {
            VirtualMemory m;
            if (!readOrReport(ReadVirtualMemory(root), "system.memory.utilization", m)) return;
            // Nothing is observed for a total of 0, as the shares below would divide by it.
            if (m.total == 0) return;
            const double total = static_cast<double>(m.total);
            // With a total of 16 GiB and 4 GiB available, used is 0.75 and available 0.25; the two
            // shares add up to 1.
            obs.Observe(f64(static_cast<double>(m.total - m.available) / total), state("used"));
            obs.Observe(f64(static_cast<double>(m.available) / total), state("available"));
          })) {
    return err;
  }
  return meter->NewObserver(
      {.name = "system.network.io",
       .description = "Bytes transferred labeled by direction (Transmit, Receive)",
       .unit = "By",
       .kind = InstrumentKind::CounterObserver,
       .numberKind = NumberKind::Int64},
      [=](Observation& obs) {
        NetIO n;
        if (!readOrReport(ReadNetIO(root), "system.network.io", n)) return;
        obs.Observe(Number::FromInt64(static_cast<int64_t>(n.bytesSent)),
                    {{"direction", std::string("transmit")}});
        obs.Observe(Number::FromInt64(static_cast<int64_t>(n.bytesRecv)),
                    {{"direction", std::string("receive")}});
      });
}

namespace {

// The heap statistics, read again only once the interval has passed.
class memStatsCache {
 public:
  // The clock is kept by reference: it must not be null and has to outlive the cache.
  explicit memStatsCache(const RuntimeOptions& o)
      : read_(o.memStats), clock_(*o.clock), interval_(o.minimumReadMemStatsInterval) {}
  MemStats Get() {
    // The lock is held across the read, so callers arriving together wait for one reading and
    // share it.
    std::lock_guard lock(mu_);
    const auto now = clock_.SteadyNow();
    // The first call always reads, as last_ means nothing until have_ is set. With an interval of
    // 1000 ms and a reading at 0, a call at 999 ms gets the stored figures and one at 1000 ms
    // reads again.
    if (!have_ || now - last_ >= interval_) {
      stats_ = read_();
      last_ = now;
      have_ = true;
    }
    return stats_;
  }

 private:
  const std::function<MemStats()> read_;
  const base::Clock& clock_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;  // guards the fields below
  bool have_ = false;
  base::Clock::SteadyTime last_;
  MemStats stats_;
};

}  // namespace

base::Error StartRuntimeMetrics(metric::PushController& controller, RuntimeOptions o) {
  auto meter = controller.Meter("runtime");
  const base::Clock* clock = o.clock;
  // Uptime counts from this call, not from the start of the process. The steady clock keeps it
  // from jumping when the system time is changed.
  const auto started = clock->SteadyNow();
  // Shared by the two heap callbacks, which keep it alive through their copies of the pointer.
  auto cache = std::make_shared<memStatsCache>(o);
  const std::string root = o.procRoot;
  if (base::Error err = meter->NewObserver(
          {.name = "runtime.uptime",
           .description = "Milliseconds since application was initialized",
           .unit = "ms",
           .kind = InstrumentKind::CounterObserver,
           .numberKind = NumberKind::Int64},
          [=](Observation& obs) {
            // The clock is captured as a plain pointer, so it must live as long as this callback
            // can run. The cast cuts off fractions: 1.9 ms is observed as 1.
            obs.Observe(Number::FromInt64(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              clock->SteadyNow() - started)
                                              .count()),
                        {});
          })) {
    return err;
  }
  if (base::Error err = meter->NewObserver({.name = "process.runtime.threads",
                                            .description = "Number of threads of the process",
                                            .unit = "",
                                            .kind = InstrumentKind::UpDownCounterObserver,
                                            .numberKind = NumberKind::Int64},
                                           [=](Observation& obs) {
                                             int64_t n = 0;
                                             if (!readOrReport(ReadThreadCount(root),
                                                               "process.runtime.threads", n))
                                               return;
                                             obs.Observe(Number::FromInt64(n), {});
                                           })) {
    return err;
  }
  if (base::Error err = meter->NewObserver(
          {.name = "process.runtime.heap_alloc",
           .description = "Bytes of allocated heap objects",
           .unit = "By",
           .kind = InstrumentKind::UpDownCounterObserver,
           .numberKind = NumberKind::Int64},
          [cache](Observation& obs) {
            obs.Observe(Number::FromInt64(static_cast<int64_t>(cache->Get().heapAlloc)), {});
          })) {
    return err;
  }
  return meter->NewObserver(
      {.name = "process.runtime.heap_sys",
       .description = "Bytes of heap memory obtained from the OS",
       .unit = "By",
       .kind = InstrumentKind::UpDownCounterObserver,
       .numberKind = NumberKind::Int64},
      [cache](Observation& obs) {
        // Within the interval this uses the same reading as heap_alloc above, so the two figures
        // belong together and the allocator is not queried twice.
        obs.Observe(Number::FromInt64(static_cast<int64_t>(cache->Get().heapSys)), {});
      });
}

}  // namespace platform::host
