/*
 * Checks the host and runtime metrics from registration to export. A small fake proc tree supplies
 * known numbers, a push controller collects them, and an in-memory exporter flattens what it
 * receives into a map the tests compare. The tests call CollectAndPush themselves and do not start
 * the controller's thread, so a collection happens exactly where a test asks for one. One test
 * reads the real proc tree instead and checks little more than that the reads succeed.
 */
#include "platform/host/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "support/files.h"

namespace platform::host {
namespace {

using namespace std::chrono_literals;
using metric::Attribute;

// Keeps the last collection as "name{k=v}" -> value.
class rows final : public metric::MetricExporter {
 public:
  base::Error Export(const base::Context&, const metric::Resource*,
                     const metric::LibraryReader& libraries) override {
    // Without this, a series missing from the current collection would still show its value from
    // an earlier one.
    values.clear();
    return libraries.ForEach([&](const metric::InstrumentationLibrary& lib, std::string_view,
                                 const metric::RecordReader& records) {
      return records.ForEach(
          [this](const metric::Descriptor& d, std::string_view k) { return TemporalityFor(d, k); },
          [&](const metric::Record& r) {
            std::string key = lib.name + "/" + r.descriptor.name;
            // Labels follow the instrument name in the order the record holds them. std::get
            // throws for a label that is not a string; CollectAndPush catches that and returns it
            // as an error, so the test's assertion fails.
            for (const auto& l : r.labels)
              key += "{" + l.key + "=" + std::get<std::string>(l.value) + "}";
            metric::Number n;
            // The aggregation's concrete class is private to the SDK, so its reader interface is
            // found by a cast: a sum for counters, a last value for gauges.
            if (auto* s = dynamic_cast<const metric::SumReader*>(r.aggregation.get())) {
              n = *s->Sum();
            } else if (auto* lv =
                           dynamic_cast<const metric::LastValueReader*>(r.aggregation.get())) {
              n = lv->LastValue()->first;
            }
            // A Number is 64 raw bits without a type, so the descriptor's number kind must choose
            // how to read them; 1.5 read as an integer would be a huge value.
            values[key] = r.descriptor.numberKind == metric::NumberKind::Float64
                              ? n.AsFloat64()
                              : static_cast<double>(n.AsInt64());
            return base::Error();
          });
    });
  }
  metric::Temporality TemporalityFor(const metric::Descriptor&, std::string_view) const override {
    return metric::Temporality::Cumulative;
  }
  std::map<std::string, double> values;
};

// The proc tree must outlive the collections of its test, because the statistics are read from it
// when metrics are collected, not when they are registered.
struct procTree {
  testsupport::TempDir dir;
  procTree() {
    // The cpu0 line repeats part of the total. Adding it in would give 150 user ticks where the
    // test expects 100.
    dir.Write("stat",
              "cpu  100 20 300 4000 50 6 7 8 0 0\n"
              "cpu0 50 10 150 2000 25 3 3 4 0 0\n");
    dir.Write("meminfo",
              "MemTotal:       1000 kB\n"
              "MemFree:         100 kB\n"
              "MemAvailable:    250 kB\n");
    // The first eight numbers after an interface name are for receiving and the ninth is bytes
    // sent. The expected sums are 100 + 2000 = 2100 received and 100 + 500 = 600 sent.
    dir.Write(
        "net/dev",
        "Inter-|   Receive                            |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes ...\n"
        "    lo:    100       1    0    0    0     0          0         0      100 1 0 0 0 0 0 0\n"
        "  eth0:   2000      10    0    0    0     0          0         0      500 5 0 0 0 0 0 "
        "0\n");
    dir.Write("self/status", "Name:\tdatatransfer\nThreads:\t7\n");
  }
  std::string root() const { return dir.path().string(); }
};

TEST(HostMetricsTest, ReportsEachStatisticUnderItsNameAndState) {
  procTree proc;
  auto exporter = std::make_shared<rows>();
  metric::PushController controller({.exporter = exporter});
  ASSERT_FALSE(StartHostMetrics(controller, {.procRoot = proc.root(), .processTimes = [] {
                                               return ProcessTimes{1.5, 0.25};
                                             }}));
  ASSERT_FALSE(controller.CollectAndPush());
  // The stat file counts in clock ticks, so the expected seconds depend on the machine's tick
  // rate: at 100 ticks a second, 4000 idle ticks are 40 s.
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::map<std::string, double> want = {
      {"host/process.cpu.time{state=user}", 1.5},
      {"host/process.cpu.time{state=system}", 0.25},
      {"host/system.cpu.time{state=user}", 100 / hz},
      {"host/system.cpu.time{state=system}", 300 / hz},
      {"host/system.cpu.time{state=idle}", 4000 / hz},
      {"host/system.cpu.time{state=other}", (20 + 50 + 6 + 7 + 8) / hz},
      {"host/system.memory.usage{state=used}", 750 * 1024},
      {"host/system.memory.usage{state=available}", 250 * 1024},
      {"host/system.memory.utilization{state=used}", 0.75},
      {"host/system.memory.utilization{state=available}", 0.25},
      {"host/system.network.io{direction=transmit}", 600},
      {"host/system.network.io{direction=receive}", 2100},
  };
  // The sizes are compared first because operator[] in the loop below inserts a zero for a missing
  // key, and because the loop alone would not notice an extra series.
  ASSERT_EQ(exporter->values.size(), want.size());
  for (const auto& [k, v] : want) EXPECT_DOUBLE_EQ(exporter->values[k], v) << k;
}

TEST(HostMetricsTest, AnUnreadableStatisticIsLeftOutAndReported) {
  procTree proc;
  proc.dir.Write("meminfo", "MemTotal: 1000 kB\n");  // no MemAvailable
  std::filesystem::remove(proc.dir.path() / "net/dev");
  auto exporter = std::make_shared<rows>();
  metric::PushController controller({.exporter = exporter});
  ASSERT_FALSE(StartHostMetrics(controller, {.procRoot = proc.root()}));
  std::vector<std::string> reported;
  // The handler holds a reference to the local vector, so it must be removed before the test
  // returns.
  trace::SetErrorHandler([&](const base::Error& e) { reported.push_back(e.Text()); });
  ASSERT_FALSE(controller.CollectAndPush());
  trace::SetErrorHandler(nullptr);
  EXPECT_EQ(reported.size(), 3u);  // usage, utilization, network
  EXPECT_FALSE(exporter->values.contains("host/system.memory.usage{state=used}"));
  EXPECT_FALSE(exporter->values.contains("host/system.network.io{direction=receive}"));
  EXPECT_TRUE(exporter->values.contains("host/system.cpu.time{state=idle}"));
}

TEST(HostMetricsTest, TheRealProcTreeReads) {
  EXPECT_TRUE(ReadCPUTimes().has_value());
  EXPECT_TRUE(ReadVirtualMemory().has_value());
  EXPECT_TRUE(ReadNetIO().has_value());
  auto threads = ReadThreadCount();
  // Stops here on failure, since the next line dereferences the result. The calling thread itself
  // makes the count at least 1.
  ASSERT_TRUE(threads.has_value());
  EXPECT_GE(*threads, 1);
}

TEST(RuntimeMetricsTest, HeapStatisticsAreReadAtMostOncePerInterval) {
  procTree proc;
  base::FakeClock clock;
  int reads = 0;
  auto exporter = std::make_shared<rows>();
  metric::PushController controller({.exporter = exporter});
  ASSERT_FALSE(StartRuntimeMetrics(controller, {.procRoot = proc.root(),
                                                .memStats =
                                                    [&] {
                                                      // The value grows with each read, so an exported 100
                                                      // or 200 tells which read it came from.
                                                      ++reads;
                                                      return MemStats{100u * reads, 1000};
                                                    },
                                                .clock = &clock}));
  ASSERT_FALSE(controller.CollectAndPush());
  clock.Advance(500ms);
  ASSERT_FALSE(controller.CollectAndPush());
  EXPECT_EQ(reads, 1);  // heap_alloc and heap_sys, twice, from one read
  EXPECT_EQ(exporter->values["runtime/process.runtime.heap_alloc"], 100);
  EXPECT_EQ(exporter->values["runtime/runtime.uptime"], 500);
  EXPECT_EQ(exporter->values["runtime/process.runtime.threads"], 7);
  // The clock now stands exactly one interval after the first read, which is enough for a new one.
  clock.Advance(500ms);
  ASSERT_FALSE(controller.CollectAndPush());
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(exporter->values["runtime/process.runtime.heap_alloc"], 200);
  EXPECT_EQ(exporter->values["runtime/process.runtime.heap_sys"], 1000);
}

}  // namespace
}  // namespace platform::host
