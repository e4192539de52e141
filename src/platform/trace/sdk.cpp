/*
 * Creates spans, collects what is recorded on them and exports them in batches. A provider hands
 * out tracers; a tracer's Start asks the sampler and returns either a recording span or one that
 * only carries its identifiers. End moves the finished data to the processor, which queues it for
 * a background thread that calls the exporter. Provider, tracers and recording spans share one
 * state object with the options and the shutdown flag. Shutdown first stops new spans from
 * entering, then drains the queue, then shuts the exporter down. Export failures go to the
 * process-wide error handler.
 */
#include "platform/trace/sdk.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>

namespace platform::trace {

// Held by shared pointer from tracers and spans as well, so they stay usable after the provider
// object is gone. The options are set in New before anything else can see them and are read
// without a lock.
struct SdkTracerProvider::State {
  TracerProviderOptions options;
  std::atomic<bool> shutDown{false};
};

namespace {

// Random identifiers; a generator per thread, seeded once from the system's source.
template <size_t N>
std::array<uint8_t, N> randomID() {
  // Each ID size has its own instantiation and so its own generator per thread; no lock is needed.
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
      seed = std::random_device{}();
    }
    return std::mt19937_64(seed);
  }();
  std::array<uint8_t, N> id{};
  // The array starts as zeros, so the loop runs at least once; it repeats on an all-zero result,
  // which would not be a valid ID.
  while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; })) {
    // One 64-bit draw fills eight bytes: two draws for a trace ID of 16, one for a span ID of 8.
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = gen();
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
  }
  return id;
}

class alwaysOn final : public Sampler {
 public:
  bool ShouldSample(const SpanContext&, const TraceID&, std::string_view, SpanKind) const override {
    return true;
  }
};

class recordingSpan final : public Span {
 public:
  recordingSpan(std::shared_ptr<SdkTracerProvider::State> state, SpanData data)
      : state_(std::move(state)), data_(std::move(data)) {}

  SpanContext Context() const override { return data_.context; }
  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return !ended_;
  }
  void SetAttribute(std::string_view key, AttributeValue value) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    setAttribute(data_.attributes, data_.droppedAttributes, key, std::move(value),
                 state_->options.limits.attributeCount);
  }
  void AddEvent(std::string_view name, std::vector<Attribute> attributes) override {
    const auto now = state_->options.clock->Now();
    std::lock_guard lock(mu_);
    if (ended_) return;
    // The earliest events are kept. With a limit of 2, the third event is only counted.
    if (static_cast<int>(data_.events.size()) >= state_->options.limits.eventCount) {
      ++data_.droppedEvents;
      return;
    }
    data_.events.push_back(Event{std::string(name), now, std::move(attributes)});
  }
  void SetError(std::string_view description) override {
    std::lock_guard lock(mu_);
    // Ok is final: an error reported later does not replace it, while SetOk does replace an
    // earlier error.
    if (ended_ || data_.statusCode == StatusCode::Ok) return;
    data_.statusCode = StatusCode::Error;
    data_.statusMessage = std::string(description);
  }
  void SetOk() override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    data_.statusCode = StatusCode::Ok;
    data_.statusMessage.clear();  // a description belongs to an error only
  }
  void End() override {
    const auto now = state_->options.clock->Now();
    SpanData done;
    {
      std::lock_guard lock(mu_);
      // A second End does nothing, so a span reaches the processor at most once.
      if (ended_) return;
      ended_ = true;
      data_.endTime = now;
      // The data leaves the span here; ended_ was set under the same lock, so the setters will not
      // write to what is left behind.
      done = std::move(data_);
    }
    // Called after the span's lock is released, so the processor's work does not block other users
    // of the span. Spans that end after shutdown are discarded.
    if (state_->options.processor && !state_->shutDown.load()) {
      state_->options.processor->OnEnd(std::move(done));
    }
  }

  // An existing key is overwritten; a new one beyond the limit is dropped.
  static void setAttribute(std::vector<Attribute>& attrs, int& dropped, std::string_view key,
                           AttributeValue value, int limit) {
    for (auto& a : attrs) {
      if (a.key == key) {
        a.value = std::move(value);
        return;
      }
    }
    // Checked after the search, so existing keys can still be updated when the list is full.
    if (static_cast<int>(attrs.size()) >= limit) {
      ++dropped;
      return;
    }
    attrs.push_back(Attribute{std::string(key), std::move(value)});
  }

 private:
  const std::shared_ptr<SdkTracerProvider::State> state_;
  mutable std::mutex mu_;  // guards data_ and ended_
  SpanData data_;
  bool ended_ = false;
};

