// The tracing span of one control-API operation, ended however the operation returns.
#pragma once

#include <string_view>

#include "datatransfer/utils/utils.h"

namespace engine::gprccontroller {

class operationSpan {
 public:
  operationSpan(const base::Context& ctx, std::string_view name) {
    auto [c, s] = datatransfer::utils::Start(ctx, name);
    ctx_ = std::move(c);
    span_ = std::move(s);
  }
  ~operationSpan() { span_->End(); }
  operationSpan(const operationSpan&) = delete;
  operationSpan& operator=(const operationSpan&) = delete;

  // The operation's context, carrying the span.
  const base::Context& Context() const { return ctx_; }

 private:
  base::Context ctx_;
  platform::trace::SpanPtr span_;
};

}  // namespace engine::gprccontroller
