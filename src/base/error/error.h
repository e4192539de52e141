// Failures as values.
//
// base::Error is a cheap, copyable handle to an immutable failure; an empty handle means "no
// error". Three kinds of failure share it:
//   - named errors: process-wide constants made once with NewError and compared by identity
//     (two named errors with the same text are still different errors);
//   - wrapped errors: a context text in front of a cause, made with Wrap / Wrapf;
//   - typed errors: a class derived from ErrorImpl that carries data (an SDK error with its code
//     and status), reached with As<T>.
// Is() and As() follow the wrap chain.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error;

// The body of a failure. Derive from it for typed errors; keep derived classes immutable after
// construction or guard what changes, because handles are shared between threads.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The failure's text as the user or the log sees it.
  virtual std::string Text() const = 0;
  // The next error in the chain, or an empty handle.
  virtual Error Unwrap() const;
};

// [[nodiscard]]: a failure that nobody looks at is a failure lost. Where dropping one is right,
// cast the call to (void) and say why in a comment.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // True when this handle holds a failure.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The failure's text; empty for no error.
  std::string Text() const { return impl_ ? impl_->Text() : std::string(); }
  Error Unwrap() const;

  const ErrorImpl* impl() const { return impl_.get(); }
  const std::shared_ptr<const ErrorImpl>& shared() const { return impl_; }

  // Identity: the same failure object, not the same text.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A failure with a fixed text. Use it for named errors:
//   inline const base::Error ErrUploadStop = base::NewError("ErrUploadStop");
Error NewError(std::string text);

// fmt-style construction of a one-off failure.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return NewError(fmt::format(format, std::forward<Args>(args)...));
}

// "context: cause". Wrapping no error gives no error.
Error Wrap(const Error& cause, std::string context);
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// A failure whose text is its own but which still answers Is/As for `cause`: a wrap whose
// message replaces the cause's text instead of coming before it.
Error WithText(const Error& cause, std::string text);

// True when `target` is `err` or anywhere in its wrap chain.
bool Is(const Error& err, const Error& target);

// The first error in the chain whose body is a T, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e.impl())) return t;
  }
  return nullptr;
}

// Same, keeping the body alive.
template <typename T>
std::shared_ptr<const T> AsShared(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto t = std::dynamic_pointer_cast<const T>(e.shared())) return t;
  }
  return nullptr;
}

// Makes a typed error: MakeError<SDKError>(args...).
template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A function that can fail returns Result<T>: std::expected<T, Error> that may not be dropped
// unread (see Error).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// For returning an error from a function that returns Result<T>: return base::Fail(err);
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    std::string text = e ? e.Text() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
