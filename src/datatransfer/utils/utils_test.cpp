/*
 * Checks span opening and the identity readers against a provider that records in memory. The
 * fixture installs the provider globally for each of its tests and removes it afterwards, because
 * the tests outside the fixture expect none. Spans are linked through the context: each Start puts
 * its span into the context it returns, and a Start on that context finds it as the parent.
 */
#include "datatransfer/utils/utils.h"

#include <gtest/gtest.h>

#include <mutex>

namespace datatransfer::utils {
namespace {

namespace trace = platform::trace;

// A provider that keeps every span it starts, as an exporting one would record them.
class RecordingProvider : public trace::TracerProvider, public trace::Tracer {
 public:
  // Keeps attributes as a list in the order they were set, so a comparison also catches a changed
  // order or a key that was set twice.
  struct Recorded : trace::Span {
    trace::SpanContext sc;
    trace::SpanContext parent;
    std::string name;
    std::vector<std::pair<std::string, trace::AttributeValue>> attributes;
    bool ended = false;

    trace::SpanContext Context() const override { return sc; }
    bool IsRecording() const override { return true; }
    void SetAttribute(std::string_view key, trace::AttributeValue value) override {
      attributes.emplace_back(std::string(key), std::move(value));
    }
    void End() override { ended = true; }
  };

  trace::TracerPtr GetTracer(std::string_view name) override {
    instrumentation = std::string(name);
    // The provider is its own tracer. The empty deleter makes this a non-owning pointer, so the
    // provider must outlive its use; the fixture's member and the global registration hold it.
    return std::shared_ptr<trace::Tracer>(this, [](trace::Tracer*) {});
  }

  std::pair<base::Context, trace::SpanPtr> Start(const base::Context& parent, std::string_view name,
                                                 const trace::StartOptions&) override {
    auto span = std::make_shared<Recorded>();
    span->name = std::string(name);
    span->parent = trace::SpanFromContext(parent)->Context();
    // A child continues the trace of a valid parent; a root span always gets trace 1. Span IDs
    // count up from 1, so the outer span of a test is 1 and its child is 2.
    span->sc.traceID = span->parent.IsValid() ? span->parent.traceID : trace::TraceID{1};
    span->sc.spanID = trace::SpanID{static_cast<uint8_t>(++count)};
    span->sc.sampled = true;
    return {trace::ContextWithSpan(parent, span), span};
  }

  std::string instrumentation;
  int count = 0;
};

using Attrs = std::vector<std::pair<std::string, trace::AttributeValue>>;

class StartTest : public testing::Test {
 protected:
  void SetUp() override { trace::SetTracerProvider(provider_); }
  // Without this the recording provider would stay installed and NoProviderTest would get
  // recording spans.
  void TearDown() override { trace::SetTracerProvider(nullptr); }
  std::shared_ptr<RecordingProvider> provider_ = std::make_shared<RecordingProvider>();
};

TEST_F(StartTest, StampsTheRequestIdentityAndNestsSpans) {
  auto [outer, span] = Start(base::Context::Background(), "baseFileUploader.CreateFile");
  // The cast holds because, while the fixture's provider is installed, every span comes from its
  // Start.
  auto* first = static_cast<RecordingProvider::Recorded*>(span.get());
  EXPECT_EQ(provider_->instrumentation, "sync-app");
  EXPECT_EQ(first->name, "baseFileUploader.CreateFile");
  EXPECT_EQ(first->attributes, (Attrs{{"RequestID", ""}, {"DomainID", ""}, {"UserID", ""}}));
  EXPECT_FALSE(first->ended);  // the caller ends it

  // Built on `outer`, so the new context carries both the request values and the first span.
  // UserID is the number 42, not text, and is therefore stamped as empty.
  auto ctx = WithRequestValues(
      outer, {{"RequestID", std::string("r1")}, {"DomainID", std::string("d1")}, {"UserID", 42}});
  auto [inner, child] = Start(ctx, "PartTransfer.Upload");
  auto* second = static_cast<RecordingProvider::Recorded*>(child.get());
  EXPECT_EQ(second->parent, first->sc);
  EXPECT_EQ(second->attributes, (Attrs{{"RequestID", "r1"}, {"DomainID", "d1"}, {"UserID", ""}}));
  // The returned context must carry the very span that was returned, or later spans would hang
  // under the wrong parent.
  EXPECT_EQ(trace::SpanFromContext(inner), child);
}

TEST(CtxGetTest, ReadsTheRequestValuesMap) {
  const base::Context bare = base::Context::Background();
  EXPECT_EQ(CtxGet(bare, "UserID"), nullptr);
  EXPECT_EQ(CtxGetUserID(bare), "");
  auto ctx = WithRequestValues(bare, {{"RequestID", std::string("r")}, {"UserID", 7}});
  // A value stored under another key of the context does not count.
  ctx = base::Context::WithValue(ctx, "DomainID", std::string("elsewhere"));
  EXPECT_EQ(CtxGetRequestID(ctx), "r");
  EXPECT_EQ(CtxGetDomainID(ctx), "");
  EXPECT_EQ(CtxGetUserID(ctx), "");
  // The value is there although the text reader gave an empty result: CtxGet hands out any type,
  // and only the text readers filter.
  ASSERT_NE(CtxGet(ctx, "UserID"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*CtxGet(ctx, "UserID")), 7);
}

TEST(NoProviderTest, SpansRecordNothingButKeepTheirParent) {
  auto [ctx, span] = Start(base::Context::Background(), "op");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_FALSE(span->Context().IsValid());
  trace::SpanContext sc;
  sc.traceID = trace::TraceID{9};
  sc.spanID = trace::SpanID{8};
  auto parent = trace::ContextWithSpan(base::Context::Background(), trace::NonRecordingSpan(sc));
  auto [childCtx, child] = Start(parent, "child");
  // With no provider the child takes over the parent's identity, trace 9 and span 8, so a trace
  // begun elsewhere is not cut off here.
  EXPECT_EQ(child->Context(), sc);
  span->End();
  child->End();
}

}  // namespace
}  // namespace datatransfer::utils
