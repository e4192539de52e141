/*
 * Turns base errors into gtest results that carry their text, and reads the transport kind out of
 * an error; an `err` that tests false counts as success.
 */
#include "support/assertions.h"

namespace testsupport {

::testing::AssertionResult IsOk(const char* expression, const base::Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  std::string text = err.Text();
  if (text.empty()) text = "(an error without text)";
  return ::testing::AssertionFailure() << expression << " failed: " << text;
}

base::http::TransportError::Kind KindOf(const base::Error& err) {
  const auto* t = base::As<base::http::TransportError>(err);
  return t ? t->kind() : base::http::TransportError::Kind::Other;
}

}  // namespace testsupport
