// GoogleTest checks for core::Error and core::Result<T> that read the right
// way round: a core::Error is true when it holds a failure, a Result is true
// when it holds a value, so EXPECT_TRUE(err) asserts a failure. These say
// what they mean and print the error's message when they do not hold.
// Stateless; usable from any thread GoogleTest allows assertions on.
//
//   EXPECT_OK(x)             x succeeded (empty Error, Result with a value);
//                            otherwise prints x's message.
//   EXPECT_ERR(x)            x failed; otherwise says it unexpectedly succeeded.
//   EXPECT_ERR_IS(x, target) x failed with an error that Is(target); otherwise
//                            prints x's message (or that it succeeded).
//   ASSERT_OK, ASSERT_ERR, ASSERT_ERR_IS: the same, ending the test on failure.
//
// x is a core::Error or any core::Result<T> (Result<void> included) and is
// evaluated once; any other type, a plain bool included, does not compile.
// Failures are reported at the caller's line, and further text can be
// streamed as with any GoogleTest check: EXPECT_OK(err) << "case " << name.
#pragma once

#include <expected>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "internal/core/error.h"

namespace vemo::testsupport {

// The message err holds, or "" when it holds no failure: for tables of cases
// whose expected outcome is a message, "" meaning success.
inline std::string MessageOf(const core::Error& err) { return err ? err.message() : ""; }

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<core::Result<T>> : std::true_type {};

template <class T>
concept Checked = std::is_same_v<T, core::Error> || IsResult<T>::value;

// The failure x holds, or null when it succeeded.
inline const core::Error* failureOf(const core::Error& err) { return err ? &err : nullptr; }
template <class T>
const core::Error* failureOf(const core::Result<T>& r) {
  return r.has_value() ? nullptr : &r.error();
}

}  // namespace detail

// Predicate formatters behind the macros (for EXPECT_PRED_FORMAT1/2).
template <detail::Checked T>
::testing::AssertionResult IsOk(const char* expr, const T& x) {
  const core::Error* err = detail::failureOf(x);
  if (err == nullptr) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err->message();
}

template <detail::Checked T>
::testing::AssertionResult IsErr(const char* expr, const T& x) {
  if (detail::failureOf(x) != nullptr) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " unexpectedly succeeded";
}

template <detail::Checked T>
::testing::AssertionResult IsErrIs(const char* expr, const char* targetExpr, const T& x, const core::Error& target) {
  const core::Error* err = detail::failureOf(x);
  if (err == nullptr) {
    return ::testing::AssertionFailure() << expr << " unexpectedly succeeded; expected " << targetExpr << " ("
                                         << target.message() << ")";
  }
  if (err->Is(target)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed with: " << err->message() << "\nwhich is not " << targetExpr
                                       << " (" << target.message() << ")";
}

}  // namespace vemo::testsupport

#define EXPECT_OK(x) EXPECT_PRED_FORMAT1(::vemo::testsupport::IsOk, x)
#define ASSERT_OK(x) ASSERT_PRED_FORMAT1(::vemo::testsupport::IsOk, x)
#define EXPECT_ERR(x) EXPECT_PRED_FORMAT1(::vemo::testsupport::IsErr, x)
#define ASSERT_ERR(x) ASSERT_PRED_FORMAT1(::vemo::testsupport::IsErr, x)
#define EXPECT_ERR_IS(x, target) EXPECT_PRED_FORMAT2(::vemo::testsupport::IsErrIs, x, target)
#define ASSERT_ERR_IS(x, target) ASSERT_PRED_FORMAT2(::vemo::testsupport::IsErrIs, x, target)
