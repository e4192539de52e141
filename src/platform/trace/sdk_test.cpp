/*
 * Tests the tracing SDK from both ends: the spans a provider records, read back through a
 * processor that keeps them, and the batching processor, watched through exporters that record,
 * block or fail. The batching processor exports on its own thread, so tests wait on a condition
 * variable or call Shutdown or ForceFlush before they look. An Error converts to true on failure,
 * hence EXPECT_FALSE where a call must succeed.
 */
#include "platform/trace/sdk.h"

#include <gtest/gtest.h>

#include <set>

namespace platform::trace {
namespace {

using namespace std::chrono_literals;

// Collects what it is given; tells the test when a number of spans has arrived.
class RecordingExporter : public SpanExporter {
 public:
  // Runs on the processor's thread, hence the lock. Unnamed spans add an empty name, so
  // names.size() counts spans.
  base::Error ExportSpans(const base::Context&, std::span<const SpanData> spans) override {
    std::lock_guard lock(mu);
    batchSizes.push_back(spans.size());
    for (const auto& s : spans) names.push_back(s.name);
    cv.notify_all();
    return {};
  }
  base::Error Shutdown(const base::Context&) override {
    std::lock_guard lock(mu);
    ++shutdowns;
    return {};
  }
  // Gives up after ten seconds, so a stuck processor fails the test instead of hanging it. Spans
  // that arrived before the call count too.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return names.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> batchSizes;
  std::vector<std::string> names;
  int shutdowns = 0;
};

// Hands each ended span to the test as it is.
class CapturingProcessor : public SpanProcessor {
 public:
  void OnEnd(SpanData span) override { spans.push_back(std::move(span)); }
  base::Error ForceFlush(const base::Context&) override { return {}; }
  base::Error Shutdown(const base::Context&) override { return {}; }
  std::vector<SpanData> spans;
};

TEST(SdkTracerTest, SpansCarryIdentityTimesAndWhatWasRecorded) {
  base::FakeClock clock;
  auto processor = std::make_shared<CapturingProcessor>();
  auto resource = std::make_shared<Resource>(Resource{{{"service.name", std::string("dt")}}, ""});
  auto provider =
      SdkTracerProvider::New({.processor = processor, .resource = resource, .clock = &clock});
  auto tracer = provider->GetTracer("lib", "1.0");

  auto [ctx, parent] = tracer->Start(base::Context::Background(), "parent");
  // The clock has not advanced since the parent started, so this is its start time; the child runs
  // from 5ms to 6ms after it.
  const base::Clock::SystemTime start = clock.Now();
  clock.Advance(5ms);
  auto [childCtx, child] = tracer->Start(ctx, "child",
                                         {.kind = SpanKind::Client,
                                          .attributes = {{"a", int64_t{1}}},
                                          .links = {{parent->Context(), {}}}});
  child->SetAttribute("a", int64_t{2});  // overwrites
  child->SetAttribute("b", true);
  for (int i = 0; i < 130; ++i) child->AddEvent("e");
  child->SetError("broken");
  clock.Advance(1ms);
  child->End();
  child->End();  // a second end does nothing
  parent->End();

  // Two entries although End is called three times; the child ended first and so comes first.
  ASSERT_EQ(processor->spans.size(), 2u);
  const SpanData& c = processor->spans[0];
  const SpanData& p = processor->spans[1];
  EXPECT_TRUE(p.context.IsValid());
  EXPECT_TRUE(p.context.sampled);
  EXPECT_FALSE(p.parent.IsValid());
  EXPECT_EQ(c.context.traceID, p.context.traceID);
  EXPECT_NE(c.context.spanID, p.context.spanID);
  EXPECT_EQ(c.parent, p.context);
  EXPECT_EQ(c.kind, SpanKind::Client);
  EXPECT_EQ(p.startTime, start);
  EXPECT_EQ(c.startTime, start + 5ms);
  EXPECT_EQ(c.endTime, start + 6ms);
  ASSERT_EQ(c.attributes.size(), 2u);
  EXPECT_EQ(c.attributes[0].value, AttributeValue(int64_t{2}));
  // 130 events against the default limit of 128: 128 kept, 2 counted as dropped.
  EXPECT_EQ(c.events.size(), 128u);
  EXPECT_EQ(c.droppedEvents, 2);
  ASSERT_EQ(c.links.size(), 1u);
  EXPECT_EQ(c.links[0].context, p.context);
  EXPECT_EQ(c.statusCode, StatusCode::Error);
  EXPECT_EQ(c.statusMessage, "broken");
  EXPECT_EQ(c.library.name, "lib");
  EXPECT_EQ(c.library.version, "1.0");
  // Compares pointers: the span shares the provider's resource object rather than holding an equal
  // copy.
  EXPECT_EQ(c.resource, resource);
  EXPECT_FALSE(child->IsRecording());
}

TEST(SdkTracerTest, RootSpansGetFreshTraceIDs) {
  auto provider = SdkTracerProvider::New({});
  auto tracer = provider->GetTracer("lib");
  std::set<TraceID> seen;
  for (int i = 0; i < 100; ++i) {
    auto [ctx, span] = tracer->Start(base::Context::Background(), "op");
    EXPECT_TRUE(span->Context().IsValid());
    seen.insert(span->Context().traceID);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// With the default batch size of 10, 25 spans make two full batches that go out unprompted; the
// last 5 stay queued until Shutdown.
TEST(BatchSpanProcessorTest, ExportsInBatchesOfAtMostTheLimitAndFlushesOnShutdown) {
  auto exporter = std::make_shared<RecordingExporter>();
  // A long batch timeout: only full batches and the shutdown send anything.
  auto processor = std::make_shared<BatchSpanProcessor>(
      exporter, BatchSpanProcessorOptions{.batchTimeout = std::chrono::hours(1)});
  auto provider = SdkTracerProvider::New({.processor = processor});
  auto tracer = provider->GetTracer("lib");
  for (int i = 0; i < 25; ++i) tracer->Start(base::Context::Background(), "op").second->End();
  ASSERT_TRUE(exporter->WaitFor(20));
  EXPECT_FALSE(provider->Shutdown(base::Context::Background()));
  // Taken only after Shutdown, which reaches the exporter's own Shutdown and needs mu there; held
  // earlier, it would deadlock.
  std::lock_guard lock(exporter->mu);
  EXPECT_EQ(exporter->names.size(), 25u);
  for (size_t n : exporter->batchSizes) EXPECT_LE(n, 10u);
  EXPECT_EQ(exporter->shutdowns, 1);
}

// One span is short of a full batch of 10, and nothing flushes before the wait, so only the timer
// can send it.
TEST(BatchSpanProcessorTest, ExportsAPartialBatchWhenTheTimeoutPasses) {
  auto exporter = std::make_shared<RecordingExporter>();
  BatchSpanProcessor processor(exporter, {.batchTimeout = 1ms});
  processor.OnEnd(SpanData{.name = "one"});
  EXPECT_TRUE(exporter->WaitFor(1));
}

// An exporter that holds the processor's thread until released, so the queue fills.
class BlockingExporter : public RecordingExporter {
 public:
  // The inner scope must end before the base call, which locks the same non-recursive mu. While it
  // waits, cv.wait gives mu up, so WaitEntered and Release can take it.
  base::Error ExportSpans(const base::Context& ctx, std::span<const SpanData> spans) override {
    {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return RecordingExporter::ExportSpans(ctx, spans);
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }
  bool entered = false, released = false;
};

// The first 10 spans make a full batch, which the thread takes out and holds. Of the next 25, 20
// fill the queue and 5 are dropped; after the release 10 + 20 = 30 have been exported.
TEST(BatchSpanProcessorTest, DropsSpansWhenTheQueueIsFullAndFlushExportsTheRest) {
  auto exporter = std::make_shared<BlockingExporter>();
  BatchSpanProcessor processor(exporter,
                               {.maxQueueSize = 20, .batchTimeout = std::chrono::hours(1)});
  for (int i = 0; i < 10; ++i) processor.OnEnd(SpanData{});
  ASSERT_TRUE(exporter->WaitEntered());  // the first batch is out of the queue, held
  for (int i = 0; i < 25; ++i) processor.OnEnd(SpanData{});
  EXPECT_EQ(processor.Dropped(), 5u);
  exporter->Release();
  EXPECT_FALSE(processor.ForceFlush(base::Context::Background()));
  std::lock_guard lock(exporter->mu);
  EXPECT_EQ(exporter->names.size(), 30u);
}

// A single span does not fill a batch, so Shutdown is what sends it. The export fails, yet
// Shutdown returns no error: the failure goes to the handler, once.
TEST(BatchSpanProcessorTest, ExportFailuresReachTheErrorHandler) {
  struct failing : RecordingExporter {
    base::Error ExportSpans(const base::Context&, std::span<const SpanData>) override {
      return base::NewError("collector down");
    }
  };
  std::mutex mu;
  std::vector<std::string> errors;
  SetErrorHandler([&](const base::Error& e) {
    std::lock_guard lock(mu);
    errors.push_back(e.Text());
  });
  {
    BatchSpanProcessor processor(std::make_shared<failing>(), {});
    processor.OnEnd(SpanData{});
    EXPECT_FALSE(processor.Shutdown(base::Context::Background()));
  }
  // The handler captures mu and errors by reference, so it must be replaced before these locals go
  // away.
  SetErrorHandler(nullptr);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "export spans: collector down");
}

}  // namespace
}  // namespace platform::trace
