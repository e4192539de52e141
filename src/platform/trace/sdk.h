// The tracing SDK behind the API of trace.h: a provider whose spans record their data and hand
// it, once ended, to a span processor; an always-on sampler; and the batching span processor
// that queues ended spans and hands them to an exporter in batches on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "platform/trace/trace.h"

namespace platform::trace {

// What a process is known by: attributes and the schema URL they follow.
struct Resource {
  std::vector<Attribute> attributes;
  std::string schemaURL;
};

struct InstrumentationLibrary {
  std::string name;
  std::string version;
  std::string schemaURL;  // the schema its attribute names follow; empty: none
};

enum class StatusCode { Unset = 0, Error = 1, Ok = 2 };

struct Event {
  std::string name;
  base::Clock::SystemTime time;
  std::vector<Attribute> attributes;
};

// Everything a span recorded, as handed to processors and exporters when it ends.
struct SpanData {
  SpanContext context;
  SpanContext parent;  // invalid for a root span
  std::string name;
  SpanKind kind = SpanKind::Internal;
  base::Clock::SystemTime startTime;
  base::Clock::SystemTime endTime;
  std::vector<Attribute> attributes;
  int droppedAttributes = 0;
  std::vector<Event> events;
  int droppedEvents = 0;
  std::vector<Link> links;
  int droppedLinks = 0;
  StatusCode statusCode = StatusCode::Unset;
  std::string statusMessage;
  InstrumentationLibrary library;
  std::shared_ptr<const Resource> resource;
};

// How much one span keeps; what is over the limit is counted as dropped.
struct SpanLimits {
  int attributeCount = 128;
  int eventCount = 128;
  int linkCount = 128;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual base::Error ExportSpans(const base::Context& ctx, std::span<const SpanData> spans) = 0;
  // Flushes and releases the exporter; later calls do nothing.
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  virtual base::Error ForceFlush(const base::Context& ctx) = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual bool ShouldSample(const SpanContext& parent, const TraceID& traceID,
                            std::string_view name, SpanKind kind) const = 0;
};
// Records and samples every span.
std::shared_ptr<Sampler> AlwaysSample();

struct BatchSpanProcessorOptions {
  size_t maxQueueSize = 2048;
  size_t maxExportBatchSize = 10;
  std::chrono::milliseconds batchTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds exportTimeout = std::chrono::seconds(30);
};

// Queues ended spans (dropping those that find the queue full, so that traced code never
// waits) and exports them in batches of at most maxExportBatchSize: as soon as a batch is full,
// and at the latest batchTimeout after the previous export. Each export is bounded by
// exportTimeout. Export failures go to the telemetry error handler.
class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                     BatchSpanProcessorOptions options = {});
  ~BatchSpanProcessor() override;
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void OnEnd(SpanData span) override;
  // Exports everything queued before the call; waits no longer than ctx allows.
  base::Error ForceFlush(const base::Context& ctx) override;
  // Stops the thread after exporting what is queued, then shuts the exporter down.
  base::Error Shutdown(const base::Context& ctx) override;

  uint64_t Dropped() const;

 private:
  void run(std::stop_token stop);
  void exportBatch(std::vector<SpanData> batch);

  const std::shared_ptr<SpanExporter> exporter_;
  const BatchSpanProcessorOptions options_;
  mutable std::mutex mu_;  // guards queue_, dropped_, flushWanted_, exported_, enqueued_, shutDown_
  std::condition_variable_any wake_;      // spans queued, flush asked for, stop
  std::condition_variable_any progress_;  // a batch was exported
  std::deque<SpanData> queue_;
  uint64_t dropped_ = 0;
  uint64_t enqueued_ = 0;  // spans accepted so far
  uint64_t exported_ = 0;  // spans taken from the queue and handed to the exporter
  bool flushWanted_ = false;
  bool shutDown_ = false;
  std::jthread thread_;
};

struct TracerProviderOptions {
  std::shared_ptr<Sampler> sampler = AlwaysSample();
  std::shared_ptr<SpanProcessor> processor;  // none: spans are recorded and dropped
  std::shared_ptr<const Resource> resource = std::make_shared<Resource>();
  SpanLimits limits;
  const base::Clock* clock = &base::RealClock();
};

// The recording provider. Install it with SetTracerProvider; Shutdown ends the processor.
class SdkTracerProvider final : public TracerProvider,
                                public std::enable_shared_from_this<SdkTracerProvider> {
 public:
  static std::shared_ptr<SdkTracerProvider> New(TracerProviderOptions options);

  TracerPtr GetTracer(std::string_view instrumentationName) override;
  // One tracer per name, version and schema URL.
  TracerPtr GetTracer(std::string_view instrumentationName, std::string_view version,
                      std::string_view schemaURL = "");
  base::Error ForceFlush(const base::Context& ctx);
  // Flushes and shuts the processor down; spans started afterwards record nothing.
  base::Error Shutdown(const base::Context& ctx);

  struct State;

 private:
  explicit SdkTracerProvider(std::shared_ptr<State> state);
  // Tracers and spans share the state; the provider alone holds the tracers, so that nothing
  // holds itself.
  std::shared_ptr<State> state_;
  std::mutex mu_;  // guards tracers_
  std::map<std::tuple<std::string, std::string, std::string>, TracerPtr> tracers_;
};

// The process-wide handler of telemetry errors (export failures and the like); by default it
// writes them to standard error. Safe to call from any thread.
using ErrorHandler = std::function<void(const base::Error&)>;
void SetErrorHandler(ErrorHandler handler);
void HandleError(const base::Error& err);

}  // namespace platform::trace
