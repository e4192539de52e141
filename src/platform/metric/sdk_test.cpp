/*
 * Exercises the push controller from recorded values to exported records, with an exporter that
 * keeps the latest collection in memory for the assertions. Values go in through meters,
 * CollectAndPush or the controller's thread turns them into records, and Export copies those into
 * rows that the tests search. Fixture tests run on a fake clock and mostly collect by direct call,
 * so times are exact; the others use the real clock, for waiting out a limit or a period. An error
 * converts to true when set, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "platform/metric/sdk.h"

#include <gtest/gtest.h>

namespace platform::metric {
namespace {

using namespace std::chrono_literals;

// Keeps each collection as plain rows: library, name, labels and the aggregation.
class CollectingExporter : public MetricExporter {
 public:
  struct Row {
    std::string library;
    Record record;
  };
  // Holds the mutex to the end, so a waiter woken by the early notify sees the new count only once
  // the rows are complete. Rows are replaced at each call, while the count also grows for a
  // collection without records.
  base::Error Export(const base::Context&, const Resource* resource,
                     const LibraryReader& libraries) override {
    std::lock_guard lock(mu);
    ++exports;
    cv.notify_all();
    lastResource = resource;
    rows.clear();
    return libraries.ForEach([&](const InstrumentationLibrary& lib, std::string_view,
                                 const RecordReader& records) {
      return records.ForEach(
          [this](const Descriptor& d, std::string_view kind) { return TemporalityFor(d, kind); },
          [&](const Record& r) {
            // The copied record shares ownership of its aggregation, so it can still be read after
            // the collection's readers are gone.
            rows.push_back({lib.name, r});
            return base::Error();
          });
    });
  }
  Temporality TemporalityFor(const Descriptor&, std::string_view) const override {
    return Temporality::Cumulative;
  }
  // Labels are compared in order and records carry them sorted by key, so pass them sorted too.
  // The returned pointer is into rows and dangles after the next Export; no lock is taken here, so
  // call it only when no export can be running.
  const Row* find(std::string_view name, const std::vector<Attribute>& labels = {}) {
    for (const auto& r : rows) {
      if (r.record.descriptor.name == name && r.record.labels == labels) return &r;
    }
    return nullptr;
  }

  std::mutex mu;
  std::condition_variable cv;
  int exports = 0;
  const Resource* lastResource = nullptr;
  std::vector<Row> rows;
};

// Returns -1 for an aggregation that offers no sum. The number is read as an integer, so this
// suits Int64 instruments only.
int64_t sumOf(const Record& r) {
  auto* s = dynamic_cast<const SumReader*>(r.aggregation.get());
  return s ? s->Sum()->AsInt64() : -1;
}

struct MetricSdkTest : ::testing::Test {
  base::FakeClock clock;
  std::shared_ptr<CollectingExporter> exporter = std::make_shared<CollectingExporter>();
  std::shared_ptr<Resource> resource = std::make_shared<Resource>();
  // Declared last because it is built from the members above and borrows the clock by raw pointer;
  // being destroyed first, it never outlives them.
  PushController controller{{.exporter = exporter, .resource = resource, .clock = &clock}};
};

TEST_F(MetricSdkTest, SumsAreCumulativePerAttributeSet) {
  auto counter = *controller.Meter("transfer")->Int64UpDownCounter("bytes");
  // The fake clock has not moved since the controller was built, so this equals the start time
  // expected in the records.
  const base::Clock::SystemTime start = clock.Now();
  counter->Add({}, 5, {{"dir", std::string("up")}});
  counter->Add({}, -2, {{"dir", std::string("up")}});
  counter->Add({}, 7, {{"dir", std::string("down")}});
  clock.Advance(1s);
  ASSERT_FALSE(controller.CollectAndPush());
  counter->Add({}, 1, {{"dir", std::string("up")}});
  clock.Advance(1s);
  ASSERT_FALSE(controller.CollectAndPush());

  // Looked up only after the second collection, since each export discards the rows of the one
  // before.
  const auto* up = exporter->find("bytes", {{"dir", std::string("up")}});
  const auto* down = exporter->find("bytes", {{"dir", std::string("down")}});
  ASSERT_TRUE(up && down);
  EXPECT_EQ(up->library, "transfer");
  EXPECT_EQ(sumOf(up->record), 4);  // 5 - 2 + 1, across both collections
  EXPECT_EQ(sumOf(down->record), 7);
  EXPECT_EQ(up->record.aggregation->Kind(), "Sum");
  EXPECT_EQ(up->record.startTime, start);
  EXPECT_EQ(up->record.endTime, start + 2s);
  EXPECT_EQ(exporter->lastResource, resource.get());
}

TEST_F(MetricSdkTest, AttributeOrderDoesNotSplitASeries) {
  auto m = controller.Meter("m");
  ASSERT_FALSE(m->NewInstrument({.name = "c", .kind = InstrumentKind::Counter}));
  // The same two attributes in either order must land in one series: 1 + 2 gives a single row of
  // 3, not two rows.
  m->Record("c", Number::FromInt64(1), {{"a", int64_t{1}}, {"b", true}});
  m->Record("c", Number::FromInt64(2), {{"b", true}, {"a", int64_t{1}}});
  ASSERT_FALSE(controller.CollectAndPush());
  ASSERT_EQ(exporter->rows.size(), 1u);
  EXPECT_EQ(sumOf(exporter->rows[0].record), 3);
}

TEST_F(MetricSdkTest, HistogramsCountIntoTheirBuckets) {
  auto m = controller.Meter("m");
  ASSERT_FALSE(m->NewInstrument(
      {.name = "h", .kind = InstrumentKind::Histogram, .numberKind = NumberKind::Float64}));
  // No boundaries are given, so the default ones apply. A value equal to a boundary counts in the
  // bucket above it, which is why 0.005 lands in bucket 1 and not in bucket 0.
  for (double v : {0.001, 0.005, 0.3, 100.0}) m->Record("h", Number::FromFloat64(v), {});
  ASSERT_FALSE(controller.CollectAndPush());
  ASSERT_EQ(exporter->rows.size(), 1u);
  auto* h = dynamic_cast<const HistogramReader*>(exporter->rows[0].record.aggregation.get());
  ASSERT_TRUE(h);
  Buckets b = *h->Histogram();
  ASSERT_EQ(b.counts.size(), b.boundaries.size() + 1);
  EXPECT_EQ(b.counts[0], 1u);      // below 0.005
  EXPECT_EQ(b.counts[1], 1u);      // 0.005 itself
  EXPECT_EQ(b.counts[6], 1u);      // 0.25 <= 0.3 < 0.5
  EXPECT_EQ(b.counts.back(), 1u);  // above every boundary
  EXPECT_EQ(*h->Count(), 4u);
  EXPECT_DOUBLE_EQ(h->Sum()->AsFloat64(), 100.306);
}

TEST_F(MetricSdkTest, ObserversReportTheirCurrentValueAtEachCollection) {
  auto m = controller.Meter("host");
  // Captured by reference, so the change to 25 between collections is what the second callback run
  // reports; adding the two observations would give 35.
  int64_t cpu = 10;
  ASSERT_FALSE(m->NewObserver({.name = "cpu", .kind = InstrumentKind::CounterObserver},
                              [&](Observation& o) { o.Observe(Number::FromInt64(cpu), {}); }));
  ASSERT_FALSE(m->NewObserver(
      {.name = "mem", .kind = InstrumentKind::GaugeObserver, .numberKind = NumberKind::Float64},
      [&](Observation& o) { o.Observe(Number::FromFloat64(0.5), {}); }));
  ASSERT_FALSE(controller.CollectAndPush());
  cpu = 25;
  clock.Advance(3s);
  ASSERT_FALSE(controller.CollectAndPush());
  EXPECT_EQ(sumOf(exporter->find("cpu")->record), 25);  // replaced, not added
  auto* g = dynamic_cast<const LastValueReader*>(exporter->find("mem")->record.aggregation.get());
  ASSERT_TRUE(g);
  EXPECT_EQ(exporter->find("mem")->record.aggregation->Kind(), "Lastvalue");
  EXPECT_DOUBLE_EQ(g->LastValue()->first.AsFloat64(), 0.5);
  EXPECT_EQ(g->LastValue()->second, clock.Now());
}

TEST(PushControllerTest, ObserversPastTheCollectLimitAreSkippedAndReported) {
  auto exporter = std::make_shared<CollectingExporter>();
  // No clock is given, so the real one is used and the 50 ms limit truly elapses.
  PushController controller({.exporter = exporter, .collectTimeout = 50ms});
  auto m = controller.Meter("host");
  // "a" runs first (names in order) and waits out the limit; "b" is then skipped.
  ASSERT_FALSE(
      m->NewObserver({.name = "a", .kind = InstrumentKind::GaugeObserver}, [](Observation& o) {
        std::mutex mu;
        std::unique_lock lock(mu);
        std::condition_variable_any cv;
        // The predicate is never true, so the wait ends only when the collection's context is
        // done. The value observed after that is still exported, as the check for "a" shows: the
        // limit skips callbacks not yet started but does not discard a late one's report.
        o.Context().Wait(cv, lock, [] { return false; });
        o.Observe(Number::FromInt64(1), {});
      }));
  ASSERT_FALSE(m->NewObserver({.name = "b", .kind = InstrumentKind::GaugeObserver},
                              [](Observation& o) { o.Observe(Number::FromInt64(2), {}); }));
  auto counter = *m->Int64UpDownCounter("c");
  counter->Add({}, 5, {});
  std::vector<std::string> reported;
  trace::SetErrorHandler([&](const base::Error& e) { reported.push_back(e.Text()); });
  // A skipped observer does not fail the collection; the skip reaches the error handler only, and
  // the push still goes ahead.
  ASSERT_FALSE(controller.CollectAndPush());
  // The handler refers to the local vector, so it must not stay installed beyond this test.
  trace::SetErrorHandler(nullptr);
  EXPECT_EQ(reported, std::vector<std::string>{
                          "metric collection exceeded its time limit of 50ms; skipped: b"});
  EXPECT_TRUE(exporter->find("a"));
  EXPECT_FALSE(exporter->find("b"));
  EXPECT_EQ(sumOf(exporter->find("c")->record), 5);  // synchronous instruments still count
}

TEST_F(MetricSdkTest, ANameTakenByAnotherInstrumentKindIsRefused) {
  auto m = controller.Meter("m");
  ASSERT_FALSE(m->NewInstrument({.name = "x", .kind = InstrumentKind::Counter}));
  // Asking again for the same name and kind is accepted. A histogram, or the up-down counter
  // requested below, is another kind than the Counter that holds the name, so both are refused.
  EXPECT_FALSE(m->NewInstrument({.name = "x", .kind = InstrumentKind::Counter}));
  EXPECT_TRUE(m->NewInstrument({.name = "x", .kind = InstrumentKind::Histogram}));
  EXPECT_FALSE(m->Int64UpDownCounter("x").has_value());
}

TEST_F(MetricSdkTest, StopPushesOneLastTime) {
  auto counter = *controller.Meter("m")->Int64UpDownCounter("c");
  ASSERT_FALSE(controller.Start());
  EXPECT_TRUE(controller.Start());  // once only
  counter->Add({}, 3, {});
  ASSERT_FALSE(controller.Stop());
  EXPECT_EQ(exporter->exports, 1);  // the period (30 s) never passed
  EXPECT_EQ(sumOf(exporter->find("c")->record), 3);
}

TEST(PushControllerTest, PushesOncePerPeriod) {
  auto exporter = std::make_shared<CollectingExporter>();
  PushController controller({.exporter = exporter, .period = 1ms});
  ASSERT_FALSE(controller.Start());
  {
    std::unique_lock lock(exporter->mu);
    // The predicate reads the count under the mutex that Export holds while changing it. The 10 s
    // is only an upper bound for slow machines.
    ASSERT_TRUE(exporter->cv.wait_for(lock, 10s, [&] { return exporter->exports >= 3; }));
  }
  ASSERT_FALSE(controller.Stop());
  // At least three pushes from the thread plus the final one made by Stop. Reading without the
  // lock is fine here because the thread has ended.
  EXPECT_GE(exporter->exports, 4);
}

TEST(MeterProviderTest, TheGlobalCounterDeliversToAnInstalledController) {
  auto exporter = std::make_shared<CollectingExporter>();
  auto controller = std::make_shared<PushController>(PushControllerOptions{.exporter = exporter});
  // Obtained before any controller is installed, yet the same handle delivers once one is.
  auto counter = *GetMeterProvider()->GetMeter("global", "")->Int64UpDownCounter("g");
  counter->Add({}, 9, {});  // nothing installed: dropped
  SetMeterProvider(controller);
  counter->Add({}, 2, {});
  // Uninstalling does not lose what was already recorded: the direct collection below still finds
  // 2, not 11, as the 9 came too early.
  SetMeterProvider(nullptr);
  ASSERT_FALSE(controller->CollectAndPush());
  EXPECT_EQ(sumOf(exporter->find("g")->record), 2);
}

}  // namespace
}  // namespace platform::metric
