#include "platform/trace/propagation.h"

#include <gtest/gtest.h>

#include <map>

namespace platform::trace {
namespace {

struct MapCarrier : TextMapCarrier {
  std::map<std::string, std::string, std::less<>> m;
  std::string Get(std::string_view k) const override {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  }
  void Set(std::string_view k, std::string v) override { m[std::string(k)] = std::move(v); }
};

TEST(TraceContextTest, InjectsAndExtractsTheCurrentSpan) {
  SpanContext sc;
  for (int i = 0; i < 16; ++i) sc.traceID[i] = uint8_t(0x10 + i);
  for (int i = 0; i < 8; ++i) sc.spanID[i] = uint8_t(0xa0 + i);
  sc.sampled = true;
  auto ctx = ContextWithSpan(base::Context::Background(), NonRecordingSpan(sc));
  auto p = CompositePropagator({TraceContext()});
  MapCarrier carrier;
  p->Inject(ctx, carrier);
  EXPECT_EQ(carrier.Get("traceparent"), "00-101112131415161718191a1b1c1d1e1f-a0a1a2a3a4a5a6a7-01");
  EXPECT_EQ(SpanFromContext(p->Extract(base::Context::Background(), carrier))->Context(), sc);

  MapCarrier none;
  p->Inject(base::Context::Background(), none);  // no span: nothing written
  EXPECT_TRUE(none.m.empty());
}

TEST(TraceContextTest, RefusesMalformedHeaders) {
  const std::vector<std::string> bad = {
      "",
      "00-101112131415161718191a1b1c1d1e1f-a0a1a2a3a4a5a6a7",        // no flags
      "00-101112131415161718191A1B1C1D1E1F-a0a1a2a3a4a5a6a7-01",     // upper case
      "00-00000000000000000000000000000000-a0a1a2a3a4a5a6a7-01",     // zero trace ID
      "00-101112131415161718191a1b1c1d1e1f-0000000000000000-01",     // zero span ID
      "ff-101112131415161718191a1b1c1d1e1f-a0a1a2a3a4a5a6a7-01",     // forbidden version
      "00-101112131415161718191a1b1c1d1e1f-a0a1a2a3a4a5a6a7-01-xx",  // extra on version 0
  };
  for (const auto& h : bad) {
    MapCarrier c;
    c.Set("traceparent", h);
    EXPECT_FALSE(SpanFromContext(TraceContext()->Extract(base::Context::Background(), c))
                     ->Context()
                     .IsValid())
        << h;
  }
  MapCarrier later;
  later.Set("traceparent", "01-101112131415161718191a1b1c1d1e1f-a0a1a2a3a4a5a6a7-00-more");
  const SpanContext sc =
      SpanFromContext(TraceContext()->Extract(base::Context::Background(), later))->Context();
  EXPECT_TRUE(sc.IsValid());
  EXPECT_FALSE(sc.sampled);
}

}  // namespace
}  // namespace platform::trace
