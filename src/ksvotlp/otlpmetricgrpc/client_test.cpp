// The metric exporter against a collector on a loopback port.
#include "ksvotlp/otlpmetricgrpc/client.h"

#include <gtest/gtest.h>

#include "ksvotlp/otlptracegrpc/client.h"
#include "ksvotlp/otlptracegrpc/collector_test_support.h"
#include "support/assertions.h"

namespace ksvotlp::otlpmetricgrpc {
namespace {

using testcollector::Collector;
namespace metric = platform::metric;

std::shared_ptr<Client> clientFor(const Collector& c) {
  return NewClient({WithEndpoint(c.Endpoint()), WithInsecure(),
                    WithHeaders({{"x-ksv-otel-project", "p"}}), WithCompressor("gzip")});
}

TEST(MetricExportTest, APushSendsOneResourceMetricsWithItsHeaders) {
  Collector collector;
  auto exporter = otlpmetric::Exporter::New(base::Context::Background(), clientFor(collector));
  ASSERT_TRUE(exporter) << exporter.error().Text();
  auto resource = std::make_shared<metric::Resource>(
      metric::Resource{{{"service.name", std::string("engine")}}, ""});
  metric::PushController controller({.exporter = *exporter, .resource = resource});
  auto meter = controller.Meter("transfer", "1.0");
  ASSERT_OK(meter->NewInstrument({.name = "bytes", .kind = metric::InstrumentKind::Counter}));
  meter->Record("bytes", metric::Number::FromInt64(42), {});
  ASSERT_OK(controller.CollectAndPush());
  EXPECT_OK((*exporter)->Shutdown(base::Context::Background()));

  auto calls = collector.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].metrics);
  EXPECT_EQ(calls[0].metadata.find("x-ksv-otel-project")->second, "p");
  const auto& req = calls[0].metricsRequest;
  ASSERT_EQ(req.resource_metrics_size(), 1);
  const auto& rm = req.resource_metrics(0);
  EXPECT_EQ(rm.resource().attributes(0).value().string_value(), "engine");
  ASSERT_EQ(rm.instrumentation_library_metrics_size(), 1);
  EXPECT_EQ(rm.instrumentation_library_metrics(0).instrumentation_library().name(), "transfer");
  const auto& m = rm.instrumentation_library_metrics(0).metrics(0);
  EXPECT_EQ(m.name(), "bytes");
  EXPECT_EQ(m.sum().data_points(0).as_int(), 42);
}

TEST(MetricExportTest, NothingCollectedSendsNothing) {
  Collector collector;
  auto exporter = otlpmetric::Exporter::New(base::Context::Background(), clientFor(collector));
  ASSERT_TRUE(exporter);
  metric::PushController controller({.exporter = *exporter});
  ASSERT_OK(controller.CollectAndPush());
  EXPECT_OK((*exporter)->Shutdown(base::Context::Background()));
  EXPECT_EQ(collector.CallCount(), 0u);
}

TEST(MetricExportTest, AnUploadBeforeStartFindsNoClientThenTheDisconnectedText) {
  Collector collector;
  auto client = clientFor(collector);
  base::Error first = client->UploadMetrics(base::Context::Background(), {{}});
  EXPECT_TRUE(base::Is(first, otlptracegrpc::errNoClient)) << first.Text();
  base::Error second = client->UploadMetrics(base::Context::Background(), {{}});
  EXPECT_EQ(second.Text(), "metrics exporter is disconnected from the server " +
                               collector.Endpoint() + ": no client");
}

TEST(MetricExportTest, EveryInstrumentKindIsCumulative) {
  auto exporter = otlpmetric::Exporter::NewUnstarted(nullptr);
  for (auto kind :
       {metric::InstrumentKind::Histogram, metric::InstrumentKind::GaugeObserver,
        metric::InstrumentKind::Counter, metric::InstrumentKind::UpDownCounter,
        metric::InstrumentKind::CounterObserver, metric::InstrumentKind::UpDownCounterObserver}) {
    for (std::string_view agg : {"Sum", "Lastvalue", "Histogram"}) {
      EXPECT_EQ(exporter->TemporalityFor({.kind = kind}, agg), metric::Temporality::Cumulative);
    }
  }
}

}  // namespace
}  // namespace ksvotlp::otlpmetricgrpc
