/*
 * Checks the conversion of metric records at two levels: single records through Record, and whole
 * collections through InstrumentationLibraryReader. Fake aggregations with values set by hand feed
 * both, so an expected number can be traced back to the line that set it. The collections are
 * in-memory lists whose walk stops at the first error a callback returns. A fixture collects what
 * reaches the error handler, which lets the tests tell a failure that is returned from one that is
 * only reported.
 */
#include "ksvotlp/otlpmetric/metrictransform/metrictransform.h"

#include <gtest/gtest.h>

namespace ksvotlp::otlpmetric::metrictransform {
namespace {

namespace pm = platform::metric;
using pm::Number;
using namespace std::chrono_literals;

// The same two instants are written twice, as clock times for the records and as nanoseconds for
// the OTLP fields: 1,700,000,000 s is 1,700,000,000 × 10^9 ns, and the end lies 30 s later. Change
// both forms together.
const base::Clock::SystemTime kStart{std::chrono::seconds(1'700'000'000)};
const base::Clock::SystemTime kEnd = kStart + 30s;
constexpr uint64_t kStartNs = 1'700'000'000'000'000'000;
constexpr uint64_t kEndNs = kStartNs + 30'000'000'000;

// Aggregations of every kind, with fixed values; `kind` may lie to test mismatches.
struct FakeAgg : pm::Aggregation,
                 pm::SumReader,
                 pm::LastValueReader,
                 pm::PointsReader,
                 pm::MinMaxSumCountReader,
                 pm::HistogramReader {
  std::string kind;
  Number min, max, sum;
  uint64_t count = 0;
  pm::Buckets buckets;
  std::vector<pm::Point> points;
  base::Clock::SystemTime lastTime;
  std::string Kind() const override { return kind; }
  base::Result<Number> Sum() const override { return sum; }
  // The last value comes from `sum`, so a gauge test sets `sum` too. Its time is `lastTime`, apart
  // from the start and end that the record carries.
  base::Result<std::pair<Number, base::Clock::SystemTime>> LastValue() const override {
    return std::pair{sum, lastTime};
  }
  base::Result<std::vector<pm::Point>> Points() const override { return points; }
  base::Result<Number> Min() const override { return min; }
  base::Result<Number> Max() const override { return max; }
  base::Result<uint64_t> Count() const override { return count; }
  base::Result<pm::Buckets> Histogram() const override { return buckets; }
};

// Offers no read operation at all.
struct BareAgg : pm::Aggregation {
  // Set to a kind Record knows, such as "Sum", this makes an object whose text promises reads that
  // it does not implement.
  std::string kind;
  std::string Kind() const override { return kind; }
};

// The defaults give an Int64 counter without labels, and the description, unit and both times are
// fixed. The record shares the aggregation instead of copying it, so one aggregation can stand
// behind several records.
pm::Record record(std::string name, std::shared_ptr<const pm::Aggregation> agg,
                  pm::InstrumentKind ik = pm::InstrumentKind::Counter,
                  pm::NumberKind nk = pm::NumberKind::Int64,
                  std::vector<pm::Attribute> labels = {}) {
  return pm::Record{.descriptor = {.name = std::move(name),
                                   .description = "d",
                                   .unit = "By",
                                   .kind = ik,
                                   .numberKind = nk},
                    .labels = std::move(labels),
                    .aggregation = std::move(agg),
                    .startTime = kStart,
                    .endTime = kEnd};
}

// The pointer is to a non-const object so that a test can fill in values after the call; the
// record then holds it as const.
std::shared_ptr<FakeAgg> agg(std::string kind) {
  auto a = std::make_shared<FakeAgg>();
  a->kind = std::move(kind);
  return a;
}

// Ignores the instrument and the kind, so a sum's expected temporality is cumulative whatever the
// record is.
pm::Temporality cumulative(const pm::Descriptor&, std::string_view) {
  return pm::Temporality::Cumulative;
}

TEST(RecordTest, TheFiveKinds) {
  auto sum = agg("Sum");
  sum->sum = Number::FromInt64(42);
  auto m = Record(cumulative, record("c", sum, pm::InstrumentKind::Counter, pm::NumberKind::Int64,
                                     {{"k", std::string("v")}}));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->name(), "c");
  EXPECT_EQ(m->description(), "d");
  EXPECT_EQ(m->unit(), "By");
  ASSERT_TRUE(m->has_sum());
  EXPECT_TRUE(m->sum().is_monotonic());
  EXPECT_EQ(m->sum().aggregation_temporality(), otlpmetrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  EXPECT_EQ(m->sum().data_points(0).as_int(), 42);
  EXPECT_EQ(m->sum().data_points(0).start_time_unix_nano(), kStartNs);
  EXPECT_EQ(m->sum().data_points(0).time_unix_nano(), kEndNs);
  EXPECT_EQ(m->sum().data_points(0).attributes(0).value().string_value(), "v");
  // The same aggregation under another instrument: whether a sum is monotonic follows the
  // instrument kind, not the aggregation.
  m = Record(cumulative, record("u", sum, pm::InstrumentKind::UpDownCounter));
  EXPECT_FALSE(m->sum().is_monotonic());

  auto last = agg("Lastvalue");
  last->sum = Number::FromFloat64(0.25);
  // One second after the start and 29 s before the record's end, so the check below can tell which
  // time the gauge point took. It must be this one, and the point's start time stays 0.
  last->lastTime = kStart + 1s;
  m = Record(cumulative,
             record("g", last, pm::InstrumentKind::GaugeObserver, pm::NumberKind::Float64));
  ASSERT_TRUE(m->has_gauge());
  EXPECT_EQ(m->gauge().data_points(0).as_double(), 0.25);
  EXPECT_EQ(m->gauge().data_points(0).start_time_unix_nano(), 0u);
  EXPECT_EQ(m->gauge().data_points(0).time_unix_nano(), kStartNs + 1'000'000'000);

  auto exact = agg("Exact");
  // Both points are stamped with the start, 30 s before the record's end. If the conversion used
  // the points' own times, the time check below would fail.
  exact->points = {{Number::FromInt64(1), kStart}, {Number::FromInt64(2), kStart}};
  m = Record(cumulative, record("e", exact));
  ASSERT_EQ(m->gauge().data_points_size(), 2);
  EXPECT_EQ(m->gauge().data_points(1).as_int(), 2);
  EXPECT_EQ(m->gauge().data_points(1).time_unix_nano(), kEndNs);  // the record's end

  auto mmsc = agg("MinMaxSumCount");
  mmsc->min = Number::FromInt64(2);
  mmsc->max = Number::FromInt64(9);
  mmsc->sum = Number::FromInt64(20);
  mmsc->count = 4;
  m = Record(cumulative, record("s", mmsc));
  ASSERT_TRUE(m->has_summary());
  const auto& sp = m->summary().data_points(0);
  EXPECT_EQ(sp.sum(), 20.0);
  EXPECT_EQ(sp.count(), 4u);
  // A summary point has no fields for minimum and maximum, so they travel as quantiles 0 and 1:
  // here 2 at 0.0 and 9 at 1.0, turned from integers into doubles.
  ASSERT_EQ(sp.quantile_values_size(), 2);
  EXPECT_EQ(sp.quantile_values(0).quantile(), 0.0);
  EXPECT_EQ(sp.quantile_values(0).value(), 2.0);
  EXPECT_EQ(sp.quantile_values(1).quantile(), 1.0);
  EXPECT_EQ(sp.quantile_values(1).value(), 9.0);

  auto hist = agg("Histogram");
  // Three bounds cut the range into four buckets, hence four counts. They add up to 4 + 3 + 2 + 1
  // = 10, which is set by hand on the next line because the fake derives nothing.
  hist->buckets = {{1, 2, 3}, {4, 3, 2, 1}};
  hist->count = 10;
  hist->sum = Number::FromFloat64(12.5);
  m = Record(cumulative, record("h", hist, pm::InstrumentKind::Histogram, pm::NumberKind::Float64));
  ASSERT_TRUE(m->has_histogram());
  const auto& hp = m->histogram().data_points(0);
  EXPECT_EQ(hp.count(), 10u);
  EXPECT_EQ(hp.sum(), 12.5);
  EXPECT_EQ(std::vector<uint64_t>(hp.bucket_counts().begin(), hp.bucket_counts().end()),
            (std::vector<uint64_t>{4, 3, 2, 1}));
  EXPECT_EQ(std::vector<double>(hp.explicit_bounds().begin(), hp.explicit_bounds().end()),
            (std::vector<double>{1, 2, 3}));
}

TEST(RecordTest, Failures) {
  auto badHist = agg("Histogram");
  // Three counts for three bounds, one count too few.
  badHist->buckets = {{1, 2, 3}, {1, 2, 3}};
  auto unknown = agg("Bogus");
  auto bareSum = std::make_shared<BareAgg>();
  bareSum->kind = "Sum";
  auto sum = agg("Sum");
  // 7 is the number that the expected text "Kind(7)" repeats, so the two must change together.
  const auto badKind = static_cast<pm::NumberKind>(7);
  struct Case {
    std::string name;
    pm::Record rec;
    base::Error is;
    std::string textStart;
  };
  const std::vector<Case> cases = {
      {"bucket counts not one more than bounds", record("h", badHist), ErrTransforming,
       "transforming failed"},
      {"unknown kind text", record("x", unknown), ErrUnimplementedAgg,
       "unimplemented aggregator: "},
      {"kind without its reads", record("x", bareSum), ErrIncompatibleAgg,
       "incompatible aggregation type: "},
      {"unknown number kind", record("x", sum, pm::InstrumentKind::Counter, badKind),
       ErrUnknownValueType, "invalid value type: Kind(7)"},
  };
  for (const auto& c : cases) {
    auto m = Record(cumulative, c.rec);
    // This has to be an ASSERT: the lines below call error(), which is not allowed on a result
    // that holds a value.
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_TRUE(base::Is(m.error(), c.is)) << c.name;
    // rfind with position 0 tries the match only at the start, so this is a prefix test. The texts
    // that end in a colon and space go on with details that are not pinned here.
    EXPECT_EQ(m.error().Text().rfind(c.textStart, 0), 0u) << c.name << ": " << m.error().Text();
  }
  // Floating-point fields take 0 for an unknown number kind, without failing.
  auto hist = agg("Histogram");
  // One bound with two counts is a valid shape, so only the number kind is out of order. The sum
  // is set to 5 so that the expected 0.0 cannot be mistaken for the value passed through.
  hist->buckets = {{1}, {1, 1}};
  hist->sum = Number::FromInt64(5);
  auto m = Record(cumulative, record("h", hist, pm::InstrumentKind::Histogram, badKind));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->histogram().data_points(0).sum(), 0.0);
}

// A collection given as lists: libraries, each with its records.
struct Libraries : pm::LibraryReader {
  struct Records : pm::RecordReader {
    std::vector<pm::Record> records;
    // The selector is not used. The first error from `fn` ends the loop and goes back to the
    // caller unchanged, so later records are not visited.
    base::Error ForEach(const pm::TemporalitySelector&,
                        const std::function<base::Error(const pm::Record&)>& fn) const override {
      for (const auto& r : records) {
        if (base::Error e = fn(r)) return e;
      }
      return {};
    }
  };
  std::vector<std::pair<pm::InstrumentationLibrary, Records>> libs;
  base::Error ForEach(
      const std::function<base::Error(const pm::InstrumentationLibrary&, std::string_view,
                                      const pm::RecordReader&)>& fn) const override {
    for (const auto& [lib, recs] : libs) {
      // Every library is handed over with the schema URL "schema", which the grouping test expects
      // to find in the output. An error from the callback ends the walk here as well.
      if (base::Error e = fn(lib, "schema", recs)) return e;
    }
    return {};
  }
  void add(pm::InstrumentationLibrary lib, std::vector<pm::Record> recs) {
    Records r;
    r.records = std::move(recs);
    libs.emplace_back(std::move(lib), std::move(r));
  }
};

struct ReaderTest : ::testing::Test {
  void SetUp() override {
    // The handler captures the fixture, so TearDown has to remove it before the fixture is
    // destroyed; a later report would otherwise write into a dead vector. The lock covers reports
    // that come from another thread.
    platform::trace::SetErrorHandler([this](const base::Error& e) {
      std::lock_guard lock(mu);
      handled.push_back(e.Text());
    });
  }
  void TearDown() override { platform::trace::SetErrorHandler(nullptr); }
  // One transformer keeps the metrics in the order of the records. The merging tests rely on that:
  // with several threads, two records of one name could arrive in either order.
  ReaderResult read(const Libraries& libs, const pm::Resource* res = nullptr) {
    return InstrumentationLibraryReader(base::Context::Background(), cumulative, res, libs, 1);
  }
  std::mutex mu;
  std::vector<std::string> handled;
};

TEST_F(ReaderTest, GroupsLibrariesAndMergesMetricsOfOneName) {
  auto one = agg("Sum");
  one->sum = Number::FromInt64(1);
  auto two = agg("Sum");
  two->sum = Number::FromInt64(2);
  Libraries libs;
  // Two records share the name "c" and differ only in their label, so they must end as one metric
  // with two data points, 1 and 2.
  libs.add({"a", "1"}, {record("c", one, pm::InstrumentKind::Counter, pm::NumberKind::Int64,
                               {{"k", std::string("x")}}),
                        record("c", two, pm::InstrumentKind::Counter, pm::NumberKind::Int64,
                               {{"k", std::string("y")}})});
  libs.add({"", ""}, {record("d", one)});
  libs.add({"empty", ""}, {});
  pm::Resource res{{{"service.name", std::string("dt")}}, "https://schema"};
  ReaderResult r = read(libs, &res);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.metrics);
  EXPECT_EQ(r.metrics->schema_url(), "https://schema");
  EXPECT_EQ(r.metrics->resource().attributes(0).key(), "service.name");
  ASSERT_EQ(r.metrics->instrumentation_library_metrics_size(), 2);  // "empty" left out
  const auto& a = r.metrics->instrumentation_library_metrics(0);
  EXPECT_EQ(a.instrumentation_library().name(), "a");
  EXPECT_EQ(a.instrumentation_library().version(), "1");
  EXPECT_EQ(a.schema_url(), "schema");
  ASSERT_EQ(a.metrics_size(), 1);
  ASSERT_EQ(a.metrics(0).sum().data_points_size(), 2);
  EXPECT_EQ(a.metrics(0).sum().data_points(0).as_int(), 1);  // arrival order
  EXPECT_EQ(a.metrics(0).sum().data_points(1).as_int(), 2);
  // Asks whether the library message is present at all, not what its fields hold.
  EXPECT_TRUE(r.metrics->instrumentation_library_metrics(1).has_instrumentation_library());
}

TEST_F(ReaderTest, NothingToSend) {
  Libraries none;
  ReaderResult r = read(none);
  EXPECT_FALSE(r.metrics);
  EXPECT_FALSE(r.err);
}

TEST_F(ReaderTest, FailuresOfALibraryWithMetricsEndTheWalk) {
  auto good = agg("Sum");
  auto badHist = agg("Histogram");
  badHist->buckets = {{1, 2, 3}, {1, 2, 3}};
  Libraries libs;
  libs.add({"first", ""}, {record("ok", good)});
  // The good record here is lost along with the bad one, since a library with a failure is left
  // out. The walk then stops, so "third" is missing too and one library of three remains.
  libs.add({"second", ""}, {record("h", badHist), record("ok", good)});
  libs.add({"third", ""}, {record("ok", good)});
  ReaderResult r = read(libs);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::Is(r.err, ErrTransforming));
  // The first line is the wrapper and each failure follows on its own line after " -". The single
  // failure here is itself an ErrTransforming, so the words appear twice.
  EXPECT_EQ(r.err.Text(), "transforming failed:\n -transforming failed");
  ASSERT_TRUE(r.metrics);
  ASSERT_EQ(r.metrics->instrumentation_library_metrics_size(), 1);
  EXPECT_EQ(r.metrics->instrumentation_library_metrics(0).instrumentation_library().name(),
            "first");
}

TEST_F(ReaderTest, FailuresOfALibraryWithoutMetricsGoToTheErrorHandler) {
  auto unknown = agg("Bogus");
  Libraries libs;
  // The only record fails, so the library has no metric at all. Unlike the test above, the failure
  // is then not returned but goes to the handler, and the read ends without error.
  libs.add({"only", ""}, {record("x", unknown)});
  ReaderResult r = read(libs);
  EXPECT_FALSE(r.metrics);
  EXPECT_FALSE(r.err);
  std::lock_guard lock(mu);
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].rfind("transforming failed:\n -unimplemented aggregator: ", 0), 0u);
}

