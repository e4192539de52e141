// The bytes the OTLP exporters send, decoded by an independent decoder: the protocol types that
// the OpenTelemetry JavaScript project generates from the upstream protocol files. It checks
// our field numbers and wire types against someone else's. Those types follow a later protocol
// release than ours; the fields compared are those both releases have under the same numbers
// (the later release renamed the instrumentation library "scope" without renumbering it).
// Skipped (exit code 77) when node or the installed package is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "fakes/otlp_collector/fake_otlp_collector.h"
#include "ksvotlp/otlpmetric/exporter.h"
#include "ksvotlp/otlpmetricgrpc/client.h"
#include "ksvotlp/otlptrace/exporter.h"
#include "ksvotlp/otlptracegrpc/client.h"
#include "platform/metric/sdk.h"
#include "support/assertions.h"
#include "support/files.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace trace = platform::trace;
namespace metric = platform::metric;

// The build passes the folder in as a macro; it holds decode.js and the installed node_modules.
const std::filesystem::path decoderDir = OTLP_DECODER_DIR;

// Every "path=value" line the decoder printed for the request in `bytes`.
std::set<std::string> decoded(const std::string& kind, const std::string& bytes) {
  // The folder has to outlive the node process that reads the file, so it stays in scope until the
  // output has been collected. `kind` goes into the command unquoted; the callers pass plain
  // words.
  testsupport::TempDir dir("otlp-decode");
  const std::string file = dir.Write("request.bin", bytes);
  std::istringstream out(
      testsupport::Shell("node " + testsupport::ShellQuote((decoderDir / "decode.js").string()) +
                         " " + kind + " " + testsupport::ShellQuote(file)));
  // A set makes each lookup independent of the order in which the decoder prints. Output without
  // the expected lines, even none at all, shows up in expectAll as missing paths.
  std::set<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.insert(line);
  return lines;
}

// Checks one direction: lines that the decoder prints beyond `want` are ignored, so fields known
// just to its release do no harm. EXPECT rather than ASSERT lets one run report every missing
// path.
void expectAll(const std::set<std::string>& got, const std::vector<std::string>& want) {
  for (const auto& w : want) {
    EXPECT_TRUE(got.count(w)) << "missing " << w;
  }
}

template <size_t N>
std::array<uint8_t, N> bytesFrom(uint8_t first) {
  // Consecutive bytes make an id easy to recognise in hex, and a lost, swapped or shifted byte
  // visible: bytesFrom<8>(0x30) reads 3031323334353637. Values past 0xff wrap to 0.
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(first + i);
  return a;
}

base::Clock::SystemTime at(int64_t nanos) {
  // The cast adapts to whatever tick the clock uses. The span test expects a start time ending in
  // 123456789, so a tick coarser than a nanosecond would fail there.
  return base::Clock::SystemTime(std::chrono::duration_cast<base::Clock::SystemTime::duration>(
      std::chrono::nanoseconds(nanos)));
}

