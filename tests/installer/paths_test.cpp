/*
 * Drives the installer's path and message helpers through tables of inputs and exact results. The
 * system name, the environment and the home lookup are passed in as arguments, so the windows and
 * darwin rows need no such machine. envOf and homeOf turn table data into those lookups. The
 * refusals are compared as whole strings, so rewording an error message means changing the
 * matching row too.
 */
#include "internal/installer/paths.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/assertions.h"

namespace vemo::installer {
namespace {

// The map is captured by value, so the returned function does not depend on the caller's map. An
// unset name gives an empty string, the same answer as a name set to nothing.
getenvFunc envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

userHomeDirFunc homeOf(std::string home) {
  return [home] { return core::Result<std::string>(home); };
}

TEST(DefaultInstallRoot, ResolvesOrRefusesPerSystem) {
  struct Case {
    const char* name;
    std::string goos;
    std::map<std::string, std::string> env;
    // Left empty in the windows rows, whose answers come from LOCALAPPDATA alone.
    userHomeDirFunc home;
    std::string want;     // the folder, when wantErr is empty
    std::string wantErr;  // the exact error text
  };
  // A failed lookup is a different case from one that succeeds with blank text: the first is
  // reported with its cause, the second as an empty home directory.
  auto noHome = [] { return core::Result<std::string>(std::unexpected(core::NewError("$HOME is not defined"))); };
  // On windows only the trailing separator is dropped and the rest stays as written, so
  // c:/Users/user/AppData/Local/ keeps its forward slashes and gains \Programs\VE MO. On linux a
  // relative XDG_DATA_HOME is refused; it does not fall back to the home folder, although the row
  // supplies a good one.
  const std::vector<Case> cases = {
      {"windows plain", "windows", {{"LOCALAPPDATA", "C:\\Users\\user\\AppData\\Local"}}, {},
       "C:\\Users\\user\\AppData\\Local\\Programs\\VE MO", ""},
      {"windows trailing backslash", "windows", {{"LOCALAPPDATA", "C:\\Users\\user\\AppData\\Local\\"}}, {},
       "C:\\Users\\user\\AppData\\Local\\Programs\\VE MO", ""},
      {"windows forward slashes stay", "windows", {{"LOCALAPPDATA", "c:/Users/user/AppData/Local/"}}, {},
       "c:/Users/user/AppData/Local\\Programs\\VE MO", ""},
      {"windows UNC", "windows", {{"LOCALAPPDATA", "\\\\server\\share\\Local"}}, {},
       "\\\\server\\share\\Local\\Programs\\VE MO", ""},
      {"windows three spaces", "windows", {{"LOCALAPPDATA", "   "}}, {}, "", "LOCALAPPDATA is not set"},
      {"windows unset", "windows", {}, {}, "", "LOCALAPPDATA is not set"},
      {"windows drive only", "windows", {{"LOCALAPPDATA", "C:"}}, {}, "", "LOCALAPPDATA is not absolute: \"C:\""},
      {"windows relative", "windows", {{"LOCALAPPDATA", "Local"}}, {}, "", "LOCALAPPDATA is not absolute: \"Local\""},
      {"linux xdg", "linux", {{"XDG_DATA_HOME", "/data/u"}}, homeOf("/home/u"), "/data/u/VE MO", ""},
      {"linux xdg relative", "linux", {{"XDG_DATA_HOME", "data"}}, homeOf("/home/u"), "",
       "XDG_DATA_HOME is not absolute: \"data\""},
      {"linux home", "linux", {}, homeOf("/home/u/"), "/home/u/.local/share/VE MO", ""},
      {"linux home trimmed and cleaned", "linux", {}, homeOf("  /home//u/./ \n"), "/home/u/.local/share/VE MO", ""},
      {"linux home relative", "linux", {}, homeOf("home/u"), "", "home directory is not absolute: \"home/u\""},
      {"linux home empty", "linux", {}, homeOf(" \t"), "", "home directory is empty"},
      {"linux home lookup fails", "linux", {}, noHome, "", "resolve home directory: $HOME is not defined"},
      {"darwin", "darwin", {}, homeOf("/Users/u"), "/Users/u/Applications/VE MO", ""},
      {"other", "plan9", {}, homeOf("/u"), "", "no default install location for operating system \"plan9\""},
  };
  for (const auto& c : cases) {
    auto got = DefaultInstallRoot(c.goos, envOf(c.env), c.home);
    if (c.wantErr.empty()) {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_ERR(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
    }
  }
}

TEST(DefaultInstallRoot, HomeLookupErrorStaysReachable) {
  const core::Error cause = core::NewError("no passwd entry");
  auto got = DefaultInstallRoot("linux", envOf({}), [&] { return core::Result<std::string>(std::unexpected(cause)); });
  ASSERT_ERR_IS(got, cause);
}

TEST(JoinWindows, Table) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string want;
  };
  // Separators are trimmed where parts meet, not inside them: C:/a/ and /b/c/ give C:/a\b/c, and
  // .. stays as plain text. An empty part in the middle adds nothing, but an empty first part
  // still puts a separator before the next.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"C:\\", "\\Programs\\", "", "VE MO"}, "C:\\Programs\\VE MO"},
      {{"", "a"}, "\\a"},
      {{"\\\\server\\share\\", "x"}, "\\\\server\\share\\x"},
      {{"C:/a/", "/b/c/", "..", "d"}, "C:/a\\b/c\\..\\d"},
      {{"C:\\a"}, "C:\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinWindows(c.parts), c.want);
}

TEST(SameInstallTarget, Table) {
  struct Case {
    std::string left, right, goos;
    bool want;
  };
  // Windows paths are compared without regard to case or slash direction and after resolving dots,
  // so C:\a\..\b equals C:\B. Linux paths are cleaned too, but case counts.
  const std::vector<Case> cases = {
      {"C:/Users/User/AppData/Local/Programs/VE MO/", "c:\\users\\user\\appdata\\local\\programs\\ve mo", "windows", true},
      {"C:/Users/User/AppData/Local/Programs/VE MO/", "c:\\users\\user\\appdata\\local\\programs\\ve mo", "linux", false},
      {"C:\\a\\..\\b", "C:\\B", "windows", true},
      {"C:\\a", "D:\\a", "windows", false},
      {"\\\\srv\\share\\x", "\\\\SRV\\share\\X\\", "windows", true},
      {"/home/u/.local/share/VE MO", "/home/u//.local/./share/VE MO/", "linux", true},
      {"/home/u/x/../VE MO", "/home/u/VE MO", "linux", true},
      {"/home/u/VE MO", "/home/u/ve mo", "linux", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameInstallTarget(c.left, c.right, c.goos), c.want) << c.left << " | " << c.right;
}

TEST(CleanDiagnostic, Table) {
  struct Case {
    std::string in, want;
  };
  // A run of spaces, tabs and line ends becomes one space, and text with nothing else in it
  // becomes unknown.
  const std::vector<Case> cases = {
      {" a\r\n\tb   c ", "a b c"},
      {"\n\t", "unknown"},
      {"", "unknown"},
      {"open /x: no such file", "open /x: no such file"},
      {"a\vb", "a\vb"},  // other white space inside stays
      {"line one\nline two", "line one line two"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanDiagnostic(c.in), c.want) << c.in;
    EXPECT_EQ(plainOrUnknown(c.in), cleanDiagnostic(c.in)) << c.in;
  }
}

}  // namespace
}  // namespace vemo::installer
