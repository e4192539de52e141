// A small tracing API in the shape of OpenTelemetry's: a process-wide tracer provider, tracers
// named by instrumentation, spans with attributes that travel in a base::Context.
//
// Until an exporting provider is installed with SetTracerProvider, the global provider hands
// out spans that record nothing and cost next to nothing. Tracers obtained from the global
// provider follow whatever provider is installed later, so a tracer may be taken at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context/context.h"

namespace platform::trace {

// An attribute's value: a boolean, a 64-bit integer, a double or a text, or a list of one of
// these. std::monostate stands for a value of no known type, which exporters write as
// invalid.
using AttributeValue =
    std::variant<bool, int64_t, double, std::string, std::vector<bool>, std::vector<int64_t>,
                 std::vector<double>, std::vector<std::string>, std::monostate>;

struct Attribute {
  std::string key;
  AttributeValue value;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

// The identity of a span that children refer to; all zero: no span.
struct SpanContext {
  TraceID traceID{};
  SpanID spanID{};
  bool sampled = false;

  bool IsValid() const;
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

enum class SpanKind { Internal, Server, Client, Producer, Consumer };

// A reference from a span to another span, possibly of another trace.
struct Link {
  SpanContext context;
  std::vector<Attribute> attributes;
};

// Span start options; most callers give none.
struct StartOptions {
  SpanKind kind = SpanKind::Internal;
  std::vector<Attribute> attributes;
  std::vector<Link> links;
};

class Span {
 public:
  virtual ~Span() = default;
  virtual SpanContext Context() const = 0;
  virtual bool IsRecording() const = 0;
  virtual void SetAttribute(std::string_view key, AttributeValue value) = 0;
  virtual void AddEvent(std::string_view /*name*/, std::vector<Attribute> /*attributes*/ = {}) {}
  // Marks the span failed (with a description) or ok; a span is neither until told.
  virtual void SetError(std::string_view /*description*/) {}
  virtual void SetOk() {}
  // Ends the span; later calls do nothing.
  virtual void End() = 0;
};
using SpanPtr = std::shared_ptr<Span>;

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span as a child of the span in `parent`, if any. Returns the context that carries
  // the new span, and the span; the caller ends it.
  virtual std::pair<base::Context, SpanPtr> Start(const base::Context& parent,
                                                  std::string_view name,
                                                  const StartOptions& options = {}) = 0;
};
using TracerPtr = std::shared_ptr<Tracer>;

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual TracerPtr GetTracer(std::string_view instrumentationName) = 0;
};
using TracerProviderPtr = std::shared_ptr<TracerProvider>;

// The global provider. Before SetTracerProvider it is the delegating stand-in described above.
TracerProviderPtr GetTracerProvider();
// Installs the provider that tracers of the global provider use from now on. Handing back the
// global provider itself (a saved GetTracerProvider()) keeps the one installed.
void SetTracerProvider(TracerProviderPtr provider);

// The span a context carries (a non-recording span with an invalid context when none).
SpanPtr SpanFromContext(const base::Context& ctx);
base::Context ContextWithSpan(const base::Context& parent, SpanPtr span);

// A span that records nothing and carries `sc` so that children keep their parent's identity.
SpanPtr NonRecordingSpan(SpanContext sc);

}  // namespace platform::trace
