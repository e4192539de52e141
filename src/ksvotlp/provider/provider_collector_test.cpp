// The provider's whole pipeline against a collector on a loopback port.
#include <gtest/gtest.h>

#include "fakes/otlp_collector/fake_otlp_collector.h"
#include "ksvotlp/provider/provider.h"
#include "platform/metric/metric.h"
#include "platform/trace/propagation.h"
#include "support/assertions.h"

namespace ksvotlp::provider {
namespace {

using fakes::otlp_collector::Call;
using fakes::otlp_collector::Collector;

// The marker lets a test tell a header that was not sent from one sent with an empty value.
std::string valueOf(const Call& call, const std::string& key) {
  auto it = call.metadata.find(key);
  return it == call.metadata.end() ? std::string("<absent>") : it->second;
}

// Gives 0 for a call without trace data, so the final sum can run over metric calls too.
size_t spansIn(const Call& call) {
  size_t n = 0;
  for (const auto& rs : call.traces.resource_spans()) {
    for (const auto& ils : rs.instrumentation_library_spans()) n += ils.spans_size();
  }
  return n;
}

TEST(ProviderCollectorTest, SpansAndMetricsReachTheCollectorWithRefreshedCredentials) {
  Collector collector;
  // The insecure flags have no option, so the test sets them on the finished Config.
  auto [c, err] =
      NewConfig({WithServiceName("zel-client"), WithServiceNamespace("ZEL"),
                 WithServiceVersion("0.0.1"), WithTraceExporterEndpoint(collector.Endpoint()),
                 WithMetricExporterEndpoint(collector.Endpoint()),
                 WithKSVConfig("proj", "inst", "ak", "sk", "tok"),
                 WithResourceAttributes({{"UserId", "u1"}})});
  ASSERT_TRUE(c);
  ASSERT_OK(err);
  // Plaintext to a loopback collector may carry the credentials.
  c->TraceExporterEndpointInsecure = c->MetricExporterEndpointInsecure = true;
  // The default period of 30 s keeps metric pushes out of the first steps, so calls 0 and 1 are
  // expected to be span batches.
  ASSERT_OK(Start(*c));

  auto tracer = platform::trace::GetTracerProvider()->GetTracer("sync-app");
  auto endSpans = [&](int n) {
    for (int i = 0; i < n; ++i) tracer->Start(base::Context::Background(), "Upload").second->End();
  };
  endSpans(10);  // a full batch goes at once
  ASSERT_TRUE(collector.WaitForCalls(1));
  Call first = collector.Calls()[0];
  EXPECT_FALSE(first.metrics);
  EXPECT_EQ(spansIn(first), 10u);
  EXPECT_EQ(valueOf(first, "x-ksv-otel-ak-id"), "ak");
  EXPECT_EQ(valueOf(first, "x-ksv-otel-token"), "tok");
  const auto& resource = first.traces.resource_spans(0).resource();
  bool userId = false;
  for (const auto& kv : resource.attributes()) {
    if (kv.key() == "UserId") userId = kv.value().string_value() == "u1";
  }
  EXPECT_TRUE(userId);

  // The empty token must remove the "tok" sent before, not leave it in place.
  RefreshSTSToken("proj", "inst", "ak2", "sk2", "");
  endSpans(10);
  ASSERT_TRUE(collector.WaitForCalls(2));
  Call second = collector.Calls()[1];
  EXPECT_EQ(valueOf(second, "x-ksv-otel-ak-id"), "ak2");
  EXPECT_EQ(valueOf(second, "x-ksv-otel-ak-secret"), "sk2");
  EXPECT_EQ(valueOf(second, "x-ksv-otel-token"), "<absent>");

  // Three spans do not fill a batch of ten, so they stay queued until Shutdown.
  endSpans(3);
  Shutdown(*c);  // flushes the three spans and pushes the metrics once more
  size_t spans = 0;
  bool hostMetrics = false;
  for (const Call& call : collector.Calls()) {
    spans += spansIn(call);
    for (const auto& rm : call.metricsRequest.resource_metrics()) {
      for (const auto& ilm : rm.instrumentation_library_metrics()) {
        for (const auto& m : ilm.metrics()) hostMetrics |= m.name() == "system.cpu.time";
      }
    }
  }
  // 10 + 10 + 3: no span is lost or sent twice across the refresh and the shutdown.
  EXPECT_EQ(spans, 23u);
  // Proves that Start also set the host metrics going and that the last push carried them.
  EXPECT_TRUE(hostMetrics);

  // The globals outlive the test, so they are reset to keep later tests off the stopped pipeline.
  platform::trace::SetTracerProvider(nullptr);
  platform::trace::SetTextMapPropagator(nullptr);
  platform::metric::SetMeterProvider(nullptr);
}

}  // namespace
}  // namespace ksvotlp::provider
