// The cost the traced code pays for one span started and ended, with the tracing provider off
// (the global stand-in) and on (recording, batching to an exporter that drops the batches).
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