class sdkTracer final : public Tracer {
 public:
  sdkTracer(std::shared_ptr<SdkTracerProvider::State> state, InstrumentationLibrary library)
      : state_(std::move(state)), library_(std::move(library)) {}

  std::pair<base::Context, SpanPtr> Start(const base::Context& parent, std::string_view name,
                                          const StartOptions& options) override {
    const SpanContext parentSC = SpanFromContext(parent)->Context();
    SpanContext sc;
    // A child stays in its parent's trace; without a valid parent a new trace begins.
    sc.traceID = parentSC.IsValid() ? parentSC.traceID : randomID<16>();
    sc.spanID = randomID<8>();
    const auto& o = state_->options;
    // After shutdown the sampler is not even asked, and spans started from then on do not record.
    sc.sampled = !state_->shutDown.load() &&
                 o.sampler->ShouldSample(parentSC, sc.traceID, name, options.kind);
    if (!sc.sampled) {
      // Still gets its own identifiers and goes into the context, so that its children and
      // outgoing headers continue the same trace.
      SpanPtr span = NonRecordingSpan(sc);
      return {ContextWithSpan(parent, span), span};
    }
    SpanData data;
    data.context = sc;
    data.parent = parentSC.IsValid() ? parentSC : SpanContext{};
    data.name = std::string(name);
    data.kind = options.kind;
    data.startTime = o.clock->Now();
    for (const auto& a : options.attributes) {
      // Shares the span's own routine, so starting attributes obey the same limit and overwrite
      // rule. No lock is needed because the span does not exist yet.
      recordingSpan::setAttribute(data.attributes, data.droppedAttributes, a.key, a.value,
                                  o.limits.attributeCount);
    }
    for (const auto& l : options.links) {
      if (static_cast<int>(data.links.size()) >= o.limits.linkCount) {
        ++data.droppedLinks;
        continue;
      }
      data.links.push_back(l);
    }
    data.library = library_;
    data.resource = o.resource;
    SpanPtr span = std::make_shared<recordingSpan>(state_, std::move(data));
    return {ContextWithSpan(parent, span), span};
  }

 private:
  const std::shared_ptr<SdkTracerProvider::State> state_;
  const InstrumentationLibrary library_;
};

std::mutex& handlerMu() {
  static auto* mu = new std::mutex();  // lives until the process ends
  return *mu;
}
ErrorHandler& handlerSlot() {
  static auto* h = new ErrorHandler();  // guarded by handlerMu()
  return *h;
}

}  // namespace

std::shared_ptr<Sampler> AlwaysSample() { return std::make_shared<alwaysOn>(); }

void SetErrorHandler(ErrorHandler handler) {
  std::lock_guard lock(handlerMu());
  handlerSlot() = std::move(handler);
}

void HandleError(const base::Error& err) {
  if (!err) return;
  // The handler is copied and then called without the lock, so it may itself call SetErrorHandler
  // or HandleError without deadlock.
  ErrorHandler h;
  {
    std::lock_guard lock(handlerMu());
    h = handlerSlot();
  }
  if (h) {
    h(err);
  } else {
    std::fprintf(stderr, "telemetry: %s\n", err.Text().c_str());
  }
}

// ---- provider ----

std::shared_ptr<SdkTracerProvider> SdkTracerProvider::New(TracerProviderOptions options) {
  auto state = std::make_shared<State>();
  // The defaults are filled in here because the tracers and spans use sampler and clock without a
  // null check. The processor may stay null, and its users test for that.
  if (!options.sampler) options.sampler = AlwaysSample();
  if (!options.resource) options.resource = std::make_shared<Resource>();
  if (!options.clock) options.clock = &base::RealClock();
  state->options = std::move(options);
  return std::shared_ptr<SdkTracerProvider>(new SdkTracerProvider(std::move(state)));
}

SdkTracerProvider::SdkTracerProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}

TracerPtr SdkTracerProvider::GetTracer(std::string_view instrumentationName) {
  return GetTracer(instrumentationName, "");
}

TracerPtr SdkTracerProvider::GetTracer(std::string_view name, std::string_view version,
                                       std::string_view schemaURL) {
  std::lock_guard lock(mu_);
  InstrumentationLibrary library{std::string(name), std::string(version), std::string(schemaURL)};
  // The key copies the strings, since library is moved into the tracer below. Equal name, version
  // and schema URL give the same tracer object.
  auto key = std::make_tuple(library.name, library.version, library.schemaURL);
  auto it = tracers_.find(key);
  if (it == tracers_.end()) {
    it = tracers_.emplace(key, std::make_shared<sdkTracer>(state_, std::move(library))).first;
  }
  return it->second;
}

