#include "platform/trace/trace.h"

#include <gtest/gtest.h>

namespace platform::trace {
namespace {

// A provider whose spans say they record, so a test can tell where a span came from.
class MarkingProvider : public TracerProvider, public Tracer {
 public:
  struct Marked : Span {
    SpanContext Context() const override { return {}; }
    bool IsRecording() const override { return true; }
    void SetAttribute(std::string_view, AttributeValue) override {}
    void End() override {}
  };

  TracerPtr GetTracer(std::string_view) override {
    return std::shared_ptr<Tracer>(this, [](Tracer*) {});
  }
  std::pair<base::Context, SpanPtr> Start(const base::Context& parent, std::string_view,
                                          const StartOptions&) override {
    SpanPtr span = std::make_shared<Marked>();
    return {ContextWithSpan(parent, span), span};
  }
};

TEST(TracerProviderTest, HandingBackTheGlobalProviderKeepsSpansWorking) {
  const TracerProviderPtr saved = GetTracerProvider();
  const TracerPtr tracer = GetTracerProvider()->GetTracer("test");
  auto provider = std::make_shared<MarkingProvider>();

  // Before anything is installed, and with the stand-in handed back to itself.
  SetTracerProvider(saved);
  EXPECT_FALSE(tracer->Start(base::Context::Background(), "op").second->IsRecording());

  // A provider installed before the stand-in is handed back stays the one in use.
  SetTracerProvider(provider);
  EXPECT_TRUE(tracer->Start(base::Context::Background(), "op").second->IsRecording());
  SetTracerProvider(saved);
  EXPECT_TRUE(tracer->Start(base::Context::Background(), "op").second->IsRecording());

  SetTracerProvider(nullptr);
  EXPECT_FALSE(tracer->Start(base::Context::Background(), "op").second->IsRecording());
}

}  // namespace
}  // namespace platform::trace
