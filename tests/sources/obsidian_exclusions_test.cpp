/*
 * Checks the rules that exclude parts of a vault and the folder helpers that go with them. Raw
 * rules pass through ObsidianExclusions::New, which normalises them, drops repeats and caps the
 * list; Match then tests typed or stored paths, and MatchNative names read from disk. Other tests
 * cover cutting up stored paths and sorting folders. The last one counts files in a real temporary
 * directory and needs a system with symbolic links and named pipes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/sources/obsidian_exclusions.h"
#include "tests/support/temp_dir.h"

namespace vemo::sources {
namespace {

TEST(ObsidianExclusions, Normalising) {
  EXPECT_EQ(ObsidianExclusions::New({"Archive", "./archive/", "\\archive", "ARCHIVE", " / archive / "}).Rules(),
            std::vector<std::string>{"archive"});
  // An empty result means the text is no usable rule. An element that is exactly .. is refused,
  // but ..b is an ordinary name. The longest rule has 256 characters, and a leading ./ is removed
  // once, not repeatedly.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"..", ""},
      {"a/../b", ""},
      {"  ", ""},
      {"./", ""},
      {std::string(257, 'x'), ""},
      {std::string(256, 'x'), std::string(256, 'x')},
      {"Journal\\2019\\", "journal/2019"},
      {"a/..b", "a/..b"},
      {"././x", "./x"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeObsidianExclusion(c.in), c.want) << c.in;
}

TEST(ObsidianExclusions, AtMostTwoHundredDistinctRules) {
  std::vector<std::string> raw;
  for (int i = 0; i < 250; ++i) {
    raw.push_back("rule" + std::to_string(i));
    if (i % 10 == 0) raw.push_back("RULE" + std::to_string(i));  // repeats do not count
  }
  std::vector<std::string> rules = ObsidianExclusions::New(raw).Rules();
  // The input has 250 distinct rules and 25 repeats. If repeats used up places, the first 200
  // entries would end at rule180 instead of rule199.
  ASSERT_EQ(rules.size(), 200u);
  EXPECT_EQ(rules.front(), "rule0");
  EXPECT_EQ(rules.back(), "rule199");
}

TEST(ObsidianExclusions, Matching) {
  struct Case {
    const char* rule;
    const char* path;
    bool want;
  } cases[] = {
      {"journal/2019", "journal/2019", true},
      {"journal/2019", "Journal/2019/jan.md", true},
      {"journal/2019", "journal/2019-old.md", false},
      {"archive", "archived/x.md", false},
      {"archive", "Archive/Old.md", true},
      {"archive", "/archive/", true},
      {"archive", "notes\\archive", false},
      {"*.excalidraw.md", "plans/site.excalidraw.md", true},
      {"*.excalidraw.md", "plans/site.md", false},
      {"*/scratch", "projects/scratch", true},
      {"*/scratch", "projects/scratch/idea.md", true},
      {"*/scratch", "a/projects/scratch", false},
      {"daily/2023-*", "daily/2023-05-01.md", true},
      {"daily/2023-*", "daily/2023-q1/x.md", true},
      {"daily/2023-*", "notes/daily/2023-05-01.md", false},
      {"[abc", "a", false},
      {"[abc", "[abc", false},
      {"dra?ts", "drafts/x.md", true},
      {"[^a]*", "archive/b.md", true},  // the element b.md matches
      {"x", ".", false},
      {"x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ObsidianExclusions::New({c.rule}).Match(c.path), c.want) << c.rule << " ~ " << c.path;
  }
  EXPECT_FALSE(ObsidianExclusions().Match("anything"));
  // Backslashes separate in typed and stored paths, but are part of a name
  // read from disk.
  ObsidianExclusions archive = ObsidianExclusions::New({"archive"});
  EXPECT_TRUE(archive.Match("Archive\\old.md"));
  EXPECT_FALSE(archive.MatchNative("Archive\\old.md"));
  EXPECT_TRUE(archive.MatchNative("Archive/old.md"));
}

TEST(ObsidianFolders, NamesAndStoredPaths) {
  EXPECT_EQ(obsidianTopLevelFolder("Projects/a.md"), "Projects");
  EXPECT_EQ(obsidianTopLevelFolder("\\Projects\\sub\\a.md"), "Projects");
  // A file at the top has no folder, so the result is empty, whereas firstObsidianSegment returns
  // the file name itself.
  EXPECT_EQ(obsidianTopLevelFolder("a.md"), "");
  EXPECT_EQ(firstObsidianSegment("Archive/"), "Archive");
  EXPECT_EQ(firstObsidianSegment("a.md"), "a.md");

  // The vault name is cut off only where it is the whole first element, which is why NotesX stays.
  EXPECT_EQ(obsidianRecordRelativePath("Notes", "Notes\\Projects\\a.md"), "Projects/a.md");
  EXPECT_EQ(obsidianRecordRelativePath("Notes", " Other/Projects/a.md "), "Other/Projects/a.md");
  EXPECT_EQ(obsidianRecordRelativePath("Notes", "NotesX/a.md"), "NotesX/a.md");
  EXPECT_EQ(obsidianRecordRelativePath("", "/Notes/a.md/"), "Notes/a.md");
  EXPECT_EQ(obsidianRecordRelativePath("Notes", "  "), "");

  std::map<std::string, ObsidianVaultFolder> folders{
      {"beta", {"beta", 1, false}}, {"Alpha", {"Alpha", 2, true}}, {"gamma", {"gamma", 3, false}}};
  std::vector<ObsidianVaultFolder> sorted = sortedObsidianFolders(folders);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0], (ObsidianVaultFolder{"Alpha", 2, true}));
  EXPECT_EQ(sorted[1].Name, "beta");
  EXPECT_EQ(sorted[2].Name, "gamma");
  EXPECT_TRUE(sortedObsidianFolders({}).empty());
}

TEST(ObsidianFolders, CountsNotesBelowASkippedFolder) {
  vemo::testing::TempDir dir;
  dir.Write("skipped/a.md", "a");
  dir.Write("skipped/b.TXT", "b");
  dir.Write("skipped/deep/c.md", "c");
  dir.Write("skipped/.hidden.md", "h");
  dir.Write("skipped/picture.png", "p");
  dir.Write("skipped/.obsidian-like/d.md", "d");
  dir.Write("skipped/.obsidian-like/e.txt", "e");
  ASSERT_EQ(::symlink((dir / "skipped/a.md").c_str(), (dir / "skipped/link.md").c_str()), 0);
  // Opening a pipe for reading waits for a writer, so a count that opened this entry would hang
  // the test.
  ASSERT_EQ(::mkfifo((dir / "skipped/fifo.md").c_str(), 0600), 0);
  EXPECT_EQ(countObsidianSupportedFiles(core::Context::Background(), dir / "skipped"), 5);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelling before the call makes the expected count 0 rather than a part of the folder.
  cancel();
  EXPECT_EQ(countObsidianSupportedFiles(ctx, dir / "skipped"), 0);
}

}  // namespace
}  // namespace vemo::sources
