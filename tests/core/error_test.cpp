/*
 * Checks what an Error prints, what it wraps and how its causes are searched. The tests build
 * small trees with Errorf, Join and NewTypedError, read the combined text through message(), and
 * walk the tree with Is, which matches by identity, or As, which matches by payload type. The
 * operating system constructors get the same treatment, with an errno supplying the last part of
 * the text. The final test covers Result, which holds either a value or an Error.
 */
#include "internal/core/error.h"

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::core {
namespace {

// Sentinels shared by the tests. Is finds them by identity, so they are created once and passed
// around, not rebuilt from their text.
const Error errA = NewError("a");
const Error errB = NewError("b");

// A plain struct with no base class is enough as a payload, since As finds it by type.
struct statusError {
  int Status;
};

TEST(Error, SuccessAndText) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "<nil>");
  EXPECT_EQ(fmt::format("x: {}", ok), "x: <nil>");
  EXPECT_FALSE(ok.Is(errA));
  EXPECT_FALSE(errA.Is(ok));
}

TEST(Error, IdentityNotText) {
  Error other = NewError("a");
  EXPECT_TRUE(errA.Is(errA));
  EXPECT_FALSE(other.Is(errA));
  EXPECT_EQ(other.message(), errA.message());
}

TEST(Error, ErrorfWrapsErrorsAndCopiesText) {
  Error wrapped = Errorf("read manifest {}: {}", "/d/m.json", errA);
  EXPECT_EQ(wrapped.message(), "read manifest /d/m.json: a");
  EXPECT_TRUE(wrapped.Is(errA));

  // Passing the message text only does not wrap (Go's %v).
  Error textOnly = Errorf("{}: {}", errA, errB.message());
  // errA was passed as an Error, so it becomes a cause, while errB went in as a plain string.
  EXPECT_TRUE(textOnly.Is(errA));
  EXPECT_FALSE(textOnly.Is(errB));

  // Several wrapped errors stay reachable; a wrap of a wrap too.
  Error both = Errorf("{}: {}", errA, errB);
  Error outer = Errorf("outer: {}", both);
  EXPECT_EQ(outer.message(), "outer: a: b");
  EXPECT_TRUE(outer.Is(errA));
  EXPECT_TRUE(outer.Is(errB));

  // An empty error argument prints <nil> and is not a cause.
  Error withNil = Errorf("x {}", Error());
  EXPECT_EQ(withNil.message(), "x <nil>");
  EXPECT_TRUE(withNil.causes().empty());
}

TEST(Error, Join) {
  EXPECT_OK(Join(Error(), Error()));
  // The empty error in the middle leaves no blank line: the text is "a\nb", not "a\n\nb".
  Error j = Join(errA, Error(), errB);
  EXPECT_EQ(j.message(), "a\nb");
  EXPECT_TRUE(j.Is(errA));
  EXPECT_TRUE(j.Is(errB));
  Error wrappedJoin = Errorf("save: {}", Join(Errorf("x: {}", errA), errB));
  EXPECT_EQ(wrappedJoin.message(), "save: x: a\nb");
  EXPECT_TRUE(wrappedJoin.Is(errA));
}

TEST(Error, AsFindsFirstTypedCauseDepthFirst) {
  Error inner = NewTypedError(statusError{404}, "not found");
  Error second = NewTypedError(statusError{500}, "internal");
  Error j = Join(Errorf("first: {}", inner), second);
  // The walk finishes the first branch before the second: top, join, "first", then inner with 404,
  // so 500 is not reached. The wrapper is a temporary; found outlives it because inner still
  // shares the node.
  const statusError* found = Errorf("top: {}", j).As<statusError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Status, 404);
  EXPECT_EQ(errA.As<statusError>(), nullptr);
  EXPECT_EQ(Error().As<statusError>(), nullptr);

  // A typed wrapper with its cause's exact text: Is and As see both.
  Error committed = NewTypedError(statusError{1}, errA.message(), {errA});
  EXPECT_EQ(committed.message(), "a");
  EXPECT_TRUE(committed.Is(errA));
  EXPECT_NE(committed.As<statusError>(), nullptr);
}

TEST(Error, OperatingSystemErrors) {
  struct Case {
    const char* name;
    Error err;
    std::string text;
    bool notExist, exist, permission;
  };
  // One kind can cover several errno values: ENOTEMPTY counts as ErrExist like EEXIST, and EACCES
  // and EPERM both count as ErrPermission. ENOTDIR does not count as ErrNotExist.
  const Case cases[] = {
      {"enoent", NewPathError("open", "/x/y", ENOENT), "open /x/y: no such file or directory", true, false, false},
      {"enotdir", NewPathError("open", "/x/y", ENOTDIR), "open /x/y: not a directory", false, false, false},
      {"eexist", NewLinkError("link", "a", "b", EEXIST), "link a b: file exists", false, true, false},
      {"enotempty", NewPathError("remove", "/d", ENOTEMPTY), "remove /d: directory not empty", false, true, false},
      {"eacces", NewPathError("open", "/p", EACCES), "open /p: permission denied", false, false, true},
      {"eperm", NewSyscallError("kill", EPERM), "kill: operation not permitted", false, false, true},
      {"eloop", ErrnoError(ELOOP), "too many levels of symbolic links", false, false, false},
      {"exdev", ErrnoError(EXDEV), "invalid cross-device link", false, false, false},
      {"econnrefused", ErrnoError(ECONNREFUSED), "connection refused", false, false, false},
      {"epipe", ErrnoError(EPIPE), "broken pipe", false, false, false},
      {"eisdir", ErrnoError(EISDIR), "is a directory", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(c.err.Is(ErrNotExist), c.notExist);
    EXPECT_EQ(c.err.Is(ErrExist), c.exist);
    EXPECT_EQ(c.err.Is(ErrPermission), c.permission);
    // The kind survives wrapping.
    EXPECT_EQ(Errorf("outer: {}", c.err).Is(ErrNotExist), c.notExist);
  }
  // The payload lives as long as an Error sharing its node.
  const Error wrapped = Errorf("w: {}", NewPathError("open", "/x", ENOENT));
  const PathError* pe = wrapped.As<PathError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Op, "open");
  EXPECT_EQ(pe->Path, "/x");
  EXPECT_EQ(pe->Errno, ENOENT);
}

TEST(Error, ResultCarriesValueOrError) {
  // The return type is spelled out because the two returns differ in type, std::unexpected and
  // int, and both must convert to Result<int>.
  auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return std::unexpected(Errorf("odd {}", n));
    return n / 2;
  };
  ASSERT_OK(half(4));
  EXPECT_EQ(*half(4), 2);
  EXPECT_EQ(half(3).error().message(), "odd 3");
}

}  // namespace
}  // namespace vemo::core
