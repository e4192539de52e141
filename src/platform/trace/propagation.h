// Carrying the current span and its baggage across a process boundary in text headers: W3C
// Trace Context ("traceparent"), W3C Baggage ("baggage"), a composite of propagators, and the
// process-wide propagator.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "platform/trace/trace.h"

namespace platform::trace {

class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The value of `key`, empty when absent; keys are compared as the carrier's protocol does.
  virtual std::string Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string value) = 0;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const base::Context& ctx, TextMapCarrier& carrier) const = 0;
  // The context with what the carrier holds; `ctx` unchanged when it holds nothing valid.
  virtual base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const = 0;
  virtual std::vector<std::string> Fields() const = 0;
};
using TextMapPropagatorPtr = std::shared_ptr<const TextMapPropagator>;

// "traceparent": "00-" 32 hex digits of trace ID "-" 16 of span ID "-" 2 of flags (01: sampled).
TextMapPropagatorPtr TraceContext();
// Baggage: name-value pairs that travel with a request, each with optional properties (kept as
// their header text, e.g. "ttl=30;private").
struct BaggageMember {
  std::string key;
  std::string value;  // decoded
  std::string properties;
  friend bool operator==(const BaggageMember&, const BaggageMember&) = default;
};
using Baggage = std::vector<BaggageMember>;
base::Context ContextWithBaggage(const base::Context& parent, Baggage baggage);
// The baggage a context carries; empty when none.
Baggage BaggageFromContext(const base::Context& ctx);

// "baggage": comma-separated key=value members with ";"-separated properties, values
// percent-encoded. A header that breaks the syntax or the limits (180 members, 4096 bytes per
// member, 8192 in all) is ignored as a whole.
TextMapPropagatorPtr W3CBaggage();
// Runs each propagator in order.
TextMapPropagatorPtr CompositePropagator(std::vector<TextMapPropagatorPtr> propagators);

// The process-wide propagator; one that does nothing until set.
TextMapPropagatorPtr GetTextMapPropagator();
void SetTextMapPropagator(TextMapPropagatorPtr propagator);

}  // namespace platform::trace
