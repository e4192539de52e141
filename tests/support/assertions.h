// Assertions on calls that return base::Error, base::Result<T> or a (value, error) pair: when
// the call failed, the failure message carries the error's text.
//
//   ASSERT_OK(client.Send(ctx, request));
//   EXPECT_OK(store.Save(task));
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "base/error/error.h"
#include "base/http/http.h"

namespace testsupport {

::testing::AssertionResult IsOk(const char* expression, const base::Error& err);

template <class T>
::testing::AssertionResult IsOk(const char* expression, const base::Result<T>& result) {
  if (result) return ::testing::AssertionSuccess();
  return IsOk(expression, result.error());
}

template <class T>
::testing::AssertionResult IsOk(const char* expression, const std::pair<T, base::Error>& result) {
  return IsOk(expression, result.second);
}

// The kind of a transport failure; Other for errors of other types.
base::http::TransportError::Kind KindOf(const base::Error& err);

}  // namespace testsupport

#define EXPECT_OK(expression) EXPECT_PRED_FORMAT1(::testsupport::IsOk, expression)
#define ASSERT_OK(expression) ASSERT_PRED_FORMAT1(::testsupport::IsOk, expression)
