// Assertions on a Status or Result that print the error's text when they fail,
// so that a failing check says why instead of only "false":
//
//   ASSERT_OK(client);                  // fatal
//   EXPECT_OK(written) << "layer " << i;  // further context may be streamed

#ifndef FERROBAKE_TESTING_STATUS_MATCHERS_H_
#define FERROBAKE_TESTING_STATUS_MATCHERS_H_

#include <gtest/gtest.h>

namespace ferrobake::testing {

// Succeeds when result holds a value; otherwise fails naming the expression
// and the full text of its error.  Takes any Status, Result or Expected
// whose error is an Error.
template <class R>
::testing::AssertionResult HoldsValue(const char* expression, const R& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed: " << result.error().text();
}

}  // namespace ferrobake::testing

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::ferrobake::testing::HoldsValue, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::ferrobake::testing::HoldsValue, expr)

#endif  // FERROBAKE_TESTING_STATUS_MATCHERS_H_
