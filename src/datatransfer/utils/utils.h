// One way to open a tracing span for an operation, stamped with the request identity, and
// the readers of that identity.
//
// The identity lives in a request-values map (text keys, values of any kind) that a context
// may carry under this package's own key. No part of the engine stores such a map today, so
// the three span attributes are empty texts; the readers serve callers that do store one.
#pragma once

#include <any>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "platform/trace/trace.h"

namespace datatransfer::utils {

// The instrumentation name of the package tracer.
inline constexpr std::string_view instructionName = "sync-app";

using RequestValues = std::map<std::string, std::any, std::less<>>;

// A child of `parent` that carries `values` as its request-values map.
base::Context WithRequestValues(const base::Context& parent, RequestValues values);

// Opens a span named `name` on the package tracer, as a child of any span in `ctx`, and sets
// the text attributes RequestID, DomainID and UserID (in this order) from the request values
// of `ctx`. The caller ends the span.
std::pair<base::Context, platform::trace::SpanPtr> Start(
    const base::Context& ctx, std::string_view name,
    const platform::trace::StartOptions& options = {});

// The one scope guard of a span: it ends the span on every way out of a scope, an escaping
// exception included. It either opens the span itself (through Start, with the given text
// attributes set after the request identity) or adopts one opened elsewhere.
class SpanScope {
 public:
  using TextAttributes = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  SpanScope(const base::Context& parent, std::string_view name, TextAttributes attributes = {});
  explicit SpanScope(platform::trace::SpanPtr span, base::Context ctx = base::Context::Background())
      : ctx_(std::move(ctx)), span_(std::move(span)) {}
  ~SpanScope() {
    if (span_) span_->End();
  }
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

  // The context that carries the span, for the work done inside it.
  const base::Context& Context() const { return ctx_; }
  platform::trace::Span* operator->() const { return span_.get(); }

 private:
  base::Context ctx_;
  platform::trace::SpanPtr span_;
};

// The value under `key` in the context's request-values map, or nullptr.
const std::any* CtxGet(const base::Context& ctx, std::string_view key);
// The text under `key`; empty when there is no map, no such key, or the value is not text.
std::string CtxGetString(const base::Context& ctx, std::string_view key);
std::string CtxGetRequestID(const base::Context& ctx);
std::string CtxGetDomainID(const base::Context& ctx);
std::string CtxGetUserID(const base::Context& ctx);

}  // namespace datatransfer::utils
