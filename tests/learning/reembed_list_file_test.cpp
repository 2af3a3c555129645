// The file data/learning-reembed.json itself: a link in its place is never
// read through (whatever it points to stays where it is, and nothing of it
// is copied into the data folder), and a list that others may read is
// written again private to its owner by the next change.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/learning/reembed_list.h"
#include "tests/support/printers.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::learning {
namespace {

constexpr std::string_view kListedTwo =
    R"({"schema_version": 1, "entries": [{"kind": "lesson", "id": "l-1"}, {"kind": "note", "id": "n-1"}]})";

std::string reembedFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t reembedFileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Every regular file in dir whose bytes are exactly these.
std::vector<std::string> filesHolding(const std::string& dir, std::string_view bytes) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    if (reembedFileBytes(e.path()) == bytes) out.push_back(e.path().filename());
  }
  return out;
}

TEST(ReembedListFile, ALinkInItsPlaceIsRefusedAndSetAsideUnread) {
  vemo::testing::TempDir data, elsewhere;
  // A valid list outside the data folder, linked in the list's place.
  const std::string outside = elsewhere.Write("other-list.json", kListedTwo, 0600);
  const std::string path = ReembedListPath(data.path());
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);

  // Never read through: the list is damaged, and no change is taken.
  EXPECT_ERR_IS(ReadReembedList(data.path()), ErrReembedListDamaged);
  EXPECT_ERR_IS(AddToReembedList(data.path(), {{"lesson", "l-2"}}), ErrReembedListDamaged);
  EXPECT_ERR_IS(DropFromReembedList(data.path(), {"lesson", "l-1"}), ErrReembedListDamaged);
  EXPECT_TRUE(S_ISLNK(reembedFileMode(path))) << "the link stays until it is set aside";

  // Set aside as the link it is: the list's name is free, the link keeps
  // pointing where it did, and the file it points to is untouched and not
  // copied into the data folder.
  auto aside = SetAsideReembedList(data.path());
  ASSERT_OK(aside);
  ASSERT_FALSE(aside->empty());
  EXPECT_TRUE(aside->starts_with(path + ".corrupt-copy-")) << *aside;
  EXPECT_TRUE(S_ISLNK(reembedFileMode(*aside)));
  EXPECT_EQ(std::filesystem::read_symlink(*aside).string(), outside);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_EQ(reembedFileBytes(outside), kListedTwo);
  EXPECT_EQ(filesHolding(data.path(), kListedTwo), std::vector<std::string>{});

  // The list starts again from nothing.
  auto listed = ReadReembedList(data.path());
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
}

TEST(ReembedListFile, AListOthersMayReadIsWrittenAgainPrivate) {
  struct change {
    const char* name;
    std::function<core::Error(const std::string& dataDir)> run;
    std::vector<ReembedEntry> left;
  };
  const std::vector<ReembedEntry> two{{"lesson", "l-1"}, {"note", "n-1"}};
  const std::vector<change> cases{
      {"adding an entry already listed", [](const std::string& d) { return AddToReembedList(d, {{"note", "n-1"}}); },
       two},
      {"dropping an entry not listed", [](const std::string& d) { return DropFromReembedList(d, {"lesson", "l-9"}); },
       two},
      {"adding a new entry",
       [](const std::string& d) { return AddToReembedList(d, {{"lesson", "l-2"}}); },
       {{"lesson", "l-1"}, {"note", "n-1"}, {"lesson", "l-2"}}},
      {"dropping a listed entry", [](const std::string& d) { return DropFromReembedList(d, {"lesson", "l-1"}); },
       {{"note", "n-1"}}},
  };
  for (const change& c : cases) {
    SCOPED_TRACE(c.name);
    vemo::testing::TempDir data;
    const std::string path = data.Write(std::string(kReembedListFile), kListedTwo, 0644);
    ASSERT_OK(c.run(data.path()));
    EXPECT_EQ(reembedFileMode(path) & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(reembedFileMode(path)));
    auto listed = ReadReembedList(data.path());
    ASSERT_OK(listed);
    EXPECT_EQ(*listed, c.left);
  }
}

}  // namespace
}  // namespace vemo::learning
