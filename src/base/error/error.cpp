/*
 * Implements error chains: a plain text ends a chain, and a wrapper holds its cause as the next
 * link. Is() walks those links through Unwrap(), comparing handles. Failures are built through
 * MakeError, so callers see just Error.
 */
#include "base/error/error.h"

namespace base {

Error ErrorImpl::Unwrap() const { return Error(); }

Error Error::Unwrap() const { return impl_ ? impl_->Unwrap() : Error(); }

namespace {

class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorImpl {
 public:
  WrappedError(Error cause, std::string text, bool prefix)
      : cause_(std::move(cause)), text_(std::move(text)), prefix_(prefix) {}
  // With the prefix, "read" around "context canceled" gives "read: context canceled"; nested wraps
  // build up outermost first.
  std::string Text() const override { return prefix_ ? text_ + ": " + cause_.Text() : text_; }
  Error Unwrap() const override { return cause_; }

 private:
  Error cause_;
  std::string text_;
  bool prefix_;
};

}  // namespace

Error NewError(std::string text) { return MakeError<TextError>(std::move(text)); }

Error Wrap(const Error& cause, std::string context) {
  if (!cause) return Error();
  return MakeError<WrappedError>(cause, std::move(context), true);
}

Error WithText(const Error& cause, std::string text) {
  if (!cause) return Error();
  return MakeError<WrappedError>(cause, std::move(text), false);
}

bool Is(const Error& err, const Error& target) {
  // The loop stops at an empty handle without comparing it, so "no error" matches here, and just
  // when err is empty too.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace base