TEST_F(ReaderTest, AMetricOfAnotherFormUnderOneNameIsReported) {
  auto sum = agg("Sum");
  sum->sum = Number::FromInt64(3);
  auto last = agg("Lastvalue");
  Libraries libs;
  // The order matters: the sum arrives first and sets the form of "n", so the gauge is the one
  // that cannot be merged and is named in the message.
  libs.add({"l", ""}, {record("n", sum), record("n", last)});
  ReaderResult r = read(libs);
  EXPECT_FALSE(r.metrics);  // a library with failures is not sent
  EXPECT_EQ(
      r.err.Text(),
      "transforming failed:\n -unsupported metric type: opentelemetry.proto.metrics.v1.Gauge");
}

TEST_F(ReaderTest, AnEndedContextEndsTheWalk) {
  auto sum = agg("Sum");
  Libraries libs;
  libs.add({"l", ""}, {record("a", sum), record("b", sum)});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelling before the read starts makes the outcome independent of thread timing.
  cancel();
  ReaderResult r = InstrumentationLibraryReader(ctx, cumulative, nullptr, libs, 2);
  EXPECT_TRUE(base::Is(r.err, ErrContextCanceled)) << r.err.Text();
  EXPECT_FALSE(r.metrics);
}

}  // namespace
}  // namespace ksvotlp::otlpmetric::metrictransform