// Sends one span with the fields under test filled through the real client, with gzip, to the fake
// collector, then hands the request to the other decoder. The collector has already parsed that
// request, so the bytes decoded below are its message serialized again with our protocol classes.
TEST(IndependentDecoderTest, SpanExportRequest) {
  fakes::otlp_collector::Collector collector;
  auto client = ksvotlp::otlptracegrpc::NewClient(
      {ksvotlp::otlptracegrpc::WithEndpoint(collector.Endpoint()),
       ksvotlp::otlptracegrpc::WithInsecure(), ksvotlp::otlptracegrpc::WithCompressor("gzip")});
  auto exporter = ksvotlp::otlptrace::Exporter::New(base::Context::Background(), client);
  ASSERT_TRUE(exporter) << exporter.error().Text();

  // Values that could be confused differ from each other, so that two swapped fields cannot pass:
  // the span, parent and link ids start at 0x30, 0x40 and 0x60, and the dropped counts are 3, 4
  // and 5.
  trace::SpanData s;
  s.context = {bytesFrom<16>(0x10), bytesFrom<8>(0x30), true};
  s.parent = {bytesFrom<16>(0x10), bytesFrom<8>(0x40), true};
  s.name = "download part";
  s.kind = trace::SpanKind::Client;
  s.startTime = at(1'700'000'000'123'456'789);
  s.endTime = at(1'700'000'001'000'000'000);
  // One attribute for each kind of value, with negative integers among them to test the sign. The
  // position in this list is the index in the expected paths, so a new entry belongs at the end.
  // The monostate value holds nothing and is expected to arrive as the string "INVALID".
  s.attributes = {{"ok", true},
                  {"size", int64_t(-42)},
                  {"ratio", 0.5},
                  {"path", std::string("/a")},
                  {"flags", std::vector<bool>{true, false}},
                  {"sizes", std::vector<int64_t>{7, -8}},
                  {"ratios", std::vector<double>{0.25}},
                  {"names", std::vector<std::string>{"a", "b"}},
                  {"odd", std::monostate{}}};
  s.droppedAttributes = 3;
  // The event's time lies between the span's start and end and equals neither, so a mix-up of the
  // three times would show.
  s.events = {{"retry", at(1'700'000'000'500'000'000), {{"attempt", int64_t(2)}}}};
  s.droppedEvents = 4;
  s.links = {{{bytesFrom<16>(0x50), bytesFrom<8>(0x60), true}, {{"why", std::string("resume")}}}};
  s.droppedLinks = 5;
  s.statusCode = trace::StatusCode::Error;
  s.statusMessage = "part failed";
  s.library = {"transfer", "1.2.3", "https://example.com/schemas/transfer"};
  s.resource = std::make_shared<trace::Resource>(trace::Resource{
      {{"service.name", std::string("engine")}}, "https://opentelemetry.io/schemas/1.7.0"});
  // The span views the local `s` without copying it, which is enough because the request has
  // arrived by the time the count is checked below.
  ASSERT_OK((*exporter)->ExportSpans(base::Context::Background(), std::span(&s, 1)));
  ASSERT_OK((*exporter)->Shutdown(base::Context::Background()));
  // Exactly one request, neither split nor sent twice. It also has to be an ASSERT, since
  // Calls()[0] below needs an element.
  ASSERT_EQ(collector.CallCount(), 1u);

  // Paths use the decoder's names: its "scopeSpans" is the field that our classes call
  // instrumentation_library_spans.
  const std::string rs = "resourceSpans.0";
  const std::string sp = rs + ".scopeSpans.0.spans.0";
  // Enums appear as their protocol numbers: kind 3 is CLIENT and status code 2 is ERROR. Ids
  // appear as hex, so trace id bytes 0x10 to 0x1f read 10111213 and so on up to 1f.
  expectAll(decoded("trace", collector.Calls()[0].traces.SerializeAsString()),
            {
                rs + ".resource.attributes.0.key=service.name",
                rs + ".resource.attributes.0.value.stringValue=engine",
                rs + ".schemaUrl=https://opentelemetry.io/schemas/1.7.0",
                rs + ".scopeSpans.0.scope.name=transfer",
                rs + ".scopeSpans.0.scope.version=1.2.3",
                rs + ".scopeSpans.0.schemaUrl=https://example.com/schemas/transfer",
                sp + ".traceId=101112131415161718191a1b1c1d1e1f",
                sp + ".spanId=3031323334353637",
                sp + ".parentSpanId=4041424344454647",
                sp + ".name=download part",
                sp + ".kind=3",
                sp + ".startTimeUnixNano=1700000000123456789",
                sp + ".endTimeUnixNano=1700000001000000000",
                sp + ".attributes.0.key=ok",
                sp + ".attributes.0.value.boolValue=true",
                sp + ".attributes.1.key=size",
                sp + ".attributes.1.value.intValue=-42",
                sp + ".attributes.2.key=ratio",
                sp + ".attributes.2.value.doubleValue=0.5",
                sp + ".attributes.3.key=path",
                sp + ".attributes.3.value.stringValue=/a",
                sp + ".attributes.4.key=flags",
                sp + ".attributes.4.value.arrayValue.values.0.boolValue=true",
                sp + ".attributes.4.value.arrayValue.values.1.boolValue=false",
                sp + ".attributes.5.value.arrayValue.values.0.intValue=7",
                sp + ".attributes.5.value.arrayValue.values.1.intValue=-8",
                sp + ".attributes.6.value.arrayValue.values.0.doubleValue=0.25",
                sp + ".attributes.7.value.arrayValue.values.0.stringValue=a",
                sp + ".attributes.7.value.arrayValue.values.1.stringValue=b",
                sp + ".attributes.8.key=odd",
                sp + ".attributes.8.value.stringValue=INVALID",
                sp + ".droppedAttributesCount=3",
                sp + ".events.0.timeUnixNano=1700000000500000000",
                sp + ".events.0.name=retry",
                sp + ".events.0.attributes.0.key=attempt",
                sp + ".events.0.attributes.0.value.intValue=2",
                sp + ".droppedEventsCount=4",
                sp + ".links.0.traceId=505152535455565758595a5b5c5d5e5f",
                sp + ".links.0.spanId=6061626364656667",
                sp + ".links.0.attributes.0.key=why",
                sp + ".links.0.attributes.0.value.stringValue=resume",
                sp + ".droppedLinksCount=5",
                sp + ".status.message=part failed",
                sp + ".status.code=2",
            });
}

