// A test fixture with a fresh folder under /tmp for tests of the real file
// system, removed with its contents afterwards, and small readers of what
// landed there. Single-threaded, like the tests that use it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/file.h"

namespace vemo::persist::testing {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemo-persist-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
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
  std::string dir_;
};

}  // namespace vemo::persist::testing
