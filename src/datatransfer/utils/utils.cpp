/*
 * Opens spans stamped with the identity of the request and reads that identity back. Every reader
 * goes through one lookup of the request-values map in the context, and a missing map, a missing
 * key or a value of another type ends as an empty text, so opening a span needs no check
 * beforehand.
 */
#include "datatransfer/utils/utils.h"

#include <tuple>

namespace datatransfer::utils {

namespace {

// Private to this package: no other package writes under it.
constexpr std::string_view kRequestValuesKey = "datatransfer.utils.request-values";

// The pointer is allocated and never freed, so the tracer stays usable for spans opened while
// static objects are being destroyed.
platform::trace::Tracer& tracer() {
  // Taken once and kept; it follows whatever provider is installed later.
  static const platform::trace::TracerPtr* t = new platform::trace::TracerPtr(
      platform::trace::GetTracerProvider()->GetTracer(instructionName));
  return **t;
}

}  // namespace

base::Context WithRequestValues(const base::Context& parent, RequestValues values) {
  return base::Context::WithValue(parent, std::string(kRequestValuesKey), std::move(values));
}

std::pair<base::Context, platform::trace::SpanPtr> Start(
    const base::Context& ctx, std::string_view name, const platform::trace::StartOptions& options) {
  auto [derived, span] = tracer().Start(ctx, name, options);
  span->SetAttribute("RequestID", CtxGetRequestID(ctx));
  span->SetAttribute("DomainID", CtxGetDomainID(ctx));
  span->SetAttribute("UserID", CtxGetUserID(ctx));
  return {std::move(derived), std::move(span)};
}

SpanScope::SpanScope(const base::Context& parent, std::string_view name,
                     TextAttributes attributes) {
  std::tie(ctx_, span_) = Start(parent, name);
  // Each view is copied into a string, so the span does not depend on the caller's text.
  for (const auto& [key, value] : attributes) span_->SetAttribute(key, std::string(value));
}

// The pointer leads into the map held by the context, so it must not outlive that context.
const std::any* CtxGet(const base::Context& ctx, std::string_view key) {
  const RequestValues* values = ctx.ValueAs<RequestValues>(kRequestValuesKey);
  if (values == nullptr) return nullptr;
  auto it = values->find(key);
  return it == values->end() ? nullptr : &it->second;
}

std::string CtxGetString(const base::Context& ctx, std::string_view key) {
  const std::any* v = CtxGet(ctx, key);
  if (v == nullptr) return {};
  // Only a std::string matches: a stored char pointer or number gives the empty text.
  if (const std::string* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

std::string CtxGetRequestID(const base::Context& ctx) { return CtxGetString(ctx, "RequestID"); }
std::string CtxGetDomainID(const base::Context& ctx) { return CtxGetString(ctx, "DomainID"); }
std::string CtxGetUserID(const base::Context& ctx) { return CtxGetString(ctx, "UserID"); }

}  // namespace datatransfer::utils