// Drives the whole metric path, from instruments through controller, exporter and gRPC client to
// the collector, and checks one data point of each shape: integer sum, float sum, histogram and
// gauge.
TEST(IndependentDecoderTest, MetricExportRequest) {
  fakes::otlp_collector::Collector collector;
  auto client = ksvotlp::otlpmetricgrpc::NewClient(
      {ksvotlp::otlpmetricgrpc::WithEndpoint(collector.Endpoint()),
       ksvotlp::otlpmetricgrpc::WithInsecure(), ksvotlp::otlpmetricgrpc::WithCompressor("gzip")});
  auto exporter = ksvotlp::otlpmetric::Exporter::New(base::Context::Background(), client);
  ASSERT_TRUE(exporter) << exporter.error().Text();
  // The controller keeps a pointer to this clock, so the clock is declared first and destroyed
  // last. Fixed time makes the timestamps of the data points exact.
  base::FakeClock clock(at(1'700'000'000'000'000'000));
  metric::PushController controller(
      {.exporter = *exporter,
       .resource = std::make_shared<metric::Resource>(
           metric::Resource{{{"service.name", std::string("engine")}}, ""}),
       .clock = &clock});
  auto meter = controller.Meter("transfer", "1.2.3");
  // No numberKind is given, and the value is expected back as asInt; the two float instruments
  // below name theirs.
  ASSERT_OK(meter->NewInstrument({.name = "a.bytes",
                                  .description = "bytes moved",
                                  .unit = "By",
                                  .kind = metric::InstrumentKind::Counter}));
  ASSERT_OK(meter->NewInstrument({.name = "b.active",
                                  .kind = metric::InstrumentKind::UpDownCounter,
                                  .numberKind = metric::NumberKind::Float64}));
  ASSERT_OK(meter->NewInstrument({.name = "c.seconds",
                                  .kind = metric::InstrumentKind::Histogram,
                                  .numberKind = metric::NumberKind::Float64}));
  // An observer is not recorded to. Its callback supplies the value when the controller collects,
  // so 7 appears although no Record call mentions d.memory.
  ASSERT_OK(
      meter->NewObserver({.name = "d.memory", .kind = metric::InstrumentKind::GaugeObserver},
                         [](metric::Observation& o) {
                           o.Observe(metric::Number::FromInt64(7), {{"host", std::string("h")}});
                         }));
  meter->Record("a.bytes", metric::Number::FromInt64(42), {{"dir", std::string("down")}});
  meter->Record("b.active", metric::Number::FromFloat64(1.5), {});
  // Two records fall into one data point: count 2 and sum 0.2 + 3 = 3.2.
  meter->Record("c.seconds", metric::Number::FromFloat64(0.2), {});
  meter->Record("c.seconds", metric::Number::FromFloat64(3), {});
  // Moves the time between recording and collecting, so that start and end of the data points
  // differ: 1700000000 s and 1700000002 s. Without it, swapped timestamps would pass.
  clock.Advance(2s);
  ASSERT_OK(controller.CollectAndPush());
  ASSERT_OK((*exporter)->Shutdown(base::Context::Background()));
  ASSERT_EQ(collector.CallCount(), 1u);
  // Calls() returns a copy, and `request` refers into it, so the copy needs a name that lives to
  // the end of the test.
  const auto calls = collector.Calls();
  const auto& request = calls[0].metricsRequest;

  // Metrics in the order our request holds them, so that the paths below can name them.
  std::map<std::string, int> index;
  const auto& ilm = request.resource_metrics(0).instrumentation_library_metrics(0);
  for (int i = 0; i < ilm.metrics_size(); ++i) index[ilm.metrics(i).name()] = i;
  // Four different names have to be there before the paths are built, because index[name] gives 0
  // for a name it does not hold and would point at the wrong metric.
  ASSERT_EQ(index.size(), 4u);
  const std::string rm = "resourceMetrics.0";
  auto m = [&](const std::string& name) {
    return rm + ".scopeMetrics.0.metrics." + std::to_string(index[name]);
  };
  // Temporality 2 is CUMULATIVE in the protocol. For a.bytes at position 0 the first path reads
  // resourceMetrics.0.scopeMetrics.0.metrics.0.name. No bounds were given for the histogram, so
  // 0.005 is the first default bound.
  expectAll(decoded("metrics", request.SerializeAsString()),
            {
                rm + ".resource.attributes.0.key=service.name",
                rm + ".resource.attributes.0.value.stringValue=engine",
                rm + ".scopeMetrics.0.scope.name=transfer",
                rm + ".scopeMetrics.0.scope.version=1.2.3",
                m("a.bytes") + ".name=a.bytes",
                m("a.bytes") + ".description=bytes moved",
                m("a.bytes") + ".unit=By",
                m("a.bytes") + ".sum.dataPoints.0.asInt=42",
                m("a.bytes") + ".sum.dataPoints.0.attributes.0.key=dir",
                m("a.bytes") + ".sum.dataPoints.0.attributes.0.value.stringValue=down",
                m("a.bytes") + ".sum.dataPoints.0.startTimeUnixNano=1700000000000000000",
                m("a.bytes") + ".sum.dataPoints.0.timeUnixNano=1700000002000000000",
                m("a.bytes") + ".sum.aggregationTemporality=2",
                m("a.bytes") + ".sum.isMonotonic=true",
                m("b.active") + ".sum.dataPoints.0.asDouble=1.5",
                m("c.seconds") + ".histogram.dataPoints.0.count=2",
                m("c.seconds") + ".histogram.dataPoints.0.sum=3.2",
                m("c.seconds") + ".histogram.dataPoints.0.explicitBounds.0=0.005",
                m("c.seconds") + ".histogram.aggregationTemporality=2",
                m("d.memory") + ".gauge.dataPoints.0.asInt=7",
                m("d.memory") + ".gauge.dataPoints.0.attributes.0.key=host",
            });
}

}  // namespace

// A main of its own can look for the tools before any test runs, so that a machine without them
// reports a skip and not a row of failed decodes.
int main(int argc, char** argv) {
  if (!testsupport::HaveProgram("node")) {
    std::fprintf(stderr, "skipped: node is not installed\n");
    return 77;
  }
  // Looks for the package beside decode.js, where node resolves its imports first.
  if (!std::filesystem::exists(decoderDir / "node_modules" / "@opentelemetry" /
                               "otlp-transformer")) {
    std::fprintf(stderr, "skipped: the decoder package is not installed (scripts/setup)\n");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
