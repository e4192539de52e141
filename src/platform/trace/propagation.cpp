#include "platform/trace/propagation.h"

#include <atomic>

#include "base/text/text.h"

namespace platform::trace {

namespace {

constexpr std::string_view kTraceParent = "traceparent";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed in traceparent
}

template <size_t N>
bool parseHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

class traceContext final : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    const SpanContext sc = SpanFromContext(ctx)->Context();
    if (!sc.IsValid()) return;
    carrier.Set(kTraceParent, "00-" + base::text::HexEncode(sc.traceID) + "-" +
                                  base::text::HexEncode(sc.spanID) + (sc.sampled ? "-01" : "-00"));
  }
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    const std::string h = carrier.Get(kTraceParent);
    // version-traceid-spanid-flags; a later version may append fields after a dash.
    if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return ctx;
    std::array<uint8_t, 1> version{}, flags{};
    SpanContext sc;
    if (!parseHex(std::string_view(h).substr(0, 2), version) || version[0] == 0xff ||
        !parseHex(std::string_view(h).substr(3, 32), sc.traceID) ||
        !parseHex(std::string_view(h).substr(36, 16), sc.spanID) ||
        !parseHex(std::string_view(h).substr(53, 2), flags)) {
      return ctx;
    }
    if (version[0] == 0 && h.size() != 55) return ctx;
    if (h.size() > 55 && h[55] != '-') return ctx;
    if (!sc.IsValid()) return ctx;
    sc.sampled = (flags[0] & 1) != 0;
    return ContextWithSpan(ctx, NonRecordingSpan(sc));
  }
  std::vector<std::string> Fields() const override { return {std::string(kTraceParent)}; }
};

class composite final : public TextMapPropagator {
 public:
  explicit composite(std::vector<TextMapPropagatorPtr> ps) : ps_(std::move(ps)) {}
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& p : ps_) p->Inject(ctx, carrier);
  }
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    base::Context out = ctx;
    for (const auto& p : ps_) out = p->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> f;
    for (const auto& p : ps_) {
      auto more = p->Fields();
      f.insert(f.end(), more.begin(), more.end());
    }
    return f;
  }

 private:
  std::vector<TextMapPropagatorPtr> ps_;
};

std::atomic<TextMapPropagatorPtr>& global() {
  static auto* slot = new std::atomic<TextMapPropagatorPtr>(
      std::make_shared<composite>(std::vector<TextMapPropagatorPtr>{}));  // never freed
  return *slot;
}

}  // namespace

TextMapPropagatorPtr TraceContext() { return std::make_shared<traceContext>(); }

TextMapPropagatorPtr CompositePropagator(std::vector<TextMapPropagatorPtr> propagators) {
  return std::make_shared<composite>(std::move(propagators));
}

TextMapPropagatorPtr GetTextMapPropagator() { return global().load(); }

void SetTextMapPropagator(TextMapPropagatorPtr propagator) {
  if (!propagator) propagator = std::make_shared<composite>(std::vector<TextMapPropagatorPtr>{});
  global().store(std::move(propagator));
}

}  // namespace platform::trace
