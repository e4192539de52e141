#include "platform/trace/trace.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/sync/shared_slot.h"

namespace platform::trace {

namespace {

constexpr std::string_view kSpanKey = "platform.trace.span";

class nonRecordingSpan final : public Span {
 public:
  explicit nonRecordingSpan(SpanContext sc) : sc_(sc) {}
  SpanContext Context() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetAttribute(std::string_view, AttributeValue) override {}
  void End() override {}

 private:
  const SpanContext sc_;
};

base::SharedSlot<TracerProvider>& installed() {
  static auto* slot = new base::SharedSlot<TracerProvider>();  // lives until the process ends
  return *slot;
}

// A tracer of the global provider: starts spans on the installed provider's tracer of the same
// name, or non-recording ones while none is installed.
class globalTracer final : public Tracer {
 public:
  explicit globalTracer(std::string name) : name_(std::move(name)) {}

  std::pair<base::Context, SpanPtr> Start(const base::Context& parent, std::string_view name,
                                          const StartOptions& options) override {
    if (TracerPtr t = delegate()) return t->Start(parent, name, options);
    SpanPtr span = NonRecordingSpan(SpanFromContext(parent)->Context());
    return {ContextWithSpan(parent, span), span};
  }

 private:
  TracerPtr delegate() {
    TracerProviderPtr p = installed().Load();
    if (!p) return nullptr;
    std::lock_guard lock(mu_);
    if (p != provider_) {
      provider_ = p;
      tracer_ = p->GetTracer(name_);
    }
    return tracer_;
  }

  const std::string name_;
  std::mutex mu_;  // guards provider_ and tracer_
  TracerProviderPtr provider_;
  TracerPtr tracer_;
};

class globalProvider final : public TracerProvider {
 public:
  TracerPtr GetTracer(std::string_view instrumentationName) override {
    std::lock_guard lock(mu_);
    auto it = tracers_.find(instrumentationName);
    if (it == tracers_.end()) {
      it = tracers_
               .emplace(std::string(instrumentationName),
                        std::make_shared<globalTracer>(std::string(instrumentationName)))
               .first;
    }
    return it->second;
  }

 private:
  std::mutex mu_;  // guards tracers_
  std::map<std::string, TracerPtr, std::less<>> tracers_;
};

}  // namespace

bool SpanContext::IsValid() const {
  auto nonZero = [](const auto& a) {
    return std::any_of(a.begin(), a.end(), [](uint8_t b) { return b != 0; });
  };
  return nonZero(traceID) && nonZero(spanID);
}

TracerProviderPtr GetTracerProvider() {
  static auto* global = new TracerProviderPtr(std::make_shared<globalProvider>());
  return *global;
}

void SetTracerProvider(TracerProviderPtr provider) {
  // The global provider delegates to the installed one; installed into itself, every span start
  // would call itself without end. Handing it back (a saved GetTracerProvider()) therefore
  // keeps whatever is installed.
  if (provider && provider == GetTracerProvider()) return;
  installed().Store(std::move(provider));
}

SpanPtr SpanFromContext(const base::Context& ctx) {
  if (const SpanPtr* s = ctx.ValueAs<SpanPtr>(kSpanKey); s && *s) return *s;
  return NonRecordingSpan(SpanContext{});
}

base::Context ContextWithSpan(const base::Context& parent, SpanPtr span) {
  return base::Context::WithValue(parent, std::string(kSpanKey), std::move(span));
}

SpanPtr NonRecordingSpan(SpanContext sc) { return std::make_shared<nonRecordingSpan>(sc); }

}  // namespace platform::trace
