/*
 * Checks the propagators through an in-memory carrier: what Inject writes is compared as exact
 * header text, then extracted into a background context and compared with the original. Malformed
 * headers are run from tables and must leave the context without a span or baggage. The last test
 * sends both kinds through one composite.
 */
#include "platform/trace/propagation.h"

#include <gtest/gtest.h>

#include <map>

namespace platform::trace {
namespace {

// Keys are compared exactly, case included. The transparent std::less<> lets find take a
// string_view without building a string.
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
  // Consecutive byte values make a swapped or shifted byte visible in the expected hex text.
  for (int i = 0; i < 16; ++i) sc.traceID[i] = uint8_t(0x10 + i);
  for (int i = 0; i < 8; ++i) sc.spanID[i] = uint8_t(0xa0 + i);
  sc.sampled = true;
  auto ctx = ContextWithSpan(base::Context::Background(), NonRecordingSpan(sc));
  // A composite of one also checks that calls are passed on to the member.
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
    // The background context has no span, so a valid span context here could only come from the
    // bad header.
    EXPECT_FALSE(SpanFromContext(TraceContext()->Extract(base::Context::Background(), c))
                     ->Context()
                     .IsValid())
        << h;
  }
  MapCarrier later;
  // Version 01 with 60 characters: the dash at index 55 allows the extra field, and flags 00 mean
  // not sampled.
  later.Set("traceparent", "01-101112131415161718191a1b1c1d1e1f-a0a1a2a3a4a5a6a7-00-more");
  const SpanContext sc =
      SpanFromContext(TraceContext()->Extract(base::Context::Background(), later))->Context();
  EXPECT_TRUE(sc.IsValid());
  EXPECT_FALSE(sc.sampled);
}

TEST(BaggageTest, RoundTripsMembersWithEncodedValuesAndProperties) {
  // The value holds a two-byte UTF-8 letter, a comma, a space and a semicolon, each of which must
  // be escaped; the properties must come back exactly as given.
  const Baggage b = {{"user", "Zoë, 1;2", ""}, {"tier", "gold", "ttl=30;private"}};
  MapCarrier carrier;
  W3CBaggage()->Inject(ContextWithBaggage(base::Context::Background(), b), carrier);
  EXPECT_EQ(carrier.Get("baggage"), "user=Zo%C3%AB%2C%201%3B2,tier=gold;ttl=30;private");
  EXPECT_EQ(BaggageFromContext(W3CBaggage()->Extract(base::Context::Background(), carrier)), b);

  MapCarrier none;  // no baggage: no header
  W3CBaggage()->Inject(base::Context::Background(), none);
  EXPECT_TRUE(none.m.empty());
}

TEST(BaggageTest, ExtractsTheHeaderOrNothingOfIt) {
  // With "a=" in front this makes 4102 bytes, over the member limit but well under the 8192 for
  // the header, so the member check is what refuses it.
  const std::string longValue(4100, 'v');
  std::string tooMany;
  // These 181 members take only 1156 bytes, so it is the count that breaks the limit, not the
  // size.
  for (int i = 0; i < 181; ++i) tooMany += (i ? ",k" : "k") + std::to_string(i) + "=v";
  struct Case {
    std::string header;
    Baggage want;  // empty: the header is ignored
  };
  // The first four are accepted: trimming and decoding, a repeated key, properties kept with their
  // inner spaces, and an empty value. The others each break one rule.
  const std::vector<Case> cases = {
      {" a = 1 , b=%41 ", {{"a", "1", ""}, {"b", "A", ""}}},
      {"a=1,a=2", {{"a", "2", ""}}},
      {"a=1;flag;p = x", {{"a", "1", "flag;p = x"}}},
      {"a=", {{"a", "", ""}}},
      {"a=1,noequals", {}},
      {"a b=1", {}},
      {"a=\"quoted\"", {}},
      {"a=%4", {}},
      {"a=%zz", {}},
      {"a=1;bad key", {}},
      {"a=" + longValue, {}},
      {tooMany, {}},
  };
  for (const auto& c : cases) {
    MapCarrier carrier;
    carrier.Set("baggage", c.header);
    EXPECT_EQ(BaggageFromContext(W3CBaggage()->Extract(base::Context::Background(), carrier)),
              c.want)
        << c.header.substr(0, 40);
  }
}

TEST(BaggageTest, CompositeCarriesSpanAndBaggageTogether) {
  SpanContext sc;
  // One nonzero byte in each ID is enough for the context to count as valid and be written.
  sc.traceID[0] = 1;
  sc.spanID[0] = 2;
  auto ctx = ContextWithBaggage(ContextWithSpan(base::Context::Background(), NonRecordingSpan(sc)),
                                {{"k", "v", ""}});
  auto p = CompositePropagator({TraceContext(), W3CBaggage()});
  // The field names follow the order in which the propagators were given.
  EXPECT_EQ(p->Fields(), (std::vector<std::string>{"traceparent", "baggage"}));
  MapCarrier carrier;
  p->Inject(ctx, carrier);
  auto out = p->Extract(base::Context::Background(), carrier);
  EXPECT_EQ(SpanFromContext(out)->Context().traceID, sc.traceID);
  EXPECT_EQ(BaggageFromContext(out), (Baggage{{"k", "v", ""}}));
}

}  // namespace
}  // namespace platform::trace
