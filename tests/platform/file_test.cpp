#include "internal/platform/file.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::platform {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(tmp_.Err()); }
  vemo::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(FileTest, CreateTempNamesAndProtectsTheFile) {
  struct Case {
    const char* pattern;
    std::string prefix;
    std::string suffix;
  };
  const Case cases[] = {
      {".state.json.tmp-*", ".state.json.tmp-", ""},
      {"a*b*.log", "a*b", ".log"},  // only the last '*' is replaced
      {"plain", "plain", ""},       // no '*': the number is appended
  };
  for (const Case& c : cases) {
    auto f = CreateTemp(dir_, c.pattern);
    ASSERT_OK(f) << c.pattern;
    const std::string name = f->Name();
    const std::string base = name.substr(dir_.size() + 1);
    ASSERT_TRUE(name.starts_with(dir_ + "/")) << name;
    ASSERT_TRUE(base.starts_with(c.prefix) && base.ends_with(c.suffix)) << c.pattern << ": " << base;
    std::string digits = base.substr(c.prefix.size(), base.size() - c.prefix.size() - c.suffix.size());
    EXPECT_FALSE(digits.empty()) << c.pattern;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << c.pattern << ": " << base;
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << c.pattern << ": readable by others";
    EXPECT_OK(f->Write("x"));
    EXPECT_OK(f->Close());
  }
}

// Go's text: "createtemp <pattern>: pattern contains path separator".
TEST_F(FileTest, CreateTempRefusesASeparatorInThePattern) {
  auto f = CreateTemp(dir_, "sub/x*");
  ASSERT_ERR(f);
  EXPECT_EQ(f.error().message(), "createtemp sub/x*: pattern contains path separator");
  EXPECT_FALSE(f.error().Is(core::ErrNotExist));

  auto missing = CreateTemp(dir_ + "/nope", "x*");
  ASSERT_ERR(missing);
  EXPECT_ERR_IS(missing, core::ErrNotExist);
}

}  // namespace
}  // namespace vemo::platform
