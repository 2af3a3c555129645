/*
 * Checks how environment variables are read and merged, how well-known folders are derived from
 * them, and how programs are found on a search path. The environment tests set variables through
 * ScopedEnv and then call the functions, so the expected values don't depend on the user's
 * settings. The search tests build a small tree of files and pass the path explicitly. Environment
 * and working directory belong to the whole process, so these tests must not run in parallel
 * threads.
 */
#include "internal/platform/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "internal/platform/folders.h"
#include "internal/platform/process.h"
#include "tests/support/assertions.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vemo::platform {
namespace {

using testsupport::ScopedEnv;

TEST(Env, GetenvAndLookupEnvTellUnsetFromEmpty) {
  ScopedEnv empty("VEMO_TEST_EMPTY", "");
  // A null value asks for the variable to be unset, as opposed to the empty string above.
  ScopedEnv unset("VEMO_TEST_UNSET", nullptr);
  EXPECT_EQ(Getenv("VEMO_TEST_EMPTY"), "");
  EXPECT_EQ(Getenv("VEMO_TEST_UNSET"), "");
  EXPECT_EQ(LookupEnv("VEMO_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(LookupEnv("VEMO_TEST_UNSET"), std::nullopt);
  // A variable's name can't contain '=', so such a name is reported as unset.
  EXPECT_EQ(LookupEnv("A=B"), std::nullopt);
}

// The result holds the surviving base entries in their order, followed by the overrides that set a
// value.
TEST(Env, MergeEnv) {
  using Overrides = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    std::string name;
    std::vector<std::string> base;
    Overrides overrides;
    std::vector<std::string> want;
  };
  // An override without a value removes the key. For one key the last override counts: removing A
  // and then setting it to 9 ends with "A=9", the reverse order leaves no A. In the base, too, the
  // last duplicate stays, so A=1, B=2, A=3 becomes B=2, A=3. Only the first '=' splits key from
  // value.
  const Case cases[] = {
      {"no change", {"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {"duplicate keys: last one wins, in its place", {"A=1", "B=2", "A=3"}, {}, {"B=2", "A=3"}},
      {"override moves to the end", {"A=1", "B=2"}, {{"A", "x"}}, {"B=2", "A=x"}},
      {"new key appended", {"A=1"}, {{"C", "3"}, {"B", ""}}, {"A=1", "C=3", "B="}},
      {"removal", {"A=1", "B=2"}, {{"A", std::nullopt}}, {"B=2"}},
      {"removed then set again", {"A=1", "B=2"}, {{"A", std::nullopt}, {"A", "9"}}, {"B=2", "A=9"}},
      {"set then removed", {"B=2"}, {{"A", "9"}, {"A", std::nullopt}}, {"B=2"}},
      {"removing an absent key", {"A=1"}, {{"Z", std::nullopt}}, {"A=1"}},
      {"value holding '='", {"A=b=c"}, {}, {"A=b=c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(MergeEnv(c.base, c.overrides), c.want) << c.name;
}

TEST(Env, ChildEnvStartsFromOurs) {
  ScopedEnv v("VEMO_TEST_CHILD", "ours");
  auto env = ChildEnv({{"VEMO_TEST_NEW", "1"}, {"VEMO_TEST_CHILD", std::nullopt}});
  EXPECT_EQ(std::count(env.begin(), env.end(), "VEMO_TEST_NEW=1"), 1);
  // The '=' is part of the prefix, so a longer variable name that merely starts the same isn't
  // counted.
  EXPECT_EQ(
      std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("VEMO_TEST_CHILD="); }), 0);
  // PATH isn't among the overrides, so finding it shows that the process's own environment was
  // carried over.
  EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }));
}

TEST(Folders, HonourVariablesThenFallBack) {
  // A fixed home makes the fallback paths predictable.
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv a("LOCALAPPDATA", "/data/local");
    ScopedEnv b("ProgramFiles", "/data/programs");
    ScopedEnv c("USERPROFILE", "/data/profile");
    EXPECT_EQ(LocalAppData().value(), "/data/local");
    EXPECT_EQ(ProgramFiles(), "/data/programs");
    EXPECT_EQ(UserProfile().value(), "/data/profile");
  }
  // These three stay unset for the rest of the test, so the look-ups below have to use their
  // fallbacks.
  ScopedEnv a("LOCALAPPDATA", nullptr);
  ScopedEnv b("ProgramFiles", nullptr);
  ScopedEnv c("USERPROFILE", nullptr);
  {
    ScopedEnv x("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(LocalAppData().value(), "/xdg");
  }
  {
    // A relative XDG_DATA_HOME is ignored and the path is built from HOME instead.
    ScopedEnv x("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(LocalAppData().value(), "/home/u/.local/share");
  }
  EXPECT_EQ(ProgramFiles(), "/opt");
  EXPECT_EQ(UserProfile().value(), "/home/u");
  EXPECT_EQ(UserHomeDir().value(), "/home/u");

  // An empty HOME is treated like a missing one. With no other variable left to use, LocalAppData
  // passes on the same error.
  ScopedEnv noHome("HOME", "");
  ScopedEnv x("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(UserHomeDir().error().message(), "$HOME is not defined");
  EXPECT_EQ(LocalAppData().error().message(), "$HOME is not defined");
}

TEST(Folders, TempDir) {
  {
    ScopedEnv t("TMPDIR", "/var/tmp/x");
    // This is the library's function for the system folder, not the vemo::testing::TempDir class
    // that other tests use.
    EXPECT_EQ(TempDir(), "/var/tmp/x");
  }
  ScopedEnv t("TMPDIR", nullptr);
  EXPECT_EQ(TempDir(), "/tmp");
}

TEST(Folders, ExecutableAndNumCPU) {
  auto exe = Executable();
  ASSERT_OK(exe);
  // The name is that of the test program, so renaming its build target breaks this check.
  EXPECT_TRUE(exe->ends_with("/platform_tests")) << *exe;
  int n = NumCPU();
  EXPECT_GE(n, 1);
  // The count may be lower than the hardware's, for instance under a CPU affinity mask.
  // hardware_concurrency may return 0 when it can't tell, and the bound then becomes 1 << 20, too
  // high to matter.
  EXPECT_LE(n,
            static_cast<int>(std::thread::hardware_concurrency() == 0 ? 1 << 20 : std::thread::hardware_concurrency()));
}

// A scratch folder with programs laid out for LookPath.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_.Err());
    // The folders must exist before makeFile, which doesn't create parents.
    for (const char* d : {"/a", "/b", "/c"}) ASSERT_EQ(::mkdir((root_ + d).c_str(), 0755), 0);
    makeFile("/a/tool", 0644);  // not executable
    makeFile("/b/tool", 0755);
    makeFile("/c/tool", 0755);
    ASSERT_EQ(::mkdir((root_ + "/a/dirtool").c_str(), 0755), 0);  // a folder, not a program
    makeFile("/c/dirtool", 0755);
  }
  void makeFile(const std::string& rel, mode_t mode) {
    std::ofstream(root_ + rel) << "#!/bin/sh\n";
    // The mode is set by chmod after creation, so the umask has no say in it.
    ASSERT_EQ(::chmod((root_ + rel).c_str(), mode), 0);
  }
  vemo::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const std::string root_ = tmp_.path();
};

// For "tool", /a holds a file without execute permission, so the search goes on to /b and never
// reaches /c. For "dirtool", /a holds a folder, which is passed over despite its execute bits, and
// /b holds nothing.
TEST_F(LookPathTest, FirstExecutableRegularFileWins) {
  std::string path = root_ + "/a:" + root_ + "/b:" + root_ + "/c";
  EXPECT_EQ(LookPathIn("tool", path).value(), root_ + "/b/tool");
  EXPECT_EQ(LookPathIn("dirtool", path).value(), root_ + "/c/dirtool");
}

TEST_F(LookPathTest, NotFound) {
  auto r = LookPathIn("nothere", root_ + "/a:" + root_ + "/b");
  ASSERT_ERR(r);
  EXPECT_EQ(r.error().message(), "exec: \"nothere\": executable file not found in $PATH");
  EXPECT_ERR_IS(r, ErrNotFound);
}

TEST_F(LookPathTest, RelativeAndEmptyEntries) {
  // From inside /b, an empty entry, "." and "../b" all lead to the executable /b/tool.
  ASSERT_EQ(::chdir((root_ + "/b").c_str()), 0);
  struct Case {
    std::string name;
    std::string path;
    bool refused;  // hit through a relative entry
    std::string found;
  };
  // A hit through a relative entry ends the search with an error, even though /c/tool would
  // follow. The position counts: with /c first, the empty entry is never reached. "../a" holds
  // only the non-executable tool, which is no hit, so it doesn't cause a refusal.
  const Case cases[] = {
      {"empty entry first", ":" + root_ + "/c", true, ""},
      {"dot entry first", ".:" + root_ + "/c", true, ""},
      {"relative entry", "../b:" + root_ + "/c", true, ""},
      {"absolute entry before the empty one", root_ + "/c:", false, root_ + "/c/tool"},
      {"relative entry without a hit is passed over", "../a:" + root_ + "/c", false, root_ + "/c/tool"},
  };
  for (const Case& c : cases) {
    auto r = LookPathIn("tool", c.path);
    if (c.refused) {
      ASSERT_ERR(r) << c.name;
      EXPECT_EQ(r.error().message(), "exec: \"tool\": cannot run executable found relative to current directory")
          << c.name;
      EXPECT_ERR_IS(r, ErrDot) << c.name;
    } else {
      ASSERT_OK(r) << c.name;
      EXPECT_EQ(*r, c.found) << c.name;
    }
  }
  // Steps out of the scratch folder before it is removed, so later tests don't start in a deleted
  // directory.
  ASSERT_EQ(::chdir("/"), 0);
}

// A slash in the name bypasses the search, so an empty path does no harm. The errors then tell a
// file that can't be executed from one that doesn't exist.
TEST_F(LookPathTest, NameWithSlashIsUsedAsGiven) {
  EXPECT_EQ(LookPathIn(root_ + "/b/tool", "").value(), root_ + "/b/tool");
  auto r = LookPathIn(root_ + "/a/tool", "");
  ASSERT_ERR(r);
  EXPECT_EQ(r.error().message(), "exec: \"" + root_ + "/a/tool\": permission denied");
  r = LookPathIn(root_ + "/nope", "");
  ASSERT_ERR(r);
  EXPECT_EQ(r.error().message(), "exec: \"" + root_ + "/nope\": stat " + root_ + "/nope: no such file or directory");
}

TEST(LookPath, UsesPATH) {
  ScopedEnv p("PATH", "/usr/bin:/bin");
  // Goes through the real PATH variable and needs a system with /usr/bin/sh.
  EXPECT_EQ(LookPath("sh").value(), "/usr/bin/sh");
}

}  // namespace
}  // namespace vemo::platform
