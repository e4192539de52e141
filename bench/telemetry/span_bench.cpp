// The cost the traced code pays for one span started and ended, with the tracing provider off
// (the global stand-in), on (recording, batching to an exporter that drops the batches), and
// started by the telemetry provider as the engine starts it (OTLP over gRPC with gzip to a
// collector on loopback, host metrics running).
#include <benchmark/benchmark.h>

#include "fakes/otlp_collector/fake_otlp_collector.h"
#include "ksvotlp/provider/provider.h"
#include "platform/metric/metric.h"
#include "platform/trace/propagation.h"
#include "platform/trace/sdk.h"

namespace {

using namespace platform::trace;

class discardExporter final : public SpanExporter {
 public:
  base::Error ExportSpans(const base::Context&, std::span<const SpanData>) override { return {}; }
  base::Error Shutdown(const base::Context&) override { return {}; }
};

void BM_SpanProviderOff(benchmark::State& state) {
  SetTracerProvider(nullptr);
  auto tracer = GetTracerProvider()->GetTracer("bench");
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto [c, span] = tracer->Start(ctx, "op");
    span->End();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_SpanProviderOff);

void BM_SpanProviderOn(benchmark::State& state) {
  auto processor = std::make_shared<BatchSpanProcessor>(std::make_shared<discardExporter>());
  TracerProviderOptions options;
  options.processor = processor;
  auto provider = SdkTracerProvider::New(std::move(options));
  SetTracerProvider(provider);
  auto tracer = GetTracerProvider()->GetTracer("bench");
  const auto ctx = base::Context::Background();
  StartOptions start;
  start.attributes = {{"size", int64_t{4096}}};
  for (auto _ : state) {
    auto [c, span] = tracer->Start(ctx, "op", start);
    span->End();
    benchmark::DoNotOptimize(c);
  }
  state.counters["dropped"] = static_cast<double>(processor->Dropped());
  SetTracerProvider(nullptr);
  (void)provider->Shutdown(base::Context::Background());  // nothing to report in a benchmark
}
BENCHMARK(BM_SpanProviderOn);

// As the engine runs it: the provider's own Start, exporting to a collector. The traced thread
// pays for the span and the enqueue; the batches travel on the processor's thread. Spans are
// paced as a transfer would make them only in that the queue may fill and drop ("dropped"
// counts spans that did not reach the collector).
void BM_SpanTelemetryProvider(benchmark::State& state) {
  fakes::otlp_collector::Collector collector({.keepCalls = false});
  if (!collector.Running()) {
    state.SkipWithError("collector did not start");
    return;
  }
  auto [config, err] = ksvotlp::provider::NewConfig(
      {ksvotlp::provider::WithServiceName("zel-client"),
       ksvotlp::provider::WithTraceExporterEndpoint(collector.Endpoint()),
       ksvotlp::provider::WithMetricExporterEndpoint(collector.Endpoint())});
  if (err || !config) {
    state.SkipWithError("no configuration");
    return;
  }
  config->TraceExporterEndpointInsecure = config->MetricExporterEndpointInsecure = true;
  if (base::Error e = ksvotlp::provider::Start(*config)) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  auto tracer = GetTracerProvider()->GetTracer("sync-app");
  const auto ctx = base::Context::Background();
  StartOptions start;
  start.attributes = {{"size", int64_t{4096}}};
  uint64_t made = 0;
  for (auto _ : state) {
    auto [c, span] = tracer->Start(ctx, "op", start);
    span->End();
    benchmark::DoNotOptimize(c);
    ++made;
  }
  ksvotlp::provider::Shutdown(*config);
  state.counters["dropped"] = static_cast<double>(made - collector.Spans());
  SetTracerProvider(nullptr);
  SetTextMapPropagator(nullptr);
  platform::metric::SetMeterProvider(nullptr);
}
BENCHMARK(BM_SpanTelemetryProvider);

}  // namespace

BENCHMARK_MAIN();
