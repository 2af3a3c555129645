/*
 * Tests the assertion macros from both sides: which argument types compile, and what passing and
 * failing checks report at run time. The type rules are settled by static_asserts, so a violation
 * stops the build. Checks expected to fail run under the gtest-spi macros or a fake reporter,
 * which catch the failure so that the test can examine its text, severity or line. Most cases
 * share one wrapped error, whose message and cause are both known.
 */
#include "tests/support/assertions.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>

#include "internal/core/error.h"

namespace vemo::testsupport {
namespace {

using core::Error;
using core::Result;

// The checks take Error and every Result, and nothing else: a plain bool (or
// an optional) in place of an error is a mistake the compiler should catch.
template <class T>
concept Checkable = requires(const T& x) {
  // IsOk's constraint rejects other types during overload resolution, so the requires expression
  // yields false instead of a compile error.
  IsOk("x", x);
};
static_assert(Checkable<Error>);
static_assert(Checkable<Result<int>>);
static_assert(Checkable<Result<void>>);
static_assert(Checkable<Result<std::string>>);
static_assert(!Checkable<bool>);
static_assert(!Checkable<int>);
static_assert(!Checkable<std::optional<int>>);
static_assert(!Checkable<std::expected<int, std::string>>);

const Error errBase = core::NewError("base failure");
const Error errOther = core::NewError("other failure");

// Gives an error whose message is "load config: base failure" and which still matches errBase
// through Is(), but not errOther.
Error wrapped() { return core::Errorf("load config: {}", errBase); }

TEST(Assertions, PassOnTheRightOutcome) {
  EXPECT_OK(Error());
  EXPECT_OK(Result<int>(7));
  EXPECT_OK(Result<void>());
  ASSERT_OK(Error());
  ASSERT_OK(Result<void>());

  EXPECT_ERR(wrapped());
  EXPECT_ERR(Result<int>(std::unexpected(errBase)));
  EXPECT_ERR(Result<void>(std::unexpected(errBase)));
  ASSERT_ERR(wrapped());

  EXPECT_ERR_IS(wrapped(), errBase);
  EXPECT_ERR_IS(Result<int>(std::unexpected(wrapped())), errBase);
  EXPECT_ERR_IS(core::NewPathError("open", "/x", ENOENT), core::ErrNotExist);
  ASSERT_ERR_IS(Result<void>(std::unexpected(wrapped())), errBase);
}

TEST(Assertions, FailingExpectOkPrintsTheMessage) {
  // The variable names matter: the macros print the argument's source text, so the expected
  // strings begin with "err", "r" and "v".
  Error err = wrapped();
  Result<int> r = std::unexpected(wrapped());
  Result<void> v = std::unexpected(wrapped());
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(err), "err failed: load config: base failure");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(r), "r failed: load config: base failure");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(v), "v failed: load config: base failure");
  // Streamed context follows the message.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(err) << "case seven", "load config: base failure\ncase seven");
}

TEST(Assertions, FailingExpectErrSaysItSucceeded) {
  Error err;
  Result<int> r = 7;
  Result<void> v;
  EXPECT_NONFATAL_FAILURE(EXPECT_ERR(err), "err unexpectedly succeeded");
  EXPECT_NONFATAL_FAILURE(EXPECT_ERR(r), "r unexpectedly succeeded");
  EXPECT_NONFATAL_FAILURE(EXPECT_ERR(v), "v unexpectedly succeeded");
}

TEST(Assertions, FailingExpectErrIsNamesBothErrors) {
  Error err = wrapped();
  Result<int> ok = 7;
  EXPECT_NONFATAL_FAILURE(EXPECT_ERR_IS(err, errOther),
                          "err failed with: load config: base failure\nwhich is not errOther (other failure)");
  EXPECT_NONFATAL_FAILURE(EXPECT_ERR_IS(ok, errBase), "ok unexpectedly succeeded; expected errBase (base failure)");
  // Is() searches x's own chain: a cause does not match its wrapper.
  EXPECT_NONFATAL_FAILURE(EXPECT_ERR_IS(errBase, wrapped()), "not wrapped()");
}

// ASSERT_* end the enclosing function; EXPECT_FATAL_FAILURE's statement may
// use only statics.
bool reachedAfterAssert = false;
// The helpers return void because a failing ASSERT_* leaves its function with a plain return. The
// flag after it is set only when the check passed.
void assertOk(const Error& err) {
  ASSERT_OK(err);
  reachedAfterAssert = true;
}
void assertErr(const Result<int>& r) {
  ASSERT_ERR(r);
  reachedAfterAssert = true;
}
void assertErrIs(const Error& err, const Error& target) {
  ASSERT_ERR_IS(err, target);
  reachedAfterAssert = true;
}

TEST(Assertions, AssertVersionsAreFatal) {
  reachedAfterAssert = false;
  EXPECT_FATAL_FAILURE(assertOk(wrapped()), "failed: load config: base failure");
  EXPECT_FATAL_FAILURE(assertErr(Result<int>(7)), "r unexpectedly succeeded");
  EXPECT_FATAL_FAILURE(assertErrIs(wrapped(), errOther), "which is not target");
  // One look covers the three calls above, since any of them running on would have set the flag.
  // The passing call that follows shows that the flag can be set at all.
  EXPECT_FALSE(reachedAfterAssert);
  assertOk(Error());
  EXPECT_TRUE(reachedAfterAssert);
}

TEST(Assertions, EvaluateOnceAndReportAtTheCallersLine) {
  int calls = 0;
  auto failing = [&] {
    ++calls;
    return Result<int>(std::unexpected(wrapped()));
  };
  ::testing::TestPartResultArray failures;
  // The offset counts source lines down to the first check, and the second check must directly
  // follow the first. Adding or removing a line among them breaks the line comparisons below.
  const int line = __LINE__ + 3;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(&failures);
    EXPECT_OK(failing());
    EXPECT_ERR_IS(failing(), errOther);
    EXPECT_ERR(failing());
  }
  // Three checks, three calls, two failures, each at its own check's line.
  EXPECT_EQ(calls, 3);
  // Fatal, because the lookups below need both entries to exist. The fake reporter is out of scope
  // by now, so this check reports to the real test.
  ASSERT_EQ(failures.size(), 2);
  EXPECT_EQ(failures.GetTestPartResult(0).line_number(), line);
  EXPECT_EQ(failures.GetTestPartResult(1).line_number(), line + 1);
  EXPECT_STREQ(failures.GetTestPartResult(0).file_name(), __FILE__);
}

}  // namespace
}  // namespace vemo::testsupport
