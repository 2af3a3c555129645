// A test fixture with a fresh folder (a vemo::testing::TempDir) for tests of
// the real file system, removed with its contents afterwards, and small
// readers of what landed there. Single-threaded, like the tests that use it.
#pragma once

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::persist::testing {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(scratch_.Err()); }
  // The file's bytes, or "<error text>".
  std::string read(const std::string& p) {
    auto r = platform::ReadFile(p);
    return r ? *r : "<" + r.error().message() + ">";
  }
  // The permission bits, or 0 when the file is missing.
  mode_t mode(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  vemo::testing::TempDir scratch_;  // removed with the fixture
  const std::string dir_ = scratch_.path();
};

}  // namespace vemo::persist::testing
