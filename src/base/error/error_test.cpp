/*
 * Pins down the rules callers of the error handle rely on. Identity, not text, decides what Is
 * answers, and two constants with the same text make a comparison by text show up as a failure.
 * Wrapping changes what is read but leaves the cause findable by Is and As, and an empty handle
 * stands for success.
 */
#include "base/error/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrFirst = NewError("same text");
const Error ErrSecond = NewError("same text");

// Carries a number beside its text, so that a test can tell As returned the typed object itself
// from inside the chain.
class CodeError final : public ErrorImpl {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Text() const override { return fmt::format("code {}", code); }
  int code;
};

TEST(Error, NamedErrorsAreComparedByIdentityNotText) {
  EXPECT_EQ(ErrFirst.Text(), ErrSecond.Text());
  EXPECT_TRUE(Is(ErrFirst, ErrFirst));
  EXPECT_FALSE(Is(ErrFirst, ErrSecond));
  EXPECT_FALSE(Is(NewError("same text"), ErrFirst));
}

TEST(Error, WrapKeepsTheChainAndPrefixesTheText) {
  Error wrapped = Wrapf(Wrap(ErrFirst, "inner"), "outer {}", 1);
  EXPECT_EQ(wrapped.Text(), "outer 1: inner: same text");
  EXPECT_TRUE(Is(wrapped, ErrFirst));
  EXPECT_FALSE(Is(wrapped, ErrSecond));
  EXPECT_FALSE(Wrap(Error(), "ctx")) << "wrapping no error gives no error";
  Error replaced = WithText(ErrFirst, "other text");
  EXPECT_EQ(replaced.Text(), "other text");
  EXPECT_TRUE(Is(replaced, ErrFirst));
}

TEST(Error, TypedErrorsAreFoundThroughTheChain) {
  Error typed = MakeError<CodeError>(7);
  Error wrapped = Wrap(typed, "while sending");
  const CodeError* found = As<CodeError>(wrapped);
  // ASSERT, not EXPECT: the next line dereferences the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  EXPECT_EQ(As<CodeError>(ErrFirst), nullptr);
  EXPECT_EQ(wrapped.Text(), "while sending: code 7");
}

TEST(Error, EmptyHandleMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Text(), "");
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
  Result<int> r = Fail(ErrFirst);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrFirst));
}

}  // namespace
}  // namespace base
