// Libraries opened on first use: a library that is present gives its
// symbols, one that is missing gives the loader's reason under the
// library's name, and a missing symbol is told apart from a present one.
#include <gtest/gtest.h>

#include <cstring>

#include "internal/platform/shared_library.h"
#include "tests/support/assertions.h"

namespace vemo::platform {
namespace {

TEST(SharedLibrary, OpensAPresentLibraryAndFindsItsSymbols) {
  auto lib = OpenSharedLibrary("libc.so.6");
  ASSERT_OK(lib);
  using strlenFn = size_t (*)(const char*);
  auto fn = reinterpret_cast<strlenFn>(SharedLibrarySymbol(*lib, "strlen"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn("seven!!"), 7u);
  EXPECT_EQ(SharedLibrarySymbol(*lib, "vemo_no_such_symbol"), nullptr);
  // Opened twice, the loader hands back the same library.
  auto again = OpenSharedLibrary("libc.so.6");
  ASSERT_OK(again);
  EXPECT_EQ(*again, *lib);
}

TEST(SharedLibrary, AMissingLibraryIsAnErrorNamingIt) {
  auto lib = OpenSharedLibrary("libvemo-not-installed.so.0");
  ASSERT_ERR(lib);
  const std::string msg = lib.error().message();
  EXPECT_TRUE(msg.starts_with("load libvemo-not-installed.so.0: ")) << msg;
  // The loader's own reason follows, not an empty one.
  EXPECT_GT(msg.size(), std::strlen("load libvemo-not-installed.so.0: ")) << msg;
}

}  // namespace
}  // namespace vemo::platform