base::Error SdkTracerProvider::ForceFlush(const base::Context& ctx) {
  if (!state_->options.processor) return {};
  return state_->options.processor->ForceFlush(ctx);
}

base::Error SdkTracerProvider::Shutdown(const base::Context& ctx) {
  // The exchange lets only the first call through to the processor, even when several threads call
  // at once.
  if (state_->shutDown.exchange(true)) return {};
  if (!state_->options.processor) return {};
  return state_->options.processor->Shutdown(ctx);
}

// ---- batching processor ----

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                                       BatchSpanProcessorOptions options)
    : exporter_(std::move(exporter)), options_(options) {
  // Started in the constructor body, when the members that run uses are already initialised.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  // Nothing to report to at destruction: Shutdown is where failures are returned.
  (void)Shutdown(base::Context::Background());
}

// Does no exporting itself: the caller only queues the span. When the queue is full the new span
// is dropped and counted, and those already waiting are kept.
void BatchSpanProcessor::OnEnd(SpanData span) {
  {
    std::lock_guard lock(mu_);
    if (shutDown_) return;
    if (queue_.size() >= options_.maxQueueSize) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(span));
    ++enqueued_;
    // Below a full batch the thread is not woken; the span waits for the batch timeout at the
    // latest, or for a flush.
    if (queue_.size() < options_.maxExportBatchSize) return;
  }
  wake_.notify_all();
}

uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BatchSpanProcessor::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    const auto deadline = std::chrono::steady_clock::now() + options_.batchTimeout;
    // Returns on a full batch, a flush, a stop request or the deadline. What happens next depends
    // on the state read below, so the return value is not needed.
    wake_.wait_until(lock, stop, deadline,
                     [&] { return queue_.size() >= options_.maxExportBatchSize || flushWanted_; });
    const bool stopping = stop.stop_requested();
    // On a flush or a stop, drain the whole queue batch by batch; otherwise one batch.
    const bool drain = stopping || flushWanted_;
    // Cleared before the lock is released for exporting, so a flush requested meanwhile sets it
    // again and the next wait returns at once.
    flushWanted_ = false;
    // With a batch size of 2 and 5 spans queued, a drain exports 2, 2 and 1. Without a drain one
    // batch of 2 goes out; the 3 left still fill a batch, so the next wait does not block.
    do {
      std::vector<SpanData> batch;
      while (!queue_.empty() && batch.size() < options_.maxExportBatchSize) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (batch.empty()) break;
      const size_t n = batch.size();
      // Exporting may be slow, so the lock is released to let spans keep ending in the meantime.
      lock.unlock();
      exportBatch(std::move(batch));
      lock.lock();
      // Counts spans that are done with, also when their export failed; otherwise a flush waiting
      // for them would not finish.
      exported_ += n;
      progress_.notify_all();
    } while (drain);
    progress_.notify_all();
    if (stopping) return;
  }
}

void BatchSpanProcessor::exportBatch(std::vector<SpanData> batch) {
  // An exception leaving the thread function would end the process, so it is reported like a
  // returned error. A failed batch is not queued again.
  try {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), options_.exportTimeout);
    base::Error err = exporter_->ExportSpans(ctx, batch);
    cancel();
    if (err) HandleError(base::Wrap(err, "export spans"));
  } catch (const std::exception& e) {
    HandleError(base::Errorf("export spans: {}", e.what()));
  }
}

base::Error BatchSpanProcessor::ForceFlush(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (shutDown_) return {};
  // Dropped spans are not in enqueued_, so the flush does not wait for them. With 10 enqueued so
  // far it returns once exported_ reaches 10, whatever is added later.
  const uint64_t target = enqueued_;
  flushWanted_ = true;
  wake_.notify_all();
  const auto done = [&] { return exported_ >= target; };
  if (auto d = ctx.Deadline()) {
    if (!progress_.wait_until(lock, ctx.StopToken(), *d, done)) {
      // The wait can reach the deadline before the context itself reports an error, hence the
      // fallback.
      return ctx.Err() ? ctx.Err() : base::ErrDeadlineExceeded;
    }
  } else if (!progress_.wait(lock, ctx.StopToken(), done)) {
    return ctx.Err();
  }
  return {};
}

base::Error BatchSpanProcessor::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (shutDown_) return {};
    // Must be set before the stop request: OnEnd then adds nothing more, and the final drain
    // covers every span that was accepted.
    shutDown_ = true;
  }
  thread_.request_stop();
  wake_.notify_all();
  // Joined without holding mu_, which the thread needs in order to finish.
  thread_.join();  // the thread drains the queue before it returns
  return exporter_->Shutdown(ctx);
}

}  // namespace platform::trace
