// One way to open a tracing span for an operation, stamped with the request identity, and
// the readers of that identity.
//
// The identity lives in a request-values map (text keys, values of any kind) that a context
// may carry under this package's own key. No part of the engine stores such a map today, so
// the three span attributes are empty texts; the readers serve callers that do store one.
#pragma once

#include <any>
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

// Ends its span when it goes out of scope, so a step's span ends on every way out.
class SpanScope {
 public:
  explicit SpanScope(platform::trace::SpanPtr span) : span_(std::move(span)) {}
  ~SpanScope() {
    if (span_) span_->End();
  }
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;
  platform::trace::Span* operator->() const { return span_.get(); }

 private:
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
